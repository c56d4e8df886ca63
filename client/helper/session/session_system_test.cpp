// The session machine over the real layer: `LinuxNetwork` on rtnetlink and libnftables,
// `SystemSessionHost` with the stand-in core installed as the helper's core, and the real session
// paths, inside a network namespace of the test's own whose default route leads to a test host.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/dns_message.h"
#include "client/base/testing/network_namespace.h"
#include "client/helper/network/testing/probe_network.h"
#include "client/helper/session/testing/session_network.h"
#include "client/helper/session/testing/system_session.h"

namespace kestrove::helper {
namespace {

using namespace std::string_literals;
using protocol::SessionState;
using testing::connects;
using testing::expectSame;
using kestrove::testing::inPrivateNetwork;
using testing::MachineState;
using testing::nftTables;
using testing::processRuns;
using testing::readText;
using testing::ProbeNetwork;
using testing::SystemLayout;
using testing::SystemSession;

// The session servers and an installation of the stand-in core as the helper's core.
struct SessionNetwork : testing::SessionServers {
  // `layout.dir` is set before the layout is asked for a path. The resolver file is written
  // outside the installation and moved in after `installForTests`, so the installation step cannot
  // overwrite it; `rename` replaces whatever file stands there.
  SessionNetwork() {
    std::ofstream(net.dir.file("resolv.conf")) << "nameserver 10.77.0.2\n";
    layout.dir = net.dir.path() + "/install";
    EXPECT_TRUE(testing::installForTests(layout, KN_STANDIN_XRAY).ok());
    // The temporary stream is closed at the end of this statement, so the certificate is written
    // out before a session can read it.
    std::ofstream(layout.caFile()) << net.pki.caPEM();
    std::filesystem::rename(net.dir.file("resolv.conf"), layout.resolvConf());
  }

  SystemLayout layout;
};

MachineState machineState(const SystemLayout& layout) {
  return MachineState::now(layout.resolvConf());
}


// Runs one session inside this process and checks it from two sides: what the service and its
// journal say, and what the kernel, the resolver file and new connections show.
TEST(SessionOnTheSystem, MainRoadCarriesTrafficAndStopPutsTheMachineBack) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    SessionNetwork world;
    // Taken once the servers and the resolver file are in place and before a session exists,
    // because the comparison after `stop` is made against it.
    const MachineState before = machineState(world.layout);
    SystemSession session(world.layout);
    SessionService& service = session.service();
    ASSERT_TRUE(session.journalFailure().ok());

    const Status prepared = session.act("prepare");
    ASSERT_TRUE(prepared.ok()) << prepared.error().describe();
    EXPECT_EQ(service.state(), SessionState::Preparing);
    // A copy, so that the session's id stays at hand for the guard's table name however the
    // service's own journal changes.
    const Journal journal = *service.journal();
    EXPECT_EQ(journal.nodeAddress, testing::kTestNode);
    EXPECT_EQ(journal.interface.name, "kn0");
    EXPECT_TRUE(std::filesystem::exists(journalPath(world.layout.stateDir())));
    // Preparing writes the journal but leaves the packet filter alone; the guard's table comes
    // with `protect`.
    EXPECT_EQ(nftTables(), before.tables);

    const Status guarded = session.act("protect");
    ASSERT_TRUE(guarded.ok()) << guarded.error().describe();
    // The name is built from the network's tag and the journal's id, so this finds the guard of
    // this session and not some other table.
    EXPECT_NE(nftTables().find(guardTableName(session.network().tag(), journal.id)),
              std::string::npos);
    // Behind the guard only the bypass addresses are reached by the physical interface.
    EXPECT_TRUE(connects(std::string(testing::kTestNode), 8080, "kn0"));
    // The same address is reached through the tunnel after `commit`, so the failure here comes
    // from the guard and not from a missing server.
    EXPECT_FALSE(connects("198.51.100.2", 8080, "kn0"));

