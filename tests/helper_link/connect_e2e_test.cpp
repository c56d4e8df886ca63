// The connection through the real programs, as root inside a network namespace the test makes:
// the installed stand-in client runs the connection controller over the real driver and pipe
// client, the real helper serves on its socket below a scratch root and changes this namespace's
// routes, DNS and firewall, the stand-in core carries the tunnel, and the test host behind a veth
// pair holds the node, the probes' servers and a plain listener. The last test installs the
// whole client instead (the real composition and client controller) and adds the loopback test
// panel, for the user's road from login to connected to logout. Nothing here touches the
// machine's own network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/ed25519.h"
#include "client/base/pem.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/probes.h"
#include "client/base/testing/network_namespace.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/records/journal.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/session/testing/system_session.h"
#include "client/base/unique_fd.h"
#include "tests/helper_link/testing/helper_deployment.h"
#include "tests/helper_link/testing/logind_sessions.h"
#include "tests/helper_link/testing/e2e_world.h"

namespace kestrove::helper {
namespace {

using namespace std::chrono_literals;
using testing::awaitLine;
using testing::MachineState;

// The session servers and the helper deployed for the node on the test host, with the helper's
// fixed outside parties sent there (sendFixedProbesToTheTestHost).
struct ConnectWorld : testing::SessionServers {
  // `client`: the installed client's program.
  explicit ConnectWorld(const std::string& client = testing::kE2EClient)
      : deployment(net.dir.path() + "/root") {
    testing::sendFixedProbesToTheTestHost();

    std::filesystem::create_directories(deployment.root() + "/etc");
    std::ofstream(resolvConf()) << "nameserver 10.77.0.2\n";
    std::ofstream(deployment.root() + "/ca.pem") << net.pki.caPEM();
    deployment.install(testing::sessionTestBuild(""), client);
  }
  ~ConnectWorld() { deployment.stopService(); }

  std::string resolvConf() const { return deployment.root() + std::string(kResolvConfPath); }
  MachineState machine() const { return MachineState::now(resolvConf()); }
  std::string journalFile() const { return journalPath(deployment.layout().stateDir()); }
  std::unique_ptr<ChildProcess> startClient(const std::string& steps) {
    return deployment.startClient(steps, log(),
                                  {"KN_E2E_NODE=" + std::string(testing::kTestNode)});
  }
  std::string log() const { return net.dir.path() + "/client.log"; }

  testing::HelperDeployment deployment;
};


// Waits for the client started with `startClient` to end.
void finish(std::unique_ptr<ChildProcess>& client) {
  ASSERT_NE(client, nullptr);
  SystemClock clock;
  CancelSource limit(Context::background(), clock, seconds(60));
  EXPECT_TRUE(client->wait(limit.context()).ok()) << "the client did not end";
  client.reset();
}

TEST(ConnectThroughTheHelper, ACommitCarriesTrafficAndADisconnectPutsTheNamespaceBack) {
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ConnectWorld world;
    const MachineState before = world.machine();
    world.deployment.startService(false);

    auto client = world.startClient("initialize,connect,wait:checked,disconnect,status");
    EXPECT_EQ(awaitLine(world.log(), "connect", 30s), "connect ok state=Connected proof=tcp+udp+dns+ipv6");

    // The client's namespace now reaches the test host through the tunnel, also at an address
    // that is not the node's; the helper's resolver file names the tunnel's resolver.
    std::string local;
    EXPECT_TRUE(testing::connects("198.51.100.2", 8080, "", &local));
    EXPECT_EQ(local, "172.19.0.1");
    EXPECT_NE(testing::readText(world.resolvConf()).find("nameserver 172.19.0.2"),
              std::string::npos);
    Result<std::optional<Journal>> journal =
        loadJournal(world.deployment.layout().stateDir(), world.deployment.layout().coreExecutable());
    ASSERT_TRUE(journal.ok() && journal->has_value());
    EXPECT_EQ((*journal)->phase, "Connected");
    const pid_t core = static_cast<pid_t>((*journal)->corePid);
    EXPECT_TRUE(testing::processRuns(core));

    world.deployment.signal("checked");
    finish(client);
    EXPECT_EQ(testing::outputLines(testing::readText(world.log())),
              (std::vector<std::string>{"initialize ok verified=true",
                                        "connect ok state=Connected proof=tcp+udp+dns+ipv6",
                                        "wait:checked ok",
                                        "disconnect ok state=Disconnected proof=tcp+udp+dns+ipv6",
                                        "status ok state=Disconnected"}));
    testing::expectSame(world.machine(), before);
    EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
    EXPECT_FALSE(testing::processRuns(core));
    EXPECT_EQ(world.deployment.stopService(), 0);
  });
}

