/*
 * Times `blockedAddresses` for an empty bypass list and for 1000 generated entries, a quarter of
 * them IPv6; the list is built outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/helper/network/prefix.h"

namespace kestrove::helper {
namespace {

// A session whose bypass list holds 1,000 scattered servers (the node, its pool, control hosts).
void BM_BlockedAddresses(benchmark::State& state) {
  std::vector<std::string> bypass;
  for (int i = 0; i < state.range(0); ++i) {
    // Unsigned multiplication wraps, which scatters the values yet repeats them on each run.
    const unsigned x = 2654435761u * static_cast<unsigned>(i + 1);
    if (i % 4 == 3) {
      // The decimal digits are read as hexadecimal groups, so four is the most allowed.
      bypass.push_back("2001:db8:" + std::to_string(x % 9000 + 1000) + "::" +
                       std::to_string(i % 9000 + 1));
    } else {
      bypass.push_back(std::to_string(11 + x % 150) + "." + std::to_string((x >> 8) % 256) + "." +
                       std::to_string((x >> 16) % 256) + "." + std::to_string((x >> 24) % 256));
    }
  }
  std::size_t count = 0;
  for (auto _ : state) {
    std::vector<std::string> blocked = blockedAddresses(bypass);
    count = blocked.size();
    benchmark::DoNotOptimize(blocked);
  }
  state.counters["prefixes"] = static_cast<double>(count);
}
BENCHMARK(BM_BlockedAddresses)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::helper