    const Status started = session.act("start");
    ASSERT_TRUE(started.ok()) << started.error().describe();
    // `if_nametoindex` returns 0 when no interface has the name.
    EXPECT_NE(if_nametoindex("ProxyTun"), 0u);
    EXPECT_NE(kestrove::testing::routes(), before.routes);
    const std::string pointed = readText(world.layout.resolvConf());
    // The newlines on both sides make the search match a whole line, so a longer address that
    // begins the same way would not pass.
    EXPECT_NE(pointed.find("\nnameserver 172.19.0.2\n"), std::string::npos) << pointed;
    EXPECT_EQ(pointed.find("10.77.0.2"), std::string::npos) << pointed;
    // Kept now because `stop` removes the journal, and the last check still has to ask whether
    // this process has ended.
    const pid_t corePid = static_cast<pid_t>(service.journal()->corePid);
    EXPECT_TRUE(processRuns(corePid));
    // An ordinary connection goes into the tunnel and the core carries it out physically.
    std::string local;
    EXPECT_TRUE(connects(std::string(testing::kTestNode), 8080, "", &local));
    EXPECT_EQ(local, "172.19.0.1");
    // So does an IPv6 one, from the tunnel's IPv6 address.
    EXPECT_TRUE(connects(std::string(testing::kTestIPv6Resolver), 8080, "", &local));
    EXPECT_EQ(local, "fdfe:dcba:9876::1");

    const Status probed = session.act("probe");
    ASSERT_TRUE(probed.ok()) << probed.error().describe();
    ASSERT_TRUE(session.proof());
    EXPECT_EQ(*session.proof(), (protocol::Proof{.tcp = true, .udp = true, .dns = true,
                                                 .ipv6 = true}));

    const Status committed = session.act("commit");
    ASSERT_TRUE(committed.ok()) << committed.error().describe();
    EXPECT_EQ(service.state(), SessionState::Connected);
    EXPECT_EQ(nftTables(), before.tables);
    Result<std::optional<Journal>> onDisk =
        loadJournal(world.layout.stateDir(), world.layout.corePath());
    // The outer result tells of a failed read, the inner optional of an absent journal; `&&` keeps
    // the optional from being looked at after a failure.
    ASSERT_TRUE(onDisk.ok() && onDisk->has_value());
    EXPECT_EQ((*onDisk)->phase, "Connected");
    // Without the guard, the tunnel carries everything; the relay still leaves physically.
    EXPECT_TRUE(connects("198.51.100.2", 8080, "", &local));
    EXPECT_EQ(local, "172.19.0.1");
    protocol::Request control = protocol::newRequest("control", "req-2", session.build().productId);
    control.http = protocol::ControlRequest{.body = "", .headers = std::nullopt, .maxBytes = 0,
                                            .method = "GET", .url = "https://panel.test/api"};
    // Sent through `handle` because the relayed HTTP answer is part of the whole reply.
    const protocol::Response relayed = service.handle(testing::testClient(), control);
    EXPECT_TRUE(relayed.ok) << relayed.error;
    ASSERT_TRUE(relayed.http);
    EXPECT_EQ(relayed.http->status, 200);
    EXPECT_EQ(relayed.http->body, "{\"data\":1}");

    const Status stopped = session.act("stop");
    ASSERT_TRUE(stopped.ok()) << stopped.error().describe();
    EXPECT_EQ(service.state(), SessionState::Disconnected);
    // Compared without any waiting: the undo has to be complete by the time `stop` returns.
    expectSame(machineState(world.layout), before);
    EXPECT_FALSE(std::filesystem::exists(journalPath(world.layout.stateDir())));
    EXPECT_FALSE(processRuns(corePid));
  });
}

// ---- Crash safety ------------------------------------------------------------------------------

// Where a session test host kills itself: after its Nth journal write, or once one step of its
// undo is done; neither: it runs until the test kills it.
struct Death {
  // Counted from 1, with 0 for no such death. If both members are set, `HostProcess` passes on
  // this one and ignores the undo step.
  int afterSave = 0;
  std::string_view afterUndoStep;
};

