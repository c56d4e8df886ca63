// The connection through the real programs, as root inside a network namespace the test makes:
// the installed stand-in client runs the connection controller over the real driver and pipe
// client, the real helper serves on its socket below a scratch root and changes this namespace's
// routes, DNS and firewall, the stand-in core carries the tunnel, and the test host behind a veth
// pair holds the node, the probes' servers and a plain listener. Nothing here touches the
// machine's own network.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/ed25519.h"
#include "client/base/pem.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/probes.h"
#include "client/helper/network/testing/network_namespace.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/records/journal.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/session/testing/system_session.h"
#include "tests/helper_link/helper_deployment.h"

namespace kestrove::helper {
namespace {

using namespace std::chrono_literals;
using testing::awaitLine;
using testing::MachineState;

// The session servers and the helper deployed for the node on the test host. The helper's
// STUN server and IPv6 resolver are fixed addresses: the stand-in core connects directly, so this
// namespace sends STUN to the node's address (the only one the guard lets through, where the
// session servers answer it), and the IPv6 resolver is unreachable at once (the stand-in carries
// no IPv6) rather than after its time limit.
struct ConnectWorld : testing::SessionServers {
  ConnectWorld() : deployment(net.dir.path() + "/root") {
    const std::string nft = "/usr/sbin/nft";
    testing::ipOk({"-6", "route", "add", "unreachable", std::string(kIPv6ResolverAddress) + "/128"});
    EXPECT_EQ(testing::runCommand({nft, "add", "table", "ip", "kn_test"}), 0);
    EXPECT_EQ(testing::runCommand({nft, "add", "chain", "ip", "kn_test", "output",
                                   "{ type nat hook output priority -100; }"}),
              0);
    EXPECT_EQ(testing::runCommand({nft, "add", "rule", "ip", "kn_test", "output", "ip", "daddr",
                                   std::string(kStunAddress), "udp", "dport", "3478", "dnat", "to",
                                   std::string(testing::kTestNode)}),
              0);

    std::filesystem::create_directories(deployment.root() + "/etc");
    std::ofstream(resolvConf()) << "nameserver 10.77.0.2\n";
    std::ofstream(deployment.root() + "/ca.pem") << net.pki.caPEM();
    deployment.install(testing::sessionTestBuild(""));
  }
  ~ConnectWorld() { deployment.stopService(); }

  std::string resolvConf() const { return deployment.root() + std::string(kResolvConfPath); }
  MachineState machine() const { return MachineState::now(resolvConf()); }
  std::string journalFile() const { return journalPath(deployment.layout().stateDir()); }
  std::unique_ptr<protocol::ChildProcess> startClient(const std::string& steps) {
    return deployment.startClient(steps, log(),
                                  {"KN_E2E_NODE=" + std::string(testing::kTestNode)});
  }
  std::string log() const { return net.dir.path() + "/client.log"; }

  testing::HelperDeployment deployment;
};

#define SKIP_WITHOUT_TUN_AND_NFTABLES()                                                  \
  do {                                                                                   \
    if (!testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";       \
    if (!testing::nftablesAvailable()) GTEST_SKIP() << "nftables is not usable here";    \
  } while (false)

// Waits for the client started with `startClient` to end.
void finish(std::unique_ptr<protocol::ChildProcess>& client) {
  ASSERT_NE(client, nullptr);
  SystemClock clock;
  CancelSource limit(Context::background(), clock, seconds(60));
  EXPECT_TRUE(client->wait(limit.context()).ok()) << "the client did not end";
  client.reset();
}

TEST(ConnectThroughTheHelper, ACommitCarriesTrafficAndADisconnectPutsTheNamespaceBack) {
  testing::inPrivateNetwork([] {
    SKIP_WITHOUT_TUN_AND_NFTABLES();
    ConnectWorld world;
    const MachineState before = world.machine();
    world.deployment.startService(false);

    auto client = world.startClient("initialize,connect,wait:checked,disconnect,status");
    EXPECT_EQ(awaitLine(world.log(), "connect", 30s), "connect ok state=Connected proof=tcp+udp+dns");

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
                                        "connect ok state=Connected proof=tcp+udp+dns",
                                        "wait:checked ok",
                                        "disconnect ok state=Disconnected proof=tcp+udp+dns",
                                        "status ok state=Disconnected"}));
    testing::expectSame(world.machine(), before);
    EXPECT_FALSE(std::filesystem::exists(world.journalFile()));
    EXPECT_FALSE(testing::processRuns(core));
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
  testing::inPrivateNetwork([] {
    SKIP_WITHOUT_TUN_AND_NFTABLES();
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

}  // namespace
}  // namespace kestrove::helper
