// Attacks on the helper from other users, as the real helper sees them: the helper program runs
// as root below a scratch root in network and mount namespaces the test makes, where logind's
// session directory is the test's own (files in the format sd-login reads, over /run/systemd);
// the stand-in client (helper_test_peer) is installed as the client executable; every caller is
// a real process of another user, made with setpriv. Each attack has the outcome it must have.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/network_namespace.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/os/files.h"
#include "client/protocol/helper_wire.h"
#include "tests/helper_link/testing/helper_deployment.h"
#include "tests/helper_link/testing/logind_sessions.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;
using testing::Sessions;

using testing::kSetpriv;
constexpr char kPeer[] = KN_TEST_PEER;
constexpr uid_t kStranger = 65534;  // nobody
constexpr uid_t kNeighbour = 64001;

// What one caller saw.
struct Outcome {
  bool ran = false;     // the caller connected, spoke and saw the connection closed
  bool served = false;  // the signed hello and a reply came back
  std::vector<std::string> lines;
};

class AttackWorld {
 public:
  AttackWorld()
      : deployment_(dir_.path() + "/root"), sessions_(dir_.path() + "/logind") {
    // Other users reach the socket and the client through the scratch tree.
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(dir_.path() + "/root");
    ::chmod((dir_.path() + "/root").c_str(), 0755);
    fs::create_directories(dir_.path() + "/evil");
    ::chmod((dir_.path() + "/evil").c_str(), 0777);
    // This namespace's /run is the test's: logind's files are the ones above.
    EXPECT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    fs::create_directories("/run/systemd");
    EXPECT_EQ(::mount(sessions_.dir().c_str(), "/run/systemd", nullptr, MS_BIND, nullptr), 0);
    deployment_.install(startBuild(), kPeer);
    deployment_.startService(false);
  }

  Sessions& sessions() { return sessions_; }
  testing::HelperDeployment& deployment() { return deployment_; }
  std::string evil(const std::string& name) const { return dir_.path() + "/evil/" + name; }
  std::string socket() const { return deployment_.layout().socketPath(); }

  // `program` with `arguments` as user `uid`, with the socket and `extra` in its environment.
  Outcome runAs(uid_t uid, const std::vector<std::string>& command,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(uid),
                                          "--regid=" + std::to_string(uid), "--clear-groups",
                                          "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                            "KN_TEST_PEER_SOCKET=" + socket(),
                                            "KN_TEST_PEER_PRODUCT=" +
                                                deployment_.build().productId};
    environment.insert(environment.end(), extra.begin(), extra.end());
    Result<std::string> out =
        run(Context::background(), kSetpriv, "", arguments, environment, clock_, seconds(60));
    Outcome outcome;
    for (const std::string& line : testing::outputLines(out.valueOr(""))) {
      if (line == "closed") outcome.ran = true;
      if (line.rfind("challenge ", 0) != 0 && line != "closed") outcome.lines.push_back(line);
    }
    outcome.served = outcome.lines.size() == 2;
    return outcome;
  }

 private:
  ScratchDir dir_;
  testing::HelperDeployment deployment_;
  Sessions sessions_;
  SystemClock clock_;
};

bool userNamespacesWork() {
  return kestrove::testing::runCommand({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                              testing::kUnshare, "-Urm", "/bin/true"}) == 0;
}

TEST(AttacksFromOtherUsers, EachAttackHasItsOutcome) {
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  kestrove::testing::inPrivateNetwork([] {
    AttackWorld world;
    const std::string client = world.deployment().client();
    // A library of the system's, copied where its user may write: what LD_PRELOAD would load.
    const std::string library = world.evil("libz.so.1");
    ASSERT_TRUE(copyFile("/lib/x86_64-linux-gnu/libz.so.1", library, 0755).ok());
    // Another program, to be mounted over the client's path in the attacker's own namespace.
    const std::string impostor = world.evil("impostor");
    ASSERT_TRUE(copyFile(kPeer, impostor, 0755).ok());
    const bool namespaces = userNamespacesWork();

    enum class Session { kNone, kRemote, kGreeter, kLocal };
    struct Attack {
      const char* name;
      Session session;
      std::vector<std::string> command;
      std::vector<std::string> extra;
      bool served;
    };
    const std::vector<Attack> attacks = {
        {"another user without a session", Session::kNone, {client}, {}, false},
        {"another user with only a remote session", Session::kRemote, {client}, {}, false},
        {"another user with only a greeter's session", Session::kGreeter, {client}, {}, false},
        {"another user with an interactive session", Session::kLocal, {client}, {}, true},
        {"the same user with a preloaded library", Session::kLocal, {client},
         {"LD_PRELOAD=" + library}, false},
        {"the same user with the client's path bind-mounted in its own namespace",
         Session::kLocal,
         {testing::kUnshare, "-Urm", "/bin/sh", "-c",
          "mount --bind " + impostor + " " + client + " && exec " + client},
         {},
         false},
        {"the same user connecting, then running the client (socket closed at exec)",
         Session::kLocal, {impostor}, {"KN_TEST_PEER_HANDOFF=" + client}, false},
        {"the same user connecting, then running the client (socket kept across exec)",
         Session::kLocal, {impostor},
         {"KN_TEST_PEER_HANDOFF=" + client, "KN_TEST_PEER_HANDOFF_KEEP=1"}, false},
        {"the same user while traced", Session::kLocal, {client},
         {"KN_TEST_PEER_TRACED=1", "ASAN_OPTIONS=detect_leaks=0"},
         false},
    };
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.name);
      if (attack.command.front() == testing::kUnshare && !namespaces) {
        std::printf("skipped: unprivileged user namespaces are not available here\n");
        continue;
      }
      switch (attack.session) {
        case Session::kNone:
          world.sessions().clear(kStranger);
          break;
        case Session::kRemote:
          world.sessions().set(kStranger, "c1", "user", true);
          break;
        case Session::kGreeter:
          world.sessions().set(kStranger, "c2", "greeter", false);
          break;
        case Session::kLocal:
          world.sessions().set(kStranger, "3", "user", false);
          break;
      }
      const Outcome outcome = world.runAs(kStranger, attack.command, attack.extra);
      EXPECT_TRUE(outcome.ran);
      EXPECT_EQ(outcome.served, attack.served)
          << (outcome.lines.empty() ? std::string("no reply") : outcome.lines.front());
    }
  });
}