// A session test host process (session_host_main.cpp) with pipes to its standard input and output.
class HostProcess {
 public:
  // Uses `EXPECT` throughout because the `ASSERT` macros return from the function, which a
  // constructor does not allow.
  explicit HostProcess(const SystemLayout& layout, Death death = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's ends. With a copy of the write
    // end of its own input it would not see end of file when the parent closes that pipe.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {KN_SESSION_TEST_HOST, layout.dir};
    if (death.afterSave > 0) {
      args.push_back("--die-after-save");
      args.push_back(std::to_string(death.afterSave));
    } else if (!death.afterUndoStep.empty()) {
      args.push_back("--die-after-undo-step");
      args.push_back(std::string(death.afterUndoStep));
    }
    // `argv` points into the strings of `args`, so `args` must be complete before this loop and
    // stay untouched until the spawn.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KN_SESSION_TEST_HOST, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept the write end of the output, `fgets` would
    // go on waiting after the child's death instead of returning null.
    close(in[0]);
    close(out[1]);
    input_.reset(in[1]);
    // The stream takes over the descriptor, so `fclose` is what closes it.
    output_ = fdopen(out[0], "r");
  }
  ~HostProcess() {
    input_.reset();
    if (output_ != nullptr) fclose(output_);
    // The check matters beyond saving a call: `kill` with a pid of -1 signals every process the
    // caller may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one line and gives the answer ("" when the process ended first).
  std::string send(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as a failure, since the host would have only part of the line.
    if (::write(input_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return "";
    }
    // `fgets` blocks until the host answers or its end of the pipe closes, which is how a host
    // that dies in the middle of an action turns into "".
    char buf[256];
    if (fgets(buf, sizeof buf, output_) == nullptr) return "";
    std::string answer(buf);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  // Kills the process (SIGKILL) unless it is already gone; the signal that ended it.
  int killAndWait() {
    ::kill(pid_, SIGKILL);
    // A host that has already died stays a zombie until `waitpid`, so its pid cannot have been
    // reused and the extra signal does nothing. The status still tells how it first ended; a
    // normal exit gives 0, which the tests can tell from SIGKILL.
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells the destructor that nothing is left to kill or reap.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd input_;
  FILE* output_ = nullptr;
};

// An absent and an unreadable journal both give an empty optional, but the unreadable one also
// fails the test.
std::optional<Journal> journalOnDisk(const SystemLayout& layout) {
  Result<std::optional<Journal>> onDisk = loadJournal(layout.stateDir(), layout.corePath());
  EXPECT_TRUE(onDisk.ok());
  return onDisk.ok() ? *onDisk : std::nullopt;
}

// All kill points share one installation and one `before` snapshot, so each pass has to bring the
// machine fully back before the next begins.
TEST(SessionOnTheSystem, HelperKilledAtAnyStepIsRecoveredByTheNextOne) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    SessionNetwork world;
    const MachineState before = machineState(world.layout);
    constexpr std::array<const char*, 5> kRoad = {"prepare", "protect", "start", "probe",
                                                  "commit"};
    // Where in the undo a helper dies: nowhere, in the undo of its "stop", or in the undo that
    // the next helper runs at its start to recover from the first one.
    enum class Undo { None, OfStop, OfRecovery };
    struct KillPoint {
      const char* name;
      std::size_t steps;     // the actions sent
      int dieAfterSave;      // the journal write after which the helper dies; 0: killed after
                             // the last action answered
      Undo undo = Undo::None;
      std::string_view undoStep = {};  // the undo step after which that undo's helper dies
    };
    // The write numbers follow the road: `prepare` makes write 1, `protect` write 2, `start`
    // writes 3 and 4, `commit` write 5, and `probe` none. A new journal write in an action shifts
    // the numbers of the later points.
    constexpr KillPoint kKillPoints[] = {
        {"after prepare", 1, 0},
        {"Connecting written, the guard not yet up", 2, 2},
        {"after protect (the guard up)", 2, 0},
        {"the core's pid written, the tunnel not yet there", 3, 3},
        {"routes and DNS written, not yet moved", 3, 4},
        {"after start (routes, DNS and the core)", 3, 0},
        {"after probe", 4, 0},
        {"Connected written, not yet published", 5, 5},
        {"after commit", 5, 0},
        {"stop while connecting: the core ended", 3, 0, Undo::OfStop, testing::kUndoCoreStopped},
        {"stop while connecting: routes, DNS and guard undone", 3, 0, Undo::OfStop,
         testing::kUndoNetworkRecovered},
        {"stop while connecting: the journal removed", 3, 0, Undo::OfStop,
         testing::kUndoJournalRemoved},
        {"stop when connected: the core ended", 5, 0, Undo::OfStop, testing::kUndoCoreStopped},
        {"stop when connected: routes and DNS undone", 5, 0, Undo::OfStop,
         testing::kUndoNetworkRecovered},
        {"recovering a killed helper: its core ended", 3, 0, Undo::OfRecovery,
         testing::kUndoCoreStopped},
        {"recovering a killed helper: routes, DNS and guard undone", 3, 0, Undo::OfRecovery,
         testing::kUndoNetworkRecovered},
    };
    for (const KillPoint& point : kKillPoints) {
      SCOPED_TRACE(point.name);
      // Declared outside the helper's block because the core's pid in it is needed after that
      // process is gone.
      std::optional<Journal> left;
      {
        // A death during recovery is not passed here: it belongs to the second host, which runs
        // that undo.
        HostProcess helper(world.layout, {.afterSave = point.dieAfterSave,
                                          .afterUndoStep = point.undo == Undo::OfStop
                                                               ? point.undoStep
                                                               : std::string_view()});
        for (std::size_t i = 0; i < point.steps; ++i) {
          // With 3 steps and a death after write 3, "prepare" and "protect" answer "ok" and
          // "start" answers nothing, because the host dies inside it.
          const bool dies = point.dieAfterSave != 0 && i + 1 == point.steps;
          EXPECT_EQ(helper.send(kRoad[i]), dies ? "" : "ok") << kRoad[i];
        }
        // Read before "stop", whose undo may get as far as removing the file.
        left = journalOnDisk(world.layout);
        ASSERT_TRUE(left);
        if (point.undo == Undo::OfStop) {
          EXPECT_EQ(helper.send("stop"), "");
        }
        EXPECT_EQ(helper.killAndWait(), SIGKILL);
        // With no undo begun the file must still be there, so it is read again now that the
        // process is certainly dead.
        if (point.undo == Undo::None) {
          left = journalOnDisk(world.layout);
          ASSERT_TRUE(left);
        }
      }
      if (point.undo == Undo::OfRecovery) {
        HostProcess recovering(world.layout, {.afterUndoStep = point.undoStep});
        EXPECT_EQ(recovering.send("recover"), "");
        EXPECT_EQ(recovering.killAndWait(), SIGKILL);
      }
      // Where the routes had moved, the dead helper's rules are still there.
      if (point.undo == Undo::None &&
          ((point.dieAfterSave == 0 && point.steps >= 3) || point.dieAfterSave == 5)) {
        // Writes 3 and 4 are left out of the condition because `start` makes both before it moves
        // the routes.
        EXPECT_NE(kestrove::testing::routes(), before.routes);
      }
      // Until the undo removed it, the journal names what the next helper has to undo.
      EXPECT_EQ(std::filesystem::exists(journalPath(world.layout.stateDir())),
                point.undoStep != testing::kUndoJournalRemoved);

      // A host with no death set, in the role of the next helper to start.
      HostProcess next(world.layout);
      EXPECT_EQ(next.send("recover"), "ok");
      expectSame(machineState(world.layout), before);
      EXPECT_FALSE(std::filesystem::exists(journalPath(world.layout.stateDir())));
      EXPECT_FALSE(processRuns(static_cast<pid_t>(left->corePid)));
      // The machine is usable again: a new session can be prepared and ended.
      EXPECT_EQ(next.send("prepare"), "ok");
      // Leaves the machine clean for the next kill point.
      EXPECT_EQ(next.send("stop"), "ok");
    }
  });
}

// ---- The host on its own ----------------------------------------------------------------------

class SystemHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in `SetUp` also keeps the test body from running, so no test meets a null `host_`.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the installation";
    layout_.dir = scratch_.file("install");
    ASSERT_TRUE(testing::installForTests(layout_, KN_STANDIN_XRAY).ok());
    // The build is read from the installed file, so the host and the installation record agree
    // until a case changes the record.
    Build build;
    ASSERT_TRUE(readJSON(layout_.buildFile(), build).ok());
    host_ = std::make_unique<SystemSessionHost>(
        SystemSessionHost::Options{.stateDir = layout_.stateDir(),
                                   .helperDir = layout_.helperDir(),
                                   .build = build,
                                   .isProtected = testing::layoutProtection(layout_)},
        clock_);
  }

  desktop::ScratchDir scratch_;
  SystemLayout layout_;
  // Declared before `host_`, so it is destroyed after the host that was given it.
  SystemClock clock_;
  std::unique_ptr<SystemSessionHost> host_;
};