// Callers whose every check takes long (the installed client with 30,000 executable mappings of
// system libraries, taken in turn) asking "status" again and again, four at once: each is
// refused on its own, and the connected owner's heartbeats are served all the while, so its
// session is still there afterwards.
TEST(ConnectThroughTheHelper, CallersWithTensOfThousandsOfMappingsLeaveTheOwnersHeartbeatsServed) {
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ConnectWorld world;
    world.deployment.startService(false);
    auto owner = world.startClient("initialize,connect,wait:flooded,status,disconnect");
    ASSERT_EQ(awaitLine(world.log(), "connect", 30s),
              "connect ok state=Connected proof=tcp+udp+dns+ipv6");

    constexpr int kCallers = 4;
    std::vector<std::vector<std::string>> seen(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { seen[i] = world.deployment.client("map:30000,flood:8"); });
    }
    for (std::thread& caller : callers) caller.join();
    for (const std::vector<std::string>& lines : seen) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "map:30000 ok made=30000");
      EXPECT_EQ(lines[1].rfind("flood ok count=", 0), 0u) << lines[1];
      EXPECT_NE(lines[1].find(" served=0"), std::string::npos) << lines[1];
    }

    world.deployment.signal("flooded");
    finish(owner);
    EXPECT_EQ(testing::outputLines(testing::readText(world.log())),
              (std::vector<std::string>{"initialize ok verified=true",
                                        "connect ok state=Connected proof=tcp+udp+dns+ipv6",
                                        "wait:flooded ok", "status ok state=Connected",
                                        "disconnect ok state=Disconnected proof=tcp+udp+dns+ipv6"}));
    EXPECT_EQ(world.deployment.stopService(), 0);
  });
}

// The client's lines without the heartbeat's reports, whose timing is the heartbeat's own.
std::vector<std::string> stepLines(const std::string& log) {
  std::vector<std::string> lines;
  for (std::string& line : testing::outputLines(testing::readText(log))) {
    if (line.rfind("failed ", 0) != 0) lines.push_back(std::move(line));
  }
  return lines;
}