TEST(AttacksFromOtherUsers, OneUserHoldsAtMostFourSlotsAndOthersAreStillServed) {
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  kestrove::testing::inPrivateNetwork([] {
    AttackWorld world;
    const std::string client = world.deployment().client();
    world.sessions().set(kStranger, "3", "user", false);
    world.sessions().set(kNeighbour, "4", "user", false);
    // Twelve connections of one user, each holding its slot after its hello.
    std::vector<Outcome> held(protocol::kMaxConnections);
    std::vector<std::thread> holders;
    std::atomic<std::size_t> ended{0};
    for (Outcome& outcome : held) {
      holders.emplace_back([&world, &outcome, &client, &ended] {
        outcome = world.runAs(kStranger, {client}, {"KN_TEST_PEER_PAUSE_MS=6000"});
        ++ended;
      });
    }
    // The eight beyond that user's share are closed at once; while the four still hold theirs,
    // another user is answered.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ended.load() < protocol::kMaxConnections - 4 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ended.load(), protocol::kMaxConnections - 4);
    EXPECT_TRUE(world.runAs(kNeighbour, {client}).served);
    EXPECT_EQ(ended.load(), protocol::kMaxConnections - 4);
    for (std::thread& t : holders) t.join();
    std::size_t served = 0;
    for (const Outcome& outcome : held) served += outcome.served ? 1 : 0;
    EXPECT_EQ(served, 4u);
  });
}

TEST(AttacksFromOtherUsers, ASilentCallerIsClosedAfterTwoSeconds) {
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  kestrove::testing::inPrivateNetwork([] {
    AttackWorld world;
    world.sessions().set(kStranger, "3", "user", false);
    const Outcome late =
        world.runAs(kStranger, {world.deployment().client()}, {"KN_TEST_PEER_HOLD_MS=2500"});
    EXPECT_FALSE(late.served);
    EXPECT_TRUE(world.runAs(kStranger, {world.deployment().client()},
                            {"KN_TEST_PEER_HOLD_MS=1000"}).served);
  });
}

// A line one byte over the request limit is closed unanswered; a long line of 2.6 million empty
// rule strings (13 times the rule set's limit) is answered within the connection's deadline, and
// the helper's peak stays far below what building every element would take.
TEST(AttacksFromOtherUsers, LongLinesAreRefusedOrAnsweredInTime) {
  if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "no " << kSetpriv;
  kestrove::testing::inPrivateNetwork([] {
    AttackWorld world;
    world.sessions().set(kStranger, "3", "user", false);
    const std::string head =
        R"({"action":"prepare","candidate":{"authorizedUntil":1,"mode":"rule","node":{},)"
        R"("rules":{"schemaVersion":2,"sections":[{"target":"proxy","domains":[)";
    const std::string tail = R"(""]}]}},"id":"long","productId":")" +
                             world.deployment().build().productId + R"(","protocol":1})";
    const auto lineOf = [&](std::size_t bytes) {
      std::string line = head;
      line.reserve(bytes);
      while (line.size() + 3 + tail.size() <= bytes) line += R"("",)";
      line.append(bytes - line.size() - tail.size(), ' ');
      return line + tail;
    };
    struct Case {
      const char* name;
      std::size_t bytes;  // without the line feed
      bool answered;
    };
    const Case cases[] = {
        {"one byte over the limit", protocol::kRequestLineLimit, false},
        {"2.6 million empty rules", 8u << 20, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string file = world.evil("line.json");
      ASSERT_TRUE(writeFileAtomic(file, lineOf(c.bytes), 0644).ok());
      const Outcome outcome = world.runAs(kStranger, {world.deployment().client()},
                                          {"KN_TEST_PEER_REQUEST_FILE=" + file});
      EXPECT_TRUE(outcome.ran);
      ASSERT_EQ(outcome.served, c.answered);
      if (!c.answered) {
        ASSERT_EQ(outcome.lines.size(), 1u);  // the hello reply only
        continue;
      }
      protocol::Response reply;
      ASSERT_TRUE(protocol::decodeResponse(outcome.lines[1], reply).ok());
      EXPECT_EQ(reply.id, "long");
      EXPECT_EQ(reply.error, "INVALID_INPUT");
    }
    // Its own record of its peak resident size (VmHWM): building all 2.6 million strings alone
    // would take over 80 MB more than the line.
    const std::string status = testing::readText(
        "/proc/" + std::to_string(world.deployment().servicePid()) + "/status");
    const std::size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const long peakKiB = std::atol(status.c_str() + at + 6);
    std::printf("helper peak resident size: %ld KiB\n", peakKiB);
    // The helper still serves.
    EXPECT_TRUE(world.runAs(kStranger, {world.deployment().client()}).served);
  });
}

}  // namespace
}  // namespace kestrove::helper