// Each case spoils one thing in a fresh installation. Changed contents or a record that does not
// match give COMPONENTS_UNAVAILABLE; write access for others or the group gives
// PERMISSION_REQUIRED.
TEST_F(SystemHostTest, InstalledCoreIsTheRecordedOneOnlyWhileItIsIntactAndProtected) {
  namespace fs = std::filesystem;
  const std::string record = layout_.stateDir() + "/" + std::string(kInstallationFile);
  struct Case {
    const char* name;
    std::function<void(const SystemLayout&)> spoil;
    std::optional<ErrorCode> code;
  };
  const Case kCases[] = {
      {"as installed", [](const SystemLayout&) {}, std::nullopt},
      {"core changed",
       [](const SystemLayout& l) { std::ofstream(l.corePath(), std::ios::app) << "x"; },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"core writable by its group",
       [](const SystemLayout& l) { fs::permissions(l.corePath(), fs::perms::group_write, fs::perm_options::add); },
       ErrorCode::PERMISSION_REQUIRED},
      {"record writable by others",
       [record](const SystemLayout&) { fs::permissions(record, fs::perms::others_write, fs::perm_options::add); },
       ErrorCode::PERMISSION_REQUIRED},
      {"helper directory writable by others",
       [](const SystemLayout& l) { fs::permissions(l.helperDir(), fs::perms::others_write, fs::perm_options::add); },
       ErrorCode::PERMISSION_REQUIRED},
      {"record names another core",
       [record](const SystemLayout& l) {
         // The record is read, changed in one member and written back, so the refusal can come
         // only from that member.
         Installation i;
         ASSERT_TRUE(readJSON(record, i).ok());
         i.corePath = l.helperDir() + "/other";
         ASSERT_TRUE(atomicJSON(record, i).ok());
       },
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"record of another build",
       [record](const SystemLayout&) {
         Installation i;
         ASSERT_TRUE(readJSON(record, i).ok());
         i.buildId = std::string(64, '0');
         ASSERT_TRUE(atomicJSON(record, i).ok());
       },
       ErrorCode::COMPONENTS_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Installing again is what takes back the damage of the case before.
    ASSERT_TRUE(testing::installForTests(layout_, KN_STANDIN_XRAY).ok());
    c.spoil(layout_);
    const Result<std::string> core = host_->installedCore();
    // `failureCode` gives no value on success, so one comparison covers both the intact case and
    // the refusals.
    EXPECT_EQ(failureCode(core), c.code) << (core.ok() ? "" : core.error().describe());
    if (core.ok()) {
      EXPECT_EQ(*core, layout_.corePath());
    }
  }
}

TEST_F(SystemHostTest, CoreIsTestedStartedAndEnded) {
  const std::string core = layout_.corePath();
  const std::string socks =
      R"({"inbounds":[{"listen":"127.0.0.1","port":47391,"protocol":"socks","settings":)"
      R"({"accounts":[{"pass":"0123456789abcdef","user":"u"}],"auth":"password","udp":false},)"
      R"("tag":"in"}],"outbounds":[{"protocol":"freedom","tag":"direct"}]})";
  EXPECT_TRUE(host_->testCore(Context(), core, socks).ok());
  // Two kinds of refusal: well-formed JSON the core does not accept, and text that is not JSON at
  // all.
  EXPECT_FALSE(host_->testCore(Context(), core, R"({"inbounds":[{"protocol":"nonsense"}]})").ok());
  EXPECT_FALSE(host_->testCore(Context(), core, "not json").ok());

  Result<std::unique_ptr<SessionCore>> started = host_->startCore(core, socks);
  ASSERT_TRUE(started.ok()) << started.error().describe();
  // The reference points into `started`, which owns the core and must outlive its use.
  SessionCore& running = **started;
  EXPECT_GT(running.pid(), 0);
  EXPECT_FALSE(running.exited());
  EXPECT_NE(host_->processBirth(running.pid()), "");
  EXPECT_TRUE(host_->attachCore(running.pid()).ok());
  // A wait that runs out of time leaves the core running.
  CancelSource brief(Context::background(), clock_, milliseconds(50));
  EXPECT_EQ(failureCode(running.wait(brief.context())), ErrorCode::CANCELLED);
  EXPECT_FALSE(running.exited());
  // `wait` comes between `kill` and `exited`, so the question is asked only once the end has been
  // seen.
  running.kill();
  EXPECT_TRUE(running.wait(Context()).ok());
  EXPECT_TRUE(running.exited());
}

// The core's test starts in the core's own directory, and nothing it prints is read.
TEST_F(SystemHostTest, CoreTestRunsInTheCoresDirectoryWithoutReadingItsOutput) {
  namespace fs = std::filesystem;
  // The space in the name makes the test fail if the path is ever split into words.
  const std::string dir = scratch_.file("core dir");
  fs::create_directories(dir);
  const std::string core = dir + "/xray";
  struct Case {
    const char* name;
    std::string body;
  };
  // `pwd -P` prints the path with links resolved, hence the canonical path to compare with. Three
  // megabytes are far more than a pipe holds, so a core whose output went into an unread pipe
  // would block and not finish.
  const Case kCases[] = {
      {"checks its directory", "[ \"$(pwd -P)\" = '" + fs::canonical(dir).string() + "' ] || exit 3"},
      {"prints three megabytes on each stream",
       "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The script drains its input first, so a writer is not cut off. The stream must be closed
    // before the run, since Linux refuses to execute a file that is open for writing; the
    // temporary sees to that.
    std::ofstream(core, std::ios::trunc) << "#!/bin/sh\ncat >/dev/null\n" << c.body << "\nexit 0\n";
    fs::permissions(core, fs::perms::owner_all);
    const Status tested = host_->testCore(Context(), core, "{}");
    EXPECT_TRUE(tested.ok()) << tested.error().describe();
  }
}

TEST_F(SystemHostTest, TunnelLookupAndJournalFile) {
  // Each fallback is the opposite of the expected answer, so a lookup that fails cannot pass as a
  // correct one.
  EXPECT_EQ(host_->tunnelExists(Context(), "lo").valueOr(false), true);
  EXPECT_EQ(host_->tunnelExists(Context(), "ProxyTunX9").valueOr(true), false);
  // A name that could lead out of a directory is refused as input, not reported as an absent
  // device.
  EXPECT_EQ(failureCode(host_->tunnelExists(Context(), "../x")), ErrorCode::INVALID_INPUT);
  // A device counts once it is up: it appears before its core brings it up, and no route can lead
  // through it before.
  inPrivateNetwork([&] {
    if (!kestrove::testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";
    kestrove::testing::ipOk({"tuntap", "add", "dev", "kn_tun_test", "mode", "tun"});
    EXPECT_EQ(host_->tunnelExists(Context(), "kn_tun_test").valueOr(true), false);
    kestrove::testing::ipOk({"link", "set", "kn_tun_test", "up"});
    EXPECT_EQ(host_->tunnelExists(Context(), "kn_tun_test").valueOr(false), true);
  });

  Journal j;
  j.id = std::string(48, 'e');
  j.productId = "kestrove-network";
  j.phase = "Preparing";
  j.tun = std::string(kTunName);
  j.corePath = layout_.corePath();
  ASSERT_TRUE(host_->saveJournal(j).ok());
  Result<std::optional<Journal>> loaded = loadJournal(layout_.stateDir(), layout_.corePath());
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->id, j.id);
  EXPECT_TRUE(host_->removeJournal().ok());
  // Removing a journal that is already gone succeeds, so an undo can be repeated after it got this
  // far.
  EXPECT_TRUE(host_->removeJournal().ok());
  loaded = loadJournal(layout_.stateDir(), layout_.corePath());
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

}  // namespace
}  // namespace kestrove::helper
