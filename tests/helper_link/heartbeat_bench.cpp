// What the helper costs while a client is connected, measured as a user's machine has it: the
// helper program of this build (its optimised release form, with a build record of its own whose
// core is the stand-in) installed at the machine's own paths by its own "install" and serving as
// `helper serve`; the stand-in client (the real driver and connection controller) installed as
// the client executable and run as a user with a local session; the client connects and then
// beats every 750 ms as it does. Measured:
//   helper_core_pct    the helper process's CPU time (every thread, those that ended included)
//                      over a window of heartbeats, as a share of one core
//   status_median_ms   wall time of one hello and "status" on a connection of its own, asked as
//   status_p99_ms      often as the heartbeat comes while the heartbeats go on
//
// Nothing of this machine changes: the program enters network and mount namespaces of its own
// before anything else, where /opt, /run and /var/lib are empty memory file systems, /etc is an
// overlay whose changes stay in memory (the resolver file, the unit, the test authority added to
// the trust bundle), systemctl is /bin/true, and logind's run-time files are the benchmark's own.
// Root, /dev/net/tun and nftables are needed.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"
#include "client/helper/records/types.h"
#include "client/helper/service/layout.h"
#include "client/helper/service/testing/service_manager.h"
#include "client/helper/session/testing/session_network.h"
#include "tests/helper_link/testing/e2e_world.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kClientProgram[] = KN_E2E_CLIENT;
constexpr char kHelperProgram[] = KN_BENCH_HELPER;
constexpr char kHelperRecord[] = KN_BENCH_RECORD;
constexpr char kCoreProgram[] = KN_STANDIN_XRAY;
constexpr char kSetpriv[] = "/usr/bin/setpriv";
// The user the client runs as, with one local session.
constexpr uid_t kUser = 64010;
// How long the heartbeats are watched, and how many status exchanges follow.
constexpr auto kWindow = 40s;
constexpr int kStatusRounds = 120;

bool mounted(const char* source, const std::string& target, const char* type, unsigned long flags,
             const std::string& options) {
  return ::mount(source, target.c_str(), type, flags,
                 options.empty() ? nullptr : options.c_str()) == 0;
}