// Each failure gives its code and leaves the namespace as it was. A row may act while the client
// runs (`during`); the helper is running (or not) as the row says when the client starts.
TEST(ConnectThroughTheHelper, FailuresGiveTheirCodeAndLeaveTheNetworkAsItWas) {
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ConnectWorld world;
    const MachineState before = world.machine();
    const std::string keyPath = world.deployment.layout().helperDir() + "/server-public.pem";
    const std::string key = testing::readText(keyPath);
    using Action = std::function<void(ConnectWorld&)>;

    struct Row {
      const char* name;
      bool serving;  // the helper runs when the client starts
      Action spoil;  // before the client
      Action during;  // while it runs
      Action mend;   // after it
      std::string steps;
      std::vector<std::string> lines;
    };
    const std::string attempt = "initialize,connect,status";
    const std::vector<std::string> unavailable = {
        "initialize ok verified=false",
        "connect COMPONENTS_UNAVAILABLE state=Disconnected proof=none",
        "status COMPONENTS_UNAVAILABLE state="};
    const std::vector<std::string> timedOut = {
        "initialize ok verified=true", "connect CONNECT_TIMEOUT state=Disconnected proof=none",
        "status ok state=Disconnected"};
    const Row rows[] = {
        {"the helper is not running", false, nullptr, nullptr, nullptr, attempt, unavailable},
        {"a hello signed by another key", true,
         [&](ConnectWorld&) {
           const Ed25519PrivateKey other = Ed25519PrivateKey::generate().value();
           ASSERT_TRUE(writeFileAtomic(keyPath, encodePEM("PUBLIC KEY", other.publicKey().toSPKI()),
                                       0644).ok());
         },
         nullptr, [&](ConnectWorld&) { ASSERT_TRUE(writeFileAtomic(keyPath, key, 0644).ok()); },
         attempt, unavailable},
        // Without a tunnel device to open, the core ends as soon as it starts.
        {"a core that exits at once", true,
         [](ConnectWorld&) {
           ASSERT_EQ(::mount("/dev/null", "/dev/net/tun", nullptr, MS_BIND, nullptr), 0);
         },
         nullptr, [](ConnectWorld&) { ASSERT_EQ(::umount("/dev/net/tun"), 0); }, attempt,
         timedOut},
        {"a probe that fails", true,
         [](ConnectWorld& w) {
           w.healthTarget->answer(testing::httpAnswer("503 Service Unavailable", ""));
         },
         nullptr,
         [](ConnectWorld& w) { w.healthTarget->answer(testing::httpAnswer("204 No Content", "")); },
         attempt, timedOut},
        // The helper dies while the probe is in flight: the client cannot undo the attempt and
        // says so; the guard stays up (nothing leaves unguarded) until the restarted helper
        // undoes the session it finds in the journal; then the client disconnects.
        {"the helper killed mid-attempt", true,
         [](ConnectWorld& w) { w.healthTarget->hold(); },
         [&](ConnectWorld& w) {
           ASSERT_TRUE(w.healthTarget->waitForRequest(30s)) << "the probe never began";
           w.deployment.killService();
           w.healthTarget->release();
           EXPECT_EQ(awaitLine(w.log(), "connect", 30s),
                     "connect NETWORK_RECOVERY_REQUIRED state=RecoveryRequired proof=none");
           EXPECT_NE(w.machine().tables, before.tables) << "the guard must stay up";
           EXPECT_TRUE(std::filesystem::exists(w.journalFile()));
           w.deployment.startService(false);
           testing::expectSame(w.machine(), before);
           w.deployment.signal("restarted");
         },
         nullptr, "initialize,connect,wait:restarted,initialize,disconnect,status",
         {"initialize ok verified=true",
          "connect NETWORK_RECOVERY_REQUIRED state=RecoveryRequired proof=none",
          "wait:restarted ok", "initialize ok verified=true",
          "disconnect ok state=Disconnected proof=none", "status ok state=Disconnected"}},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      std::filesystem::remove(world.log());
      if (row.serving) world.deployment.startService(false);
      if (row.spoil) row.spoil(world);
      auto client = world.startClient(row.steps);
      if (row.during) row.during(world);
      finish(client);
      EXPECT_EQ(stepLines(world.log()), row.lines);
      if (row.mend) row.mend(world);
      testing::expectSame(world.machine(), before);
      EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
      if (row.serving) {
        EXPECT_EQ(world.deployment.stopService(), 0);
      }
    }
  });
}

