// A whole connect and disconnect as the desktop client makes them, through the helper's socket:
// the connection controller over the real driver and pipe client (hello, signature, one exchange
// per step, the heartbeat), and on the other side the helper's service body (`serve`: socket
// server, caller verification, signed hello, session machine) over the real layer with the
// stand-in core, in a network namespace of the benchmark's own (root needed; never the
// machine's). The helper's own figure for the same session without the socket is session_bench.
//
// Release builds carry no test root, so the service is composed here in-process from the same
// parts `helper serve` uses; the caller it verifies is this program (its digest, its own path),
// with the benchmark's flags left out of the command line it judges.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/base/signal.h"
#include "client/desktop/core/connection/network_controller.h"
#include "client/desktop/core/helper_link/native_driver.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/os/process.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/serve.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/records/json.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/session/testing/system_session.h"
#include "tests/helper_link/e2e_candidate.h"

namespace kestrove::helper {
namespace {

namespace kd = kestrove::desktop;
using Steady = std::chrono::steady_clock;

std::string ownPath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

// The test network, an installation, the service serving on its socket and a client's driver
// and controller: made once for the whole program in a namespace of its own.
struct ConnectWorld {
  ConnectWorld() {
    layout.dir = servers.net.dir.path() + "/install";
    if (!testing::installForTests(layout, KN_STANDIN_XRAY).ok()) return;
    std::ofstream(layout.caFile()) << servers.net.pki.caPEM();
    std::ofstream(layout.resolvConf()) << "nameserver 10.77.0.2\n";
    session = std::make_unique<testing::SystemSession>(layout);
    const std::string self = ownPath();
    Installation installation;
    if (!readJSON(layout.stateDir() + "/" + std::string(kInstallationFile), installation).ok()) {
      return;
    }
    installation.appExecutable = self;
    installation.appRoot = self.substr(0, self.rfind('/'));
    installation.appSha256 = digestFile(self).valueOr("");

    const ProtectedFileTest layoutTest = testing::layoutProtection(layout);
    env.build = session->build();
    env.installation = installation;
    env.stateDir = layout.stateDir();
    env.helperDir = layout.helperDir();
    env.socketPath = layout.dir + "/helper.v1";
    env.lockPath = layout.dir + "/network-owner";
    // This program stands in for the installed client; everything else is the layout's.
    env.isProtected = [layoutTest, self](const std::string& path) {
      return path == self ? okStatus() : layoutTest(path);
    };
    env.network = &session->network();
    env.host = &session->watchedHost();
    env.paths = &session->paths();
    env.clock = &session->clock();
    env.random = &osRandom();
    env.identify = [](int fd) -> Result<HeldPeer> {
      KN_ASSIGN_OR_RETURN(HeldPeer held, peerForConnection(fd));
      held.peer.Arguments = {held.peer.Executable};
      return held;
    };
    env.onListening = [this] { listening.fire(); };
    if (!ServerIdentity(env.stateDir, env.helperDir, env.isProtected).ensure().ok()) return;
    service = std::thread([this] { served = serve(stop.context(), env); });
    listening.wait(Context::background());

    kd::NativeDriver::Options options;
    options.endpoint = kd::HelperEndpoint{.socketPath = env.socketPath,
                                          .keyPath = layout.helperDir() + "/server-public.pem",
                                          .trustedRoot = layout.dir,
                                          .productId = env.build.productId,
                                          .buildId = env.build.buildId};
    options.manifest.buildId = env.build.buildId;
    driver = std::make_shared<kd::NativeDriver>(options, clock, osRandom());
    controller = std::make_unique<kd::NetworkController>(driver, nullptr, clock);
    (void)driver->Initialize(Context::background());
    ok = driver->Verified();
  }

  kd::Candidate candidate() const {
    return kd::testing::e2eCandidate(std::string(testing::kTestNode), clock.wallMs());
  }

  testing::SessionServers servers;
  testing::SystemLayout layout;
  std::unique_ptr<testing::SystemSession> session;
  ServeEnvironment env;
  CancelSource stop;
  Signal listening;
  std::thread service;
  Status served;
  SystemClock clock;
  std::shared_ptr<kd::NativeDriver> driver;
  std::unique_ptr<kd::NetworkController> controller;
  bool ok = false;
};

ConnectWorld* world() {
  static ConnectWorld* made = []() -> ConnectWorld* {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return nullptr;
    if (!testing::tunAvailable() || !testing::nftablesAvailable()) return nullptr;
    testing::ipOk({"link", "set", "lo", "up"});
    // Never destroyed: the service and its session live until the program ends with the
    // namespace.
    auto* w = new ConnectWorld();
    return w->ok ? w : nullptr;
  }();
  return made;
}

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// From the controller's `Connect` to "Connected": prepare, protect, start, probe and commit,
// each an exchange with the helper (its own hello and signature check included).
void BM_ConnectThroughTheHelper(benchmark::State& state) {
  ConnectWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  for (auto _ : state) {
    const auto start = Steady::now();
    const Status connected = w->controller->Connect(Context::background(), w->candidate());
    const double took = secondsSince(start);
    if (!connected.ok()) {
      state.SkipWithError(("connect: " + connected.error().describe()).c_str());
      return;
    }
    state.SetIterationTime(took);
    if (!w->controller->Disconnect().ok()) {
      state.SkipWithError("disconnect failed");
      return;
    }
  }
}
BENCHMARK(BM_ConnectThroughTheHelper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// From the controller's `Disconnect` of a connected session until it returns: the helper's
// "stop" and its undo.
void BM_DisconnectThroughTheHelper(benchmark::State& state) {
  ConnectWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  for (auto _ : state) {
    if (!w->controller->Connect(Context::background(), w->candidate()).ok()) {
      state.SkipWithError("connect failed");
      return;
    }
    const auto start = Steady::now();
    const Status ended = w->controller->Disconnect();
    state.SetIterationTime(secondsSince(start));
    if (!ended.ok()) {
      state.SkipWithError("disconnect failed");
      return;
    }
  }
}
BENCHMARK(BM_DisconnectThroughTheHelper)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// One "status" as the client asks it at start-up and before a repair: its own connection, the
// hello with its signature check, the request and the reply. Timed in wall time; the CPU time
// of the whole program, which here is both sides (the helper serves in this program's other
// threads), is the counter. The helper program itself, over its socket and at the heartbeat's
// rate, is heartbeat_bench.
void BM_HelloAndStatus(benchmark::State& state) {
  ConnectWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  const auto processCPU = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  double cpu = 0;
  for (auto _ : state) {
    const double startCPU = processCPU();
    const auto start = Steady::now();
    const Result<kd::HelperStatus> status = w->driver->QueryStatus(Context::background());
    const double took = secondsSince(start);
    cpu += processCPU() - startCPU;
    if (!status.ok()) {
      state.SkipWithError(("status: " + status.error().describe()).c_str());
      return;
    }
    state.SetIterationTime(took);
  }
  state.counters["both_sides_cpu_us"] =
      benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_HelloAndStatus)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace kestrove::helper
