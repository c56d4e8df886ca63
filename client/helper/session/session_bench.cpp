// A whole session on the real layer with the stand-in core, in a network namespace of its own
// (root needed; never the machine's): how long "prepare" to "commit" takes apart from the core's
// own start-up, how long "stop" takes to put everything back, and what the watchdogs cost while
// the session is "Connected".
//
// Every probe goes through the tunnel, the IPv6 one included.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/helper/network/dns_message.h"
#include "client/helper/network/testing/probe_network.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/session/testing/system_session.h"

namespace kestrove::helper {
namespace {

using Steady = std::chrono::steady_clock;
using testing::SystemLayout;

double secondsSince(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// The test network and an installation, made once for the whole program in a namespace of its
// own.
struct BenchWorld {
  BenchWorld() {
    using kestrove::testing::ReceivedRequest;
    using namespace std::string_literals;
    layout.dir = net->dir.path() + "/install";
    ok = testing::installForTests(layout, KN_STANDIN_XRAY).ok();
    std::ofstream(layout.caFile()) << net->pki.caPEM();
    std::ofstream(layout.resolvConf()) << "nameserver 10.77.0.2\n";
    net->host.hostIp({"address", "add", std::string(testing::kTestIPv6Resolver) + "/128", "dev",
                      "kn1", "nodad"});
    health = testing::httpsServer(net->host, net->pki, std::string(testing::kTestNode),
                                  [](const ReceivedRequest&) {
                                    return testing::httpAnswer("204 No Content", "");
                                  });
    doh6 = testing::httpsServer(net->host, net->pki, std::string(testing::kTestIPv6Resolver),
                                [](const ReceivedRequest& r) {
      return testing::httpAnswer("200 OK", testing::dnsReply(r.body, kDNSTypeAAAA));
    });
    testing::sendTunnelDNSToTheNode();
    dns = std::make_unique<testing::UDPResponder>(
        testing::hostSocket(net->host, std::string(testing::kTestNode), 53, SOCK_DGRAM),
        [](const std::string& q) { return testing::dnsReply(q, kDNSTypeA); });
    stun = std::make_unique<testing::UDPResponder>(
        testing::hostSocket(net->host, std::string(testing::kTestNode), 3478, SOCK_DGRAM),
        testing::stunReply);
  }

  std::unique_ptr<testing::ProbeNetwork> net = std::make_unique<testing::ProbeNetwork>();
  SystemLayout layout;
  bool ok = false;
  std::unique_ptr<kestrove::testing::LoopbackTLSServer> health, doh6;
  std::unique_ptr<testing::UDPResponder> dns, stun;
};

BenchWorld* world() {
  static BenchWorld* made = []() -> BenchWorld* {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return nullptr;
    if (!testing::tunAvailable() || !testing::nftablesAvailable()) return nullptr;
    testing::ipOk({"link", "set", "lo", "up"});
    auto* w = new BenchWorld();
    return w->ok ? w : nullptr;
  }();
  return made;
}

// A session whose journal writes are timed: the third names the core, the fourth follows the
// tunnel's appearance, so the time between them is the core's own start-up.
struct TimedSession {
  explicit TimedSession(const SystemLayout& layout)
      : session(layout,
                {.afterSave = [this](const Journal&) { saves.push_back(Steady::now()); },
                 .afterUndoStep = nullptr}) {}
  std::vector<Steady::time_point> saves;
  testing::SystemSession session;
};

bool runRoad(testing::SystemSession& session, benchmark::State& state) {
  for (const char* action : {"prepare", "protect", "start", "probe", "commit"}) {
    const Status s = session.act(action);
    if (!s.ok()) {
      state.SkipWithError((std::string(action) + ": " + s.error().describe()).c_str());
      return false;
    }
  }
  return true;
}

void BM_PrepareToCommit(benchmark::State& state) {
  BenchWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  double coreStartup = 0;
  double total = 0;
  for (auto _ : state) {
    TimedSession timed(w->layout);
    const auto start = Steady::now();
    if (!runRoad(timed.session, state)) return;
    const double elapsed = secondsSince(start);
    if (timed.saves.size() < 4) {
      state.SkipWithError("the journal was written less often than expected");
      return;
    }
    const double core = std::chrono::duration<double>(timed.saves[3] - timed.saves[2]).count();
    state.SetIterationTime(elapsed - core);
    coreStartup += core;
    total += elapsed;
    state.PauseTiming();
    (void)timed.session.act("stop");
    state.ResumeTiming();
  }
  state.counters["core_startup_ms"] =
      benchmark::Counter(coreStartup * 1000 / static_cast<double>(state.iterations()));
  state.counters["with_core_ms"] =
      benchmark::Counter(total * 1000 / static_cast<double>(state.iterations()));
}

void BM_StopToUndone(benchmark::State& state) {
  BenchWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing::SystemSession session(w->layout);
    if (!runRoad(session, state)) return;
    state.ResumeTiming();
    const auto start = Steady::now();
    const Status stopped = session.act("stop");
    state.SetIterationTime(secondsSince(start));
    if (!stopped.ok()) {
      state.SkipWithError(stopped.error().describe().c_str());
      return;
    }
  }
}

double threadCPU() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double childrenCPU() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The session machine's own share over `state.range(0)` seconds of a "Connected" session, as a
// share of one core: the session watchdog (200 ms), the network watchdog (2 s; any child program
// it ran would be counted too), and the handling of a heartbeat every 750 ms, called here
// directly. The socket, the caller's verification and the signed hello of each heartbeat are not
// in it: what the whole helper costs while a client beats through its socket is heartbeat_bench.
void BM_SupervisionWhileConnected(benchmark::State& state) {
  BenchWorld* w = world();
  if (w == nullptr) {
    state.SkipWithError("needs root, network namespaces, /dev/net/tun and nftables");
    return;
  }
  testing::SystemSession session(w->layout);
  if (!runRoad(session, state)) return;
  const auto window = std::chrono::seconds(state.range(0));
  double superviseShare = 0;
  double networkShare = 0;
  double beatShare = 0;
  for (auto _ : state) {
    SystemClock clock;
    CancelSource run(Context::background(), clock, window);
    double superviseCPU = 0;
    double networkCPU = 0;
    double networkChildren = 0;
    double beatCPU = 0;
    // Heartbeats as often as the client sends them, so the session stays up.
    std::thread beats([&] {
      while (!run.context().done()) {
        const double t0 = threadCPU();
        (void)session.act("heartbeat");
        beatCPU += threadCPU() - t0;
        (void)sleepFor(run.context(), clock, milliseconds(750));
      }
    });
    std::thread supervise([&] {
      const double t0 = threadCPU();
      session.service().supervise(run.context());
      superviseCPU = threadCPU() - t0;
    });
    std::thread monitor([&] {
      const double t0 = threadCPU();
      const double c0 = childrenCPU();
      session.service().monitorNetwork(run.context());
      networkCPU = threadCPU() - t0;
      networkChildren = childrenCPU() - c0;
    });
    supervise.join();
    monitor.join();
    beats.join();
    const double seconds = std::chrono::duration<double>(window).count();
    superviseShare = superviseCPU / seconds;
    networkShare = (networkCPU + networkChildren) / seconds;
    beatShare = beatCPU / seconds;
  }
  if (session.service().state() != protocol::SessionState::Connected) {
    state.SkipWithError("the session did not stay connected");
    return;
  }
  (void)session.act("stop");
  state.counters["supervise_core_pct"] = benchmark::Counter(superviseShare * 100);
  state.counters["network_watch_core_pct"] = benchmark::Counter(networkShare * 100);
  state.counters["heartbeat_handling_core_pct"] = benchmark::Counter(beatShare * 100);
  state.counters["session_core_pct"] =
      benchmark::Counter((superviseShare + networkShare + beatShare) * 100);
}

BENCHMARK(BM_PrepareToCommit)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToUndone)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SupervisionWhileConnected)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrove::helper