// Two users, each with a local interactive session and the installed client. The second user's
// "stop", asked while no session exists, is held inside the helper between its decision and its
// undo (the helper's test seam) while the first user prepares a session; let go, the stop is
// refused and the new session stays whole until its owner's own stop ends it.
TEST(ConnectThroughTheHelper, AnotherUsersStopDuringAPrepareLeavesTheNewSessionAlone) {
  if (::access(testing::kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << testing::kSetpriv;
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    constexpr uid_t kOwner = 64001;
    constexpr uid_t kStranger = 64002;
    ConnectWorld world;
    // Other users reach the socket, the key and the client through the scratch tree; logind's
    // files in this namespace are the test's.
    for (const std::string& dir : {world.net.dir.path(), world.deployment.root()}) {
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
    testing::Sessions sessions(world.net.dir.path() + "/logind");
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    std::filesystem::create_directories("/run/systemd");
    ASSERT_EQ(::mount(sessions.dir().c_str(), "/run/systemd", nullptr, MS_BIND, nullptr), 0);
    sessions.set(kOwner, "5", "user", false);
    sessions.set(kStranger, "6", "user", false);
    const MachineState before = world.machine();
    world.deployment.startService(false);

    // The seam holds the first undo once its pipe has a reader.
    const std::string seams = world.deployment.root() + "/seams";
    std::filesystem::create_directories(seams);
    ASSERT_EQ(::mkfifo((seams + "/undo-held").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((seams + "/undo-release").c_str(), 0600), 0);
    UniqueFd held(::open((seams + "/undo-held").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held);

    const std::string strangerLog = world.net.dir.path() + "/stranger.log";
    const std::string ownerLog = world.net.dir.path() + "/owner.log";
    auto stranger =
        world.deployment.startClientAs(kStranger, "initialize,cleanup", strangerLog);
    pollfd decided{held.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&decided, 1, 60'000), 1) << "the stop never reached its undo";
    auto owner = world.deployment.startClientAs(
        kOwner, "initialize,prepare,wait:checked,cleanup", ownerLog,
        {"KN_E2E_NODE=" + std::string(testing::kTestNode)});
    EXPECT_EQ(awaitLine(ownerLog, "prepare", 30s), "prepare ok");
    {
      UniqueFd release(::open((seams + "/undo-release").c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(release);
      ASSERT_EQ(::write(release.get(), "go\n", 3), 3);
    }
    finish(stranger);
    EXPECT_EQ(stepLines(strangerLog), (std::vector<std::string>{"initialize ok verified=true",
                                                                "cleanup NETWORK_CONFLICT"}));

    // The owner's session is as "prepare" left it.
    const HelperLayout& layout = world.deployment.layout();
    Result<std::optional<Journal>> journal =
        loadJournal(layout.stateDir(), layout.coreExecutable());
    ASSERT_TRUE(journal.ok() && journal->has_value());
    EXPECT_EQ((*journal)->owner.User, std::to_string(kOwner));
    EXPECT_EQ((*journal)->phase, "Preparing");
    world.deployment.signal("checked");
    finish(owner);
    EXPECT_EQ(stepLines(ownerLog),
              (std::vector<std::string>{"initialize ok verified=true", "prepare ok",
                                        "wait:checked ok", "cleanup ok"}));
    EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
    testing::expectSame(world.machine(), before);
    EXPECT_EQ(world.deployment.stopService(), 0);
  });
}

// The demo panel (tools/demo-panel) on port 47443 of every address of this namespace: the test
// build's panel and health targets, one account whose subscription names three nodes at the test
// node, with the test network's certificate. Its log holds each request's method and path.
class LoopbackPanel {
 public:
  explicit LoopbackPanel(const testing::ProbeNetwork& net) : log_(net.dir.path() + "/panel.log") {
    const std::string cert = net.dir.path() + "/panel.pem";
    const std::string key = net.dir.path() + "/panel.key";
    std::ofstream(cert) << net.pki.serverCertificatePEM();
    std::ofstream(key) << net.pki.serverKeyPEM();
    // The panel's standard error (its log) goes to the log file.
    LaunchSpec spec{
        "/bin/sh",
        {"-c", R"(exec "$0" "$@" 2>"$KN_PANEL_LOG")", KN_PYTHON, KN_DEMO_PANEL, "--cert", cert,
         "--key", key, "--node-address", std::string(testing::kTestNode)},
        {"PATH=/usr/bin:/bin", "KN_PANEL_LOG=" + log_},
        "/",
        ""};
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(std::move(spec));
    EXPECT_TRUE(child.ok());
    if (child.ok()) child_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!testing::connects("127.0.0.1", kPort) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(testing::connects("127.0.0.1", kPort)) << "the panel never listened";
  }
  ~LoopbackPanel() {
    if (!child_) return;
    child_->kill();
    SystemClock clock;
    CancelSource limit(Context::background(), clock, seconds(10));
    (void)child_->wait(limit.context());
  }
  // The requests it saw, one "<method> <path>" each.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const std::string& line : testing::outputLines(testing::readText(log_))) {
      if (line.rfind("demo-panel: ", 0) == 0 && line.find("listening") == std::string::npos) {
        out.push_back(line.substr(12));
      }
    }
    return out;
  }

  static constexpr std::uint16_t kPort = 47443;

 private:
  std::string log_;
  std::unique_ptr<ChildProcess> child_;
};

// The client controller's world: the installed client is the real composition
// (testing/e2e_app_main.cpp) with its data directory in the test's directory, trusting the test
// network's authority, and the loopback panel serves it. The helper's relay pins its connections
// to the physical interface (kn0), which cannot reach a loopback address; this namespace sends
// what leaves kn0 for the panel's port at 127.0.0.1 to its own address on kn0, where the panel
// listens as well.
struct ControllerWorld : ConnectWorld {
  ControllerWorld() : ConnectWorld(testing::kE2EApp), panel(net) {
    EXPECT_EQ(kestrove::testing::runCommand({"/usr/sbin/nft", "add", "rule", "ip", "kn_test", "output", "ip",
                                   "daddr", "127.0.0.1", "tcp", "dport", "47443", "oifname", "kn0",
                                   "dnat", "to", "10.77.0.1:47443"}),
              0);
  }
  std::string dataDir() const { return net.dir.path() + "/config/net.kestrove.network.test"; }
  std::unique_ptr<ChildProcess> startApp(const std::string& steps) {
    return deployment.startClient(
        steps, log(),
        {"KN_HELPER_TEST_ROOT=" + deployment.root(),
         "XDG_CONFIG_HOME=" + net.dir.path() + "/config", "HOME=" + net.dir.path(),
         "SSL_CERT_FILE=" + net.dir.file("ca.pem")});
  }

  LoopbackPanel panel;
};

// The whole road the user takes, through the real controller, panel adapter, stores, driver,
// probe runner and node selection: start, a wrong password, login with the first sync, a manual
// sync, a node chosen, connect (its traffic through the tunnel), disconnect, logout and stop; what
// the view shows at each step; and the namespace exactly as before at the end.
TEST(ControllerThroughTheHelper, FromLoginToConnectedToLogout) {
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ControllerWorld world;
    const MachineState before = world.machine();
    world.deployment.startService(false);

    // Not the list's first node, nor on the port the test host serves (the stand-in core connects
    // straight to each destination, so only the node's address matters to the tunnel).
    const std::string chosen = "\U0001F1F8\U0001F1EC 新加坡 01";
    const std::string steps =
        "start\n"
        R"({"type":"login","email":"demo@kestrove.test","password":"wrong"})"
        "\n"
        R"({"type":"login","email":"demo@kestrove.test","password":"kestrove-demo"})"
        "\n"
        R"({"type":"sync"})"
        "\n"
        "choose:" +
        chosen +
        "\n"
        R"({"type":"connect"})"
        "\n"
        "wait:checked\n"
        R"({"type":"disconnect"})"
        "\n"
        R"({"type":"logout"})"
        "\n"
        "stop\n";
    auto client = world.startApp(steps);
    const std::string connected = awaitLine(world.log(), "connect ", 90s);
    EXPECT_EQ(connected.rfind("connect ok connection=Connected;", 0), 0u) << connected;

    // The client's namespace reaches the test host through the tunnel; the session record on disk
    // does not show the account.
    std::string local;
    EXPECT_TRUE(testing::connects("198.51.100.2", 8080, "", &local));
    EXPECT_EQ(local, "172.19.0.1");
    const std::string record = testing::readText(world.dataDir() + "/session.v2.enc");
    EXPECT_FALSE(record.empty());
    EXPECT_EQ(record.find("demo@kestrove.test"), std::string::npos);

    world.deployment.signal("checked");
    finish(client);

    const std::string listed =
        "account=de***@kestrove.test/演示套餐/套餐可用;nodes="
        "\U0001F1EF\U0001F1F5 东京 01:untested," +
        chosen + ":untested,\U0001F1FA\U0001F1F8 洛杉矶 01:untested";
    const std::string none = "account=-;nodes=";
    auto view = [](const std::string& head, const std::string& middle, const std::string& tail) {
      return head + ";" + middle + ";" + tail;
    };
    EXPECT_EQ(
        testing::outputLines(testing::readText(world.log())),
        (std::vector<std::string>{
            view("start ok connection=Disconnected;loggedIn=false;sync=Idle", none,
                 "selected=-;actual=-;helper=true;error=-"),
            view("login LOGIN_FAILED connection=Disconnected;loggedIn=false;sync=Idle", none,
                 "selected=-;actual=-;helper=true;error=LOGIN_FAILED"),
            view("login ok connection=Disconnected;loggedIn=true;sync=Fresh", listed,
                 "selected=-;actual=-;helper=true;error=-"),
            view("sync ok connection=Disconnected;loggedIn=true;sync=Fresh", listed,
                 "selected=-;actual=-;helper=true;error=-"),
            view("preferences ok connection=Disconnected;loggedIn=true;sync=Fresh", listed,
                 "selected=" + chosen + ";actual=-;helper=true;error=-"),
            view("connect ok connection=Connected;loggedIn=true;sync=Fresh", listed,
                 "selected=" + chosen + ";actual=" + chosen + ";helper=true;error=-"),
            "wait:checked ok",
            view("disconnect ok connection=Disconnected;loggedIn=true;sync=Fresh", listed,
                 "selected=" + chosen + ";actual=-;helper=true;error=-"),
            // The chosen node stays in the preferences; the list it was on went with the account.
            view("logout ok connection=Disconnected;loggedIn=false;sync=NeedsLogin", none,
                 "selected=(unlisted);actual=-;helper=true;error=-"),
            "stop ok",
        }));

    // Every panel request went through the helper's relay: both syncs fetched the subscription,
    // and the logout reached the panel.
    const std::vector<std::string> requests = world.panel.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /api/v1/client/subscribe"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST /api/v1/user/removeActiveSession"),
              1);
    EXPECT_FALSE(std::filesystem::exists(world.dataDir() + "/session.v2.enc"));
    testing::expectSame(world.machine(), before);
    EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
    EXPECT_EQ(world.deployment.stopService(), 0);
  });
}

