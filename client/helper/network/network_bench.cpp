// The guard as the connection waits on it: one nftables transaction up, one down. Runs in a
// network namespace of its own (root needed), never in the machine's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/helper/network/network.h"
#include "client/helper/network/testing/linux_machine.h"

namespace kestrove::helper {
namespace {

bool privateNetwork() {
  static const bool ok = [] {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    return std::system("/usr/bin/ip link add kn0 type veth peer name kn1") == 0;
  }();
  return ok;
}

void BM_GuardUpDown(benchmark::State& state) {
  if (!privateNetwork()) {
    state.SkipWithError("needs root and network namespaces");
    return;
  }
  testing::LinuxMachine machine("/nonexistent/resolv.conf", "/nonexistent/backup");
  LinuxNetwork& network = machine.network;
  Journal j;
  j.id = std::string(48, 'c');
  j.interface.name = "kn0";
  j.protection = true;
  for (int i = 0; i < state.range(0); ++i) {
    j.bypass.push_back("198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  }
  const Context ctx;
  for (auto _ : state) {
    if (!network.platformProtect(ctx, j).ok() || !network.platformUnprotect(ctx, j).ok()) {
      state.SkipWithError("nft failed");
      return;
    }
  }
}
BENCHMARK(BM_GuardUpDown)->Arg(8)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrove::helper