// The helper process's CPU time in seconds: user and system time of all its threads, the ended
// ones included, to the nanosecond (the process's own CPU-time clock; /proc's figures count
// whole clock ticks, a quarter of the goal over the window).
double processCPU(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

struct HeartbeatWorld : testing::SessionServers {
  HeartbeatWorld() {
    if (!readJSON(kHelperRecord, build).ok()) return;
    layout.productId = build.productId;
    // Everything the helper writes outside /tmp stays in this namespace's memory.
    const std::string memory = net.dir.path() + "/memory";
    fs::create_directories(memory);
    if (!mounted("tmpfs", memory, "tmpfs", 0, "mode=0755")) return;
    fs::create_directories(memory + "/etc-upper");
    fs::create_directories(memory + "/etc-work");
    if (!mounted("overlay", "/etc", "overlay", 0,
                 "lowerdir=/etc,upperdir=" + memory + "/etc-upper,workdir=" + memory +
                     "/etc-work")) {
      return;
    }
    for (const char* dir : {"/opt", "/run", "/var/lib"}) {
      if (!mounted("tmpfs", dir, "tmpfs", 0, "mode=0755")) return;
    }
    if (!mounted("/bin/true", "/usr/bin/systemctl", nullptr, MS_BIND, "")) return;
    fs::remove("/etc/resolv.conf");
    std::ofstream("/etc/resolv.conf") << "nameserver 10.77.0.2\n";
    std::ofstream("/etc/ssl/certs/ca-certificates.crt", std::ios::app) << net.pki.caPEM();
    // logind's run-time files: the client's user has one local graphical session.
    fs::create_directories("/run/systemd/sessions");
    fs::create_directories("/run/systemd/users");
    std::ofstream("/run/systemd/sessions/7")
        << "UID=" << kUser << "\nUSER=bench\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\n"
        << "TYPE=x11\nCLASS=user\n";
    std::ofstream("/run/systemd/users/" + std::to_string(kUser))
        << "NAME=bench\nSTATE=active\nSESSIONS=7\nONLINE_SESSIONS=7\nACTIVE_SESSIONS=7\n";
    testing::sendFixedProbesToTheTestHost();

    // The client's package as it lays itself out, then the helper's own installation.
    const std::string appDir = layout.optDir() + "/" + build.productId;
    const std::string native = layout.applicationResources(appDir);
    if (!makeDirectories(native, 0755).ok()) return;
    for (std::string d = native; d != "/opt"; d = fs::path(d).parent_path().string()) {
      ::chmod(d.c_str(), 0755);
    }
    client = layout.expectedAppExecutable(appDir, build);
    if (!copyFile(kClientProgram, client, 0755).ok() ||
        !copyFile(kCoreProgram, native + "/xray", 0755).ok() ||
        !copyFile(kHelperProgram, native + "/helper", 0755).ok()) {
      return;
    }
    SystemClock clock;
    const std::vector<std::string> plain = {"PATH=/usr/sbin:/usr/bin"};
    if (!run(Context::background(), native + "/helper", "", {"install", "--app", appDir}, plain,
             clock, seconds(60))
             .ok()) {
      return;
    }
    // The service as systemd starts it: its invocation and a readiness socket to report to.
    testing::ServiceManagerSocket manager(net.dir.path() + "/service-manager");
    if (!manager.ok()) return;
    std::vector<std::string> service = plain;
    for (const std::string& entry : manager.environment()) service.push_back(entry);
    Result<std::unique_ptr<ChildProcess>> served =
        ChildProcess::start(LaunchSpec{layout.helperExecutable(), {"serve"}, service, "/", ""});
    if (!served.ok()) return;
    helper = std::move(*served);
    if (!manager.awaitReady(60s)) return;
    // The client's user writes its log and reads its signals here.
    signals = net.dir.path() + "/signals";
    fs::create_directories(signals);
    ::chmod(net.dir.path().c_str(), 0755);
    ::chmod(signals.c_str(), 0755);
    log = net.dir.path() + "/client.log";
    std::ofstream(log) << "";
    if (::chown(log.c_str(), kUser, kUser) != 0) return;
    ok = fileExists(layout.socketPath());
  }
  ~HeartbeatWorld() {
    if (helper) {
      ::kill(helper->pid(), SIGTERM);
      SystemClock clock;
      CancelSource limit(Context::background(), clock, seconds(15));
      (void)helper->wait(limit.context());
    }
  }

  // The installed client as the user runs it: its path alone on its command line.
  std::unique_ptr<ChildProcess> startClient(const std::string& steps) {
    const std::vector<std::string> env = {
        "KN_E2E_ROOT=", "KN_E2E_PRODUCT=" + build.productId, "KN_E2E_BUILD=" + build.buildId,
        "KN_E2E_NODE=" + std::string(testing::kTestNode), "KN_E2E_SIGNALS=" + signals,
        "KN_E2E_LOG=" + log, "KN_E2E_STEPS=" + steps};
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(LaunchSpec{
        kSetpriv,
        {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
         "--", client},
        env, "/", ""});
    return child.ok() ? std::move(*child) : nullptr;
  }

  Build build;
  HelperLayout layout;
  std::string client;
  std::string signals;
  std::string log;
  std::unique_ptr<ChildProcess> helper;
  bool ok = false;
};

// The value of `name=` in `line`, in milliseconds (the line gives microseconds).
double figure(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name + "=");
  if (at == std::string::npos) return -1;
  return std::stod(line.substr(at + name.size() + 1)) / 1000.0;
}

void BM_HelperWhileConnected(benchmark::State& state) {
  if (geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) {
    state.SkipWithError("needs root and setpriv");
    return;
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    state.SkipWithError("cannot make network and mount namespaces");
    return;
  }
  if (!testing::tunAvailable() || !testing::nftablesAvailable()) {
    state.SkipWithError("needs /dev/net/tun and nftables");
    return;
  }
  testing::ipOk({"link", "set", "lo", "up"});
  auto world = std::make_unique<HeartbeatWorld>();
  if (!world->ok) {
    state.SkipWithError("the helper could not be installed and started");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<ChildProcess> client = world->startClient(
        "initialize,connect,wait:watched,paced:" + std::to_string(kStatusRounds) + ",disconnect");
    const std::string connected = testing::awaitLine(world->log, "connect ", 60s);
    if (connected.rfind("connect ok state=Connected", 0) != 0) {
      state.SkipWithError(("the client did not connect: " + connected).c_str());
      return;
    }
    const pid_t helper = world->helper->pid();
    const auto start = std::chrono::steady_clock::now();
    const double before = processCPU(helper);
    if (before < 0) {
      state.SkipWithError("the helper's CPU-time clock cannot be read");
      return;
    }
    std::this_thread::sleep_for(kWindow);
    const double used = processCPU(helper) - before;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(world->signals + "/watched") << "";
    const std::string paced = testing::awaitLine(world->log, "paced ", 180s);
    if (paced.rfind("paced ok", 0) != 0) {
      state.SkipWithError(("the status exchanges failed: " + paced).c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    state.counters["helper_core_pct"] = used / elapsed * 100;
    state.counters["status_median_ms"] = figure(paced, "median_us");
    state.counters["status_p99_ms"] = figure(paced, "p99_us");
    SystemClock clock;
    CancelSource limit(Context::background(), clock, seconds(60));
    (void)client->wait(limit.context());
  }
}
BENCHMARK(BM_HelperWhileConnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrove::helper