// The helper dies while the user is connected (killed: nothing of its own undo runs) and is
// started again, as the service manager does, once the client shows that the network is left to
// be restored. The restarted helper undoes what the dead one left; the client, touched by nobody,
// then finds the helper back and ends its recovery: "Disconnected", the namespace as before.
TEST(ControllerThroughTheHelper, AHelperThatDiesWhileConnectedIsRecoveredOnceItIsBack) {
  kestrove::testing::inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ControllerWorld world;
    const MachineState before = world.machine();
    world.deployment.startService(false);

    const std::string steps =
        "start\n"
        R"({"type":"login","email":"demo@kestrove.test","password":"kestrove-demo"})"
        "\n"
        R"({"type":"connect"})"
        "\n"
        "until:RecoveryRequired\n"
        "wait:restarted\n"
        "until:Disconnected\n"
        "stop\n";
    auto client = world.startApp(steps);
    const std::string connected = awaitLine(world.log(), "connect ", 90s);
    ASSERT_EQ(connected.rfind("connect ok connection=Connected;", 0), 0u) << connected;

    world.deployment.killService();
    const std::string lost = awaitLine(world.log(), "until:RecoveryRequired ", 90s);
    EXPECT_EQ(lost.rfind("until:RecoveryRequired ok ", 0), 0u) << lost;
    world.deployment.startService(false);
    world.deployment.signal("restarted");

    const std::string recovered = awaitLine(world.log(), "until:Disconnected ", 90s);
    EXPECT_EQ(recovered.rfind("until:Disconnected ok connection=Disconnected;", 0), 0u)
        << recovered;
    EXPECT_NE(recovered.find(";error=-"), std::string::npos) << recovered;
    finish(client);
    EXPECT_EQ(testing::outputLines(testing::readText(world.log())).back(), "stop ok");

    testing::expectSame(world.machine(), before);
    EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
    EXPECT_EQ(world.deployment.stopService(), 0);
  });
}

}  // namespace
}  // namespace kestrove::helper
