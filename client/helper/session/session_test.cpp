/*
 * Drives a `SessionService` along the road from "prepare" to "commit" over a simulated machine and
 * checks the published state, the journal and the machine against each other. The fixture's `act`
 * sends one action, keeps the ticket that "prepare" hands out for later requests and records the
 * last proof. Faults set on the world make chosen calls fail; time moves when a test advances the
 * clock, after which `superviseOnce` or `watchNetworkOnce` acts as one watchdog tick. Undos
 * ordered by a tick run on their own tasks, so tests call `waitForUndos` before judging the
 * result. The last service test with a real core swaps in the real clock and launcher.
 */
#include "client/helper/session/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/child_process.h"
#include "client/base/random.h"
#include "client/base/testing/no_kill_rights.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/error_codes.h"
#include "client/helper/network/session_config.h"
#include "client/helper/session/testing/fake_world.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper {
namespace {

using protocol::SessionState;
using testing::FakeWorld;
using testing::Machine;

// What the candidate's node resolves to. The bypass test gives a control host the same address to
// show that it is listed once.
constexpr std::string_view kNodeAddress = "198.51.100.7";

// Starts from the defaults and lets `edit` set the members that matter, so a fault fits into one
// expression. The tests use 1 for a fault that strikes once and -1 for one that lasts until the
// faults are reset.
template <typename Edit>
FakeWorld::Faults faults(Edit edit) {
  FakeWorld::Faults f;
  edit(f);
  return f;
}

// Two peers that differ only in `PID` count as different callers: the refusal cases use another
// pid to ask as a stranger.
Peer clientPeer(std::int64_t pid = 4242) {
  return Peer{.PID = pid,
              .User = "1000",
              .Birth = "0:99",
              .Executable = "/opt/kestrove-network/kestrove-network",
              .Arguments = {"/opt/kestrove-network/kestrove-network", "--hidden"}};
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    world_.setAddress("reality.example.net", std::string(kNodeAddress));
    build_ = startBuild();
    // Without control hosts the bypass list depends on the candidate alone; the test of that list
    // sets its own hosts.
    build_.controlHosts = {};
    makeService();
  }

  // The service takes `build_`, `stager_` and `undoDecided_` at this moment, so a test that
  // changes one of them has to call this again before it has an effect. A journal passed in plays
  // the part of one left by an earlier helper.
  void makeService(std::optional<Journal> journal = std::nullopt) {
    // The old service goes first. Assigning the new one alone would construct it while the old one
    // still worked on the same world.
    service_.reset();
    service_ = std::make_unique<SessionService>(
        SessionOptions{
            .build = build_, .ready = true, .stageUpdate = stager_, .undoDecided = undoDecided_},
        std::move(journal), world_, world_, world_, clock_, random_);
  }

  protocol::Request request(std::string_view action) {
    protocol::Request r = protocol::newRequest(action, "req-1", build_.productId);
    // Before "prepare" there is no ticket to send, and the member stays unset.
    if (!ticket_.empty()) r.ticket = ticket_;
    return r;
  }

  // Sends one action as `caller` and keeps what later requests need. The tests that look at the
  // whole reply call `handle` instead and bypass this bookkeeping.
  Status act(std::string_view action, const Peer& caller = clientPeer()) {
    ActionOutput out;
    protocol::Request r = request(action);
    if (action == "prepare") r.candidate = candidate_;
    // One hour ahead. An unset value reads as 0, which would end the session at the next tick.
    if (action == "heartbeat") r.authorizedUntil = clock_.wallMs() + 3'600'000;
    Status s = service_->perform(caller, r, out);
    // An answer without a ticket leaves the old one in place, so tests that start a session anew
    // without stopping the last clear `ticket_` themselves.
    if (!out.ticket.empty()) ticket_ = out.ticket;
    // Overwritten by every action, so after a failed probe no earlier proof is left here.
    lastProof_ = out.proof;
    return s;
  }

  // Runs the main road up to and including `steps` actions of it.
  void runRoad(std::size_t steps) {
    // With 0 steps nothing is sent; 5 steps lead to "Connected". A failed step ends this helper
    // but not the test that called it.
    constexpr std::array<std::string_view, 5> kRoad = {"prepare", "protect", "start", "probe",
                                                       "commit"};
    for (std::size_t i = 0; i < steps; ++i) {
      SCOPED_TRACE(kRoad[i]);
      ASSERT_TRUE(act(kRoad[i]).ok());
    }
  }

  // The next tick orders an undo, which leaves the machine clean.
  void expectWatchdogUndoes() {
    // A tick returns true when it has ordered an undo. The undo runs on another task, so state and
    // machine are looked at only after the wait.
    EXPECT_TRUE(service_->superviseOnce());
    service_->waitForUndos();
    EXPECT_EQ(service_->state(), SessionState::Disconnected);
    EXPECT_TRUE(world_.machine().clean());
  }

  FakeClock clock_;
  OsRandom random_;
  FakeWorld world_;
  Build build_;
  // Its initialiser reads `clock_`, which must therefore stay declared above it.
  protocol::Candidate candidate_ = protocol::testing::sampleCandidate(clock_.wallMs());
  std::string ticket_;
  std::optional<protocol::Proof> lastProof_;
  // Empty unless a test sets it, which stands for a helper that cannot stage updates.
  UpdateStager stager_;
  std::function<void()> undoDecided_;
  // Declared last so that it is destroyed first, while the world, clock and random source it was
  // given still exist.
  std::unique_ptr<SessionService> service_;
};

TEST_F(SessionTest, MainRoadChangesTheMachineStepByStepAndStopPutsItBack) {
  ASSERT_TRUE(act("prepare").ok());
  EXPECT_EQ(ticket_.size(), 48u);
  EXPECT_EQ(service_->state(), SessionState::Preparing);
  // A snapshot, not a view: it has to be taken again after each action.
  Machine m = world_.machine();
  ASSERT_TRUE(m.disk);
  EXPECT_EQ(m.disk->phase, "Preparing");
  EXPECT_EQ(m.disk->nodeAddress, kNodeAddress);
  EXPECT_TRUE(m.guards.empty());

  ASSERT_TRUE(act("protect").ok());
  EXPECT_EQ(service_->state(), SessionState::Connecting);
  m = world_.machine();
  EXPECT_EQ(m.guards.count(m.disk->id), 1u);
  EXPECT_TRUE(m.disk->protection);
  EXPECT_EQ(m.disk->phase, "Connecting");
  // The test clock stands still during an action, so the 15 s can be compared exactly. The
  // watchdog acts 3 s before this deadline, which gives the 12 s checked further down.
  EXPECT_EQ(m.disk->deadline, clock_.wallMs() + 15'000);

  ASSERT_TRUE(act("start").ok());
  m = world_.machine();
  EXPECT_TRUE(m.coreRunning && m.routes && m.dns);
  EXPECT_GT(m.disk->corePid, 0);
  // A pid can be reused after a process ends; together with the birth it names one process.
  EXPECT_EQ(m.disk->coreBirth, "0:1234");
  EXPECT_TRUE(m.disk->routes && m.disk->dns);

  ASSERT_TRUE(act("probe").ok());
  ASSERT_TRUE(lastProof_);
  EXPECT_TRUE(lastProof_->proven());

  ASSERT_TRUE(act("commit").ok());
  EXPECT_EQ(service_->state(), SessionState::Connected);
  m = world_.machine();
  EXPECT_TRUE(m.guards.empty());
  EXPECT_EQ(m.disk->phase, "Connected");
  EXPECT_FALSE(m.disk->protection);
  // Here 0 means no deadline, not one long past: a connected session with fresh heartbeats is left
  // alone by the watchdog.
  EXPECT_EQ(m.disk->deadline, 0);
  EXPECT_EQ(service_->journal()->phase, "Connected");

  ASSERT_TRUE(act("stop").ok());
  EXPECT_EQ(service_->state(), SessionState::Disconnected);
  EXPECT_TRUE(world_.machine().clean());
  EXPECT_FALSE(service_->journal());
}

// Every change of the network happens with a journal on disk that already names it, and the
// published state never runs ahead of the journal.
TEST_F(SessionTest, JournalIsWrittenBeforeEachChangeAndBeforeTheState) {
  // The callback runs inside the save, so it catches the state that callers see while "Connected"
  // is being written.
  std::vector<SessionState> stateAtConnectedSave;
  world_.onSave([&](const Journal& j) {
    if (j.phase == "Connected") stateAtConnectedSave.push_back(service_->state());
  });
  runRoad(5);
  // Each entry pairs a change with the journal that was on disk when it happened. The size is
  // asserted first because the entries are then read by index.
  const auto changes = world_.changes();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].first, "protect");
  ASSERT_TRUE(changes[0].second);
  EXPECT_TRUE(changes[0].second->protection);
  EXPECT_EQ(changes[1].first, "takeover");
  EXPECT_TRUE(changes[1].second->routes && changes[1].second->dns);
  // The form the DNS moves in, so that an undo by another helper undoes that form.
  EXPECT_EQ(changes[1].second->dnsForm, "resolved");
  // The pid is on disk before the routes move, so a helper that dies during the takeover leaves
  // the core's name behind for the next one.
  EXPECT_GT(changes[1].second->corePid, 0);
  EXPECT_EQ(changes[2].first, "unprotect");
  ASSERT_EQ(stateAtConnectedSave.size(), 1u);
  // Still "Connecting" during the write: had the state been published first, a crash in between
  // would leave a journal that lags behind what the client was told.
  EXPECT_EQ(stateAtConnectedSave[0], SessionState::Connecting);
}

// A helper that dies after any step of the road leaves a journal from which a new helper undoes
// everything: routes, DNS, guard, the orphaned core, and the journal itself.
TEST_F(SessionTest, NewHelperRecoversFromTheJournalAfterACrashAtAnyStep) {
  for (std::size_t steps = 1; steps <= 5; ++steps) {
    SCOPED_TRACE(steps);
    ticket_.clear();
    runRoad(steps);
    // The crash: the process and its memory are gone; the machine and the file stay.
    const Machine left = world_.machine();
    ASSERT_TRUE(left.disk);
    // A separate world with a copy of the machine, so nothing the abandoned service still does can
    // change what the new helper finds.
    FakeWorld after;
    after.setMachine(left);
    SessionService fresh(SessionOptions{.build = build_}, left.disk, after, after, after, clock_,
                         random_);
    EXPECT_EQ(failureCode(fresh.cleanup()), std::nullopt);
    EXPECT_TRUE(after.machine().clean());
    // The core starts in step 3. A crash after step 1 or 2 leaves no orphan; after 3, 4 or 5 there
    // is exactly one to end.
    EXPECT_EQ(after.orphanEnds(), steps >= 3 ? 1 : 0);
    EXPECT_EQ(fresh.state(), SessionState::Disconnected);
    // Forget the abandoned service's session without undoing it through the old world.
    world_.setMachine(Machine{});
    makeService();
  }
}

TEST_F(SessionTest, FailedGuardEndsTheAttemptAndTheCoreNeverStarts) {
  runRoad(1);
  world_.setFaults(faults([](FakeWorld::Faults& f) { f.protect = 1; }));
  EXPECT_EQ(failureCode(act("protect")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  // The undo of the failed guard runs on its own task; without the wait the next action could
  // still meet the old session.
  service_->waitForUndos();
  // NETWORK_CONFLICT shows that the session is gone. With a session still there, a "start" that
  // came too early would answer INVALID_INPUT.
  EXPECT_EQ(failureCode(act("start")), ErrorCode::NETWORK_CONFLICT);
  EXPECT_EQ(world_.coreStarts(), 0);
  EXPECT_TRUE(world_.machine().clean());
  EXPECT_EQ(service_->state(), SessionState::Disconnected);
}

// Fails the journal write of one action at a time. An action whose write fails must stop before
// the change that the journal was to name, and must not publish a new state.
TEST_F(SessionTest, JournalWriteFailuresLeaveTheMachineAndTheStateAsTheyWere) {
  struct Case {
    const char* name;
    std::size_t before;        // road steps that succeed first
    const char* action;        // the step whose journal write fails
    const char* phase;         // the phase of the write that fails
    ErrorCode code;
    SessionState state;        // state afterwards
  };
  constexpr std::array<Case, 4> kCases = {{
      {"prepare", 0, "prepare", "Preparing", ErrorCode::STORAGE_FAILED, SessionState::Disconnected},
      {"protect", 1, "protect", "Connecting", ErrorCode::STORAGE_FAILED, SessionState::Preparing},
      {"start", 2, "start", "Connecting", ErrorCode::STORAGE_FAILED, SessionState::Connecting},
      {"commit", 4, "commit", "Connected", ErrorCode::COMPONENTS_UNAVAILABLE,
       SessionState::Connecting},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setMachine(Machine{});
    ticket_.clear();
    makeService();
    runRoad(c.before);
    const Machine before = world_.machine();
    // Set only after the earlier steps have run, so their writes succeed. The phase narrows the
    // fault further to the write under test.
    world_.setFaults(faults([&](FakeWorld::Faults& f) {
      f.saveJournal = 1;
      f.saveJournalPhase = c.phase;
    }));
    ActionOutput out;
    protocol::Request r = request(c.action);
    if (std::string_view(c.action) == "prepare") r.candidate = candidate_;
    // Sent through `handle` because the case is about the code's name as the client reads it in
    // the reply.
    const protocol::Response reply = service_->handle(clientPeer(), r);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, codeName(c.code));
    EXPECT_EQ(service_->state(), c.state);
    const Machine after = world_.machine();
    // What is on disk still names everything that is changed.
    EXPECT_EQ(after.disk.has_value(), before.disk.has_value());
    // The guard is raised after the journal names it, so a failed write means no guard at all.
    if (std::string_view(c.action) == "protect") {
      EXPECT_TRUE(after.guards.empty());
    }
    // The core has to be launched before its pid can be written. When that write fails it must be
    // ended again, or it would run with no journal naming it.
    if (std::string_view(c.action) == "start") {
      EXPECT_FALSE(after.coreRunning);
      EXPECT_FALSE(after.routes);
    }
    // After the failed "prepare" there is no session, and "stop" still succeeds; in the other
    // cases it undoes what the earlier steps made.
    ASSERT_TRUE(act("stop").ok());
    EXPECT_TRUE(world_.machine().clean());
  }
}

// The final undo closes the service for good: later actions are refused, so none of them can
// change a machine that has just been put back.
TEST_F(SessionTest, NothingRunsOnceTheFinalUndoHasBegun) {
  runRoad(2);
  EXPECT_TRUE(service_->finalCleanup().ok());
  EXPECT_TRUE(world_.machine().clean());
  // Cleared so that the refusals cannot be blamed on an old ticket.
  ticket_.clear();
  for (std::string_view action : {"prepare", "stop", "heartbeat", "control", "stage-update"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(failureCode(act(action)), ErrorCode::CANCELLED);
  }
  // "status" changes nothing and is still answered.
  EXPECT_TRUE(act("status").ok());
  // The refused "prepare" left no journal behind.
  EXPECT_FALSE(world_.machine().disk);
  EXPECT_FALSE(service_->superviseOnce());
}

TEST_F(SessionTest, RefusalsCarryTheirCodesAndChangeNothing) {
  struct Case {
    const char* name;
    std::size_t before;
    const char* action;
    bool stranger;       // asked by another process
    bool wrongTicket;
    ErrorCode code;
  };
  // The last four cases fix the order of the checks. An unknown action gives INVALID_INPUT to the
  // owner but NETWORK_CONFLICT to a stranger, with a wrong ticket or without a session, so
  // ownership is settled before the action's name is looked at.
  constexpr std::array<Case, 12> kCases = {{
      {"second prepare", 1, "prepare", false, false, ErrorCode::NETWORK_CONFLICT},
      {"prepare by another client", 1, "prepare", true, false, ErrorCode::NETWORK_CONFLICT},
      {"second protect", 2, "protect", false, false, ErrorCode::INVALID_INPUT},
      {"start before protect", 1, "start", false, false, ErrorCode::INVALID_INPUT},
      {"second start", 3, "start", false, false, ErrorCode::INVALID_INPUT},
      {"commit without probe", 3, "commit", false, false, ErrorCode::CONNECT_TIMEOUT},
      {"stop by another client", 2, "stop", true, false, ErrorCode::NETWORK_CONFLICT},
      {"protect with a wrong ticket", 1, "protect", false, true, ErrorCode::NETWORK_CONFLICT},
      {"unknown action by the owner", 1, "reboot", false, false, ErrorCode::INVALID_INPUT},
      {"unknown action by another client", 1, "reboot", true, false,
       ErrorCode::NETWORK_CONFLICT},
      {"unknown action with a wrong ticket", 1, "reboot", false, true,
       ErrorCode::NETWORK_CONFLICT},
      {"unknown action without a session", 0, "reboot", false, false,
       ErrorCode::NETWORK_CONFLICT},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setMachine(Machine{});
    ticket_.clear();
    makeService();
    runRoad(c.before);
    const Machine before = world_.machine();
    const SessionState state = service_->state();
    const std::string ticket = ticket_;
    // It has the length of a real ticket, so it is refused for its value and not for its form.
    if (c.wrongTicket) ticket_ = std::string(48, 'f');
    EXPECT_EQ(failureCode(act(c.action, c.stranger ? clientPeer(777) : clientPeer())), c.code);
    ticket_ = ticket;
    EXPECT_EQ(service_->state(), state);
    const Machine after = world_.machine();
    // Guard, core and journal are compared with the snapshot from before, since a refusal must
    // leave the session of the rightful owner running.
    EXPECT_EQ(after.guards, before.guards);
    EXPECT_EQ(after.coreRunning, before.coreRunning);
    EXPECT_EQ(after.disk.has_value(), before.disk.has_value());
  }
}

TEST_F(SessionTest, CommitNeedsTheLatestProofToHaveTCPAndDNS) {
  // The passing proof lacks UDP and IPv6, and the failing ones have both, so neither can make up
  // for a missing TCP or DNS.
  constexpr protocol::Proof kPasses{.tcp = true, .udp = false, .dns = true, .ipv6 = false};
  constexpr protocol::Proof kNoDNS{.tcp = true, .udp = true, .dns = false, .ipv6 = true};
  constexpr protocol::Proof kNoTCP{.tcp = false, .udp = true, .dns = true, .ipv6 = true};
  struct Case {
    std::string_view name;
    std::array<std::optional<protocol::Proof>, 2> probes;  // in order; none: no probe
    std::optional<ErrorCode> commit;  // none: it succeeds
  };
  constexpr std::array<Case, 6> kCases = {{
      {"no probe", {}, ErrorCode::CONNECT_TIMEOUT},
      {"dns false", {kNoDNS, std::nullopt}, ErrorCode::CONNECT_TIMEOUT},
      {"tcp false", {kNoTCP, std::nullopt}, ErrorCode::CONNECT_TIMEOUT},
      {"passed, then dns false", {kPasses, kNoDNS}, ErrorCode::CONNECT_TIMEOUT},
      {"passed, then tcp false", {kPasses, kNoTCP}, ErrorCode::CONNECT_TIMEOUT},
      {"dns false, then passed", {kNoDNS, kPasses}, std::nullopt},
  }};
  // The machine is not reset between cases here: the "stop" at the end of each one has to leave it
  // clean for the next.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    runRoad(3);
    for (const std::optional<protocol::Proof>& proof : c.probes) {
      if (!proof) continue;
      world_.setProof(*proof);
      const Status probed = act("probe");
      if (proof->proven()) {
        EXPECT_TRUE(probed.ok());
        EXPECT_EQ(lastProof_, proof);
      } else {
        // The reply to a failed proof carries only the error.
        EXPECT_EQ(failureCode(probed), ErrorCode::CONNECT_TIMEOUT);
        EXPECT_FALSE(lastProof_);
      }
    }
    // For "passed, then dns false" the commit is refused: the latest probe replaces the earlier
    // pass instead of adding to it.
    EXPECT_EQ(failureCode(act("commit")), c.commit);
    EXPECT_EQ(service_->state(), c.commit ? SessionState::Connecting : SessionState::Connected);
    // A refused commit leaves the guard up.
    EXPECT_EQ(world_.machine().guards.empty(), !c.commit);
    ASSERT_TRUE(act("stop").ok());
    ASSERT_TRUE(world_.machine().clean());
  }
}

// ---- Two callers -------------------------------------------------------------------------------

// Every undo that is decided before its turn comes (it waits for the operations lock, which a
// running action holds) is held at that seam while the session it was decided on ends and a
// process of another user prepares a new one; once let go, it must leave that session alone.
// "stop" and "recover" need no session or the caller's own: against the other user's new
// session they are "NETWORK_CONFLICT".
TEST_F(SessionTest, AnUndoDecidedBeforeItsTurnNeverEndsAnotherCallersNewSession) {
  // Differs from the first caller in pid, user and birth, so no part of the identity can match by
  // chance.
  Peer other = clientPeer(5151);
  other.User = "1001";
  other.Birth = "0:777";
  using Step = std::function<void()>;
  struct Row {
    const char* name;
    std::size_t road;   // steps of the first caller's session before the undo is decided
    Step before;        // more of the first caller's doing, before the seam holds undos
    const char* asked;  // the first caller's action that decides the undo, or null
    Step decide;        // else what decides it (the undo then runs on a task of its own)
    Step end;           // how the first caller's session ends while the undo is held
    std::optional<ErrorCode> answer;  // of the asked action
  };
  const Step stopped = [this] { ASSERT_TRUE(act("stop").ok()); };
  // Four seconds exceed the three that a session may go without a heartbeat, so this tick orders
  // an undo.
  const Step heartbeatsStop = [this] {
    clock_.advance(seconds(4));
    ASSERT_TRUE(service_->superviseOnce());
  };
  const Row rows[] = {
      {"a stop without a session", 0, nullptr, "stop", nullptr, nullptr,
       ErrorCode::NETWORK_CONFLICT},
      {"a recover without a session", 0, nullptr, "recover", nullptr, nullptr,
       ErrorCode::NETWORK_CONFLICT},
      {"a stop of the caller's session, which the watchdog ends first", 1, nullptr, "stop",
       nullptr,
       [&] {
         // The caller's "stop" is held at the gate while the watchdog's undo must get past it and
         // finish. Without the wait, the other user's "prepare" could meet the old session.
         heartbeatsStop();
         service_->waitForUndos();
       },
       ErrorCode::NETWORK_CONFLICT},
      {"the watchdog's undo after the heartbeats stopped", 5, nullptr, nullptr, heartbeatsStop,
       stopped, std::nullopt},
      {"the watchdog's undo of a core that exited", 5, nullptr, nullptr,
       [this] {
         world_.endCore();
         ASSERT_TRUE(service_->superviseOnce());
       },
       stopped, std::nullopt},
      {"the network watchdog's undo", 5, nullptr, nullptr,
       [this] { ASSERT_TRUE(service_->endConnected()); }, stopped, std::nullopt},
      {"the undo of a guard that failed", 1, nullptr, nullptr,
       [this] {
         // Set inside the step, after the gate is armed, so the undo that the failure orders is
         // the one that is held.
         world_.setFaults(faults([](FakeWorld::Faults& f) { f.protect = 1; }));
         ASSERT_EQ(failureCode(act("protect")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
       },
       stopped, std::nullopt},
      {"the watchdog's retry of a failed undo", 5,
       [this] {
         // The fault strikes once: the first undo fails, and one second later the retry is due,
         // which the next tick then orders.
         world_.setFaults(faults([](FakeWorld::Faults& f) { f.recover = 1; }));
         ASSERT_EQ(failureCode(act("stop")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
         clock_.advance(seconds(1));
       },
       nullptr, [this] { ASSERT_TRUE(service_->superviseOnce()); }, stopped, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::UndoGate gate;
    // The seam has to be in place before `makeService`, which hands it to the service.
    undoDecided_ = gate.seam();
    world_.setMachine(Machine{});
    ticket_.clear();
    makeService();
    runRoad(row.road);
    if (row.before) row.before();

    // Armed only after the road and the `before` step, so that undos decided there pass freely.
    gate.arm();
    Status answer;
    std::thread asker;
    // An asked action waits inside the gate until it is released, so it needs a thread of its own.
    // A watchdog tick returns at once, since its undo runs on a task.
    if (row.asked != nullptr) {
      asker = std::thread([&] { answer = act(row.asked); });
    } else {
      row.decide();
    }
    // Makes sure that the undo has been decided before the session it was meant for ends; without
    // this the test could pass by mere timing.
    gate.awaitHeld();
    if (row.end) row.end();
    EXPECT_EQ(service_->state(), SessionState::Disconnected);

    // Built by hand because `act` would send the first caller's ticket and then overwrite it with
    // the new one.
    protocol::Request prepare = protocol::newRequest("prepare", "req-2", build_.productId);
    prepare.candidate = candidate_;
    ActionOutput out;
    EXPECT_TRUE(service_->perform(other, prepare, out).ok());
    gate.release();
    // `answer` is written by that thread and may be read only after the join.
    if (asker.joinable()) asker.join();
    service_->waitForUndos();
    if (row.asked != nullptr) EXPECT_EQ(failureCode(answer), row.answer);

    // The other user's session is whole.
    EXPECT_EQ(service_->state(), SessionState::Preparing);
    EXPECT_TRUE(service_->owned(other));
    const Machine m = world_.machine();
    // The file is checked as well as the service: a late undo could have removed or rewritten the
    // journal without touching the state in memory.
    EXPECT_TRUE(m.disk && m.disk->owner.User == "1001" && m.disk->phase == "Preparing");
    undoDecided_ = nullptr;
  }
}

// "commit" ends a change-over: only from "Connecting", once "start" has the tunnel carrying the
// routes and DNS and a probe through it has passed. A proof taken before then is no proof.
TEST_F(SessionTest, CommitOnlyEndsAChangeOverProvenThroughItsTunnel) {
  struct Case {
    const char* name;
    std::vector<std::string_view> steps;  // each succeeds
    std::optional<ErrorCode> commit;      // none: it succeeds
    SessionState after;
  };
  // A probe succeeds in all of these places, but it counts only after "start". With "probe" before
  // "start", the later step makes the proof worthless and "commit" answers CONNECT_TIMEOUT.
  const Case kCases[] = {
      {"after prepare and probe", {"prepare", "probe"}, ErrorCode::CONNECT_TIMEOUT,
       SessionState::Preparing},
      {"after protect and probe", {"prepare", "protect", "probe"}, ErrorCode::CONNECT_TIMEOUT,
       SessionState::Connecting},
      {"with a probe taken before start", {"prepare", "protect", "probe", "start"},
       ErrorCode::CONNECT_TIMEOUT, SessionState::Connecting},
      {"with a probe taken before protect", {"prepare", "probe", "protect", "start"},
       ErrorCode::CONNECT_TIMEOUT, SessionState::Connecting},
      {"after start and probe", {"prepare", "protect", "start", "probe"}, std::nullopt,
       SessionState::Connected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setMachine(Machine{});
    ticket_.clear();
    makeService();
    for (std::string_view step : c.steps) ASSERT_TRUE(act(step).ok()) << step;
    EXPECT_EQ(failureCode(act("commit")), c.commit);
    EXPECT_EQ(service_->state(), c.after);
    const Machine m = world_.machine();
    ASSERT_TRUE(m.disk);
    // A refused commit must leave the phase on disk alone as well as the state.
    EXPECT_EQ(m.disk->phase == "Connected", !c.commit);
    ASSERT_TRUE(act("stop").ok());
    EXPECT_TRUE(world_.machine().clean());
  }
}

// "stop" can be repeated without harm, as its goal is already reached, whereas a heartbeat needs a
// session to belong to.
TEST_F(SessionTest, StopWithoutASessionSucceeds) {
  EXPECT_TRUE(act("stop").ok());
  EXPECT_EQ(service_->state(), SessionState::Disconnected);
  EXPECT_EQ(failureCode(act("heartbeat")), ErrorCode::NETWORK_CONFLICT);
}

TEST_F(SessionTest, SessionWithoutHeartbeatsEndsAfterMoreThanThreeSeconds) {
  runRoad(5);
  // Exactly 3000 ms is still allowed. The heartbeat then restarts the count, and the session ends
  // at 3001 ms after it, not at 3000.
  clock_.advance(milliseconds(3000));
  EXPECT_FALSE(service_->superviseOnce());
  ASSERT_TRUE(act("heartbeat").ok());
  clock_.advance(milliseconds(3000));
  EXPECT_FALSE(service_->superviseOnce());
  clock_.advance(milliseconds(1));
  expectWatchdogUndoes();
}

TEST_F(SessionTest, HeartbeatAuthorisation) {
  struct Case {
    const char* name;
    std::int64_t offsetMs;  // from now
    bool absolute;          // offsetMs is the value itself
    bool ends;
  };
  // Both "ends" cases set a time that is not in the future: 0 itself and now minus 1 ms. A
  // negative value and one past the seven-day limit are taken as nonsense and change nothing, so
  // the session lives on.
  constexpr std::array<Case, 6> kCases = {{
      {"zero ends the session", 0, true, true},
      {"a past time ends it", -1, false, true},
      {"negative is ignored", -5, true, false},
      {"beyond seven days is ignored", protocol::kMaxAuthorizedAheadMs + 1, false, false},
      {"at the limit is taken", protocol::kMaxAuthorizedAheadMs, false, false},
      {"an hour is taken", 3'600'000, false, false},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setMachine(Machine{});
    ticket_.clear();
    makeService();
    runRoad(5);
    protocol::Request r = request("heartbeat");
    r.authorizedUntil = c.absolute ? c.offsetMs : clock_.wallMs() + c.offsetMs;
    ActionOutput out;
    // The heartbeat succeeds even when it ends the session; the ending is left to the next tick.
    EXPECT_TRUE(service_->perform(clientPeer(), r, out).ok());
    // The clock has not moved since the heartbeat, so an undo here can come only from the
    // authorisation and not from missing heartbeats.
    EXPECT_EQ(service_->superviseOnce(), c.ends);
    service_->waitForUndos();
    EXPECT_EQ(service_->state(), c.ends ? SessionState::Disconnected : SessionState::Connected);
  }
  // An absent member reads as 0.
  world_.setMachine(Machine{});
  ticket_.clear();
  makeService();
  runRoad(5);
  // Built without `authorizedUntil`, which is why `act` is not used: it would fill in an hour.
  protocol::Request r = request("heartbeat");
  ActionOutput out;
  EXPECT_TRUE(service_->perform(clientPeer(), r, out).ok());
  EXPECT_TRUE(service_->superviseOnce());
  service_->waitForUndos();
}

TEST_F(SessionTest, WatchdogDeadlinesOfUnfinishedSessions) {
  // Prepared and never protected: ended at the journal deadline minus 3 s, 27 s after "prepare".
  runRoad(1);
  // The heartbeats rule out the three-second limit as the cause. The deadline is 30 s after
  // "prepare", and 30 - 3 = 27, so 26 ticks pass and the 27th ends the session.
  for (int i = 0; i < 26; ++i) {
    clock_.advance(seconds(1));
    ASSERT_TRUE(act("heartbeat").ok());
    ASSERT_FALSE(service_->superviseOnce());
  }
  clock_.advance(seconds(1));
  ASSERT_TRUE(act("heartbeat").ok());
  expectWatchdogUndoes();

  // Protected and never committed: ended 12 s after "protect".
  ticket_.clear();
  runRoad(3);
  // "protect" sets a new deadline of 15 s, and 15 - 3 = 12: eleven ticks pass and the twelfth
  // acts. "start" does not extend it.
  for (int i = 0; i < 11; ++i) {
    clock_.advance(seconds(1));
    ASSERT_TRUE(act("heartbeat").ok());
    ASSERT_FALSE(service_->superviseOnce()) << i;
  }
  clock_.advance(seconds(1));
  ASSERT_TRUE(act("heartbeat").ok());
  expectWatchdogUndoes();
}

TEST_F(SessionTest, CoreThatExitsWhileConnectedIsUndoneAtTheNextTick) {
  runRoad(5);
  // A tick with the core alive does nothing, so the next one can be put down to the core's end.
  EXPECT_FALSE(service_->superviseOnce());
  world_.endCore();
  EXPECT_TRUE(service_->superviseOnce());
  EXPECT_FALSE(service_->superviseOnce());  // one undo at a time
  service_->waitForUndos();
  EXPECT_EQ(service_->state(), SessionState::Disconnected);
  EXPECT_TRUE(world_.machine().clean());
}

TEST_F(SessionTest, FailedUndoIsKeptAndRetriedOnTheSchedule) {
  runRoad(5);
  // Every attempt fails until the faults are reset, which lets the whole schedule be seen.
  world_.setFaults(faults([](FakeWorld::Faults& f) { f.recover = -1; }));
  EXPECT_EQ(failureCode(act("stop")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_EQ(service_->state(), SessionState::RecoveryRequired);
  ASSERT_TRUE(world_.machine().disk);
  EXPECT_EQ(world_.machine().disk->phase, "RecoveryRequired");
  ticket_.clear();
  // A machine that is not yet put back blocks a new session, whose journal would otherwise replace
  // the record of what is left to undo.
  EXPECT_EQ(failureCode(act("prepare")), ErrorCode::NETWORK_CONFLICT);

  // The delay doubles from 1 to 16 s and then stays at 30. Each is tested at both edges: for 4 s
  // the tick at 3999 ms does nothing and the one at 4000 ms tries again. The count starts anew
  // with each failed attempt.
  for (int delay : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(delay);
    clock_.advance(seconds(delay) - milliseconds(1));
    EXPECT_FALSE(service_->superviseOnce());
    clock_.advance(milliseconds(1));
    EXPECT_TRUE(service_->superviseOnce());
    service_->waitForUndos();
    EXPECT_EQ(service_->state(), SessionState::RecoveryRequired);
  }
  world_.setFaults({});
  // The schedule has reached its cap, so the attempt that succeeds also waits the full 30 s.
  clock_.advance(seconds(30));
  expectWatchdogUndoes();
}

TEST_F(SessionTest, StageUpdateRunsOnlyWhenNoSessionUndoOrRecoveryIsInTheWay) {
  struct Case {
    const char* name;
    std::size_t road;  // steps of the main road before the hand-off
    bool failedUndo;   // then a stop whose undo fails ("RecoveryRequired")
    bool stager;
    std::optional<ErrorCode> staged;  // what the stager answers (none: success)
    std::optional<ErrorCode> code;    // the action's answer (none: success)
    bool called;
  };
  // The stager is reached only from "idle". With a session at any stage, or one whose undo failed,
  // the action is refused before the call, which `called` confirms.
  constexpr std::array<Case, 7> kCases = {{
      {"idle", 0, false, true, std::nullopt, std::nullopt, true},
      {"idle, the staging refuses", 0, false, true, ErrorCode::UPDATE_VERIFY_FAILED,
       ErrorCode::UPDATE_VERIFY_FAILED, true},
      {"idle, no staging in this helper", 0, false, false, std::nullopt,
       ErrorCode::COMPONENTS_UNAVAILABLE, false},
      {"a session being prepared", 1, false, true, std::nullopt, ErrorCode::NETWORK_CONFLICT,
       false},
      {"a session guarded", 2, false, true, std::nullopt, ErrorCode::NETWORK_CONFLICT, false},
      {"a session connected", 5, false, true, std::nullopt, ErrorCode::NETWORK_CONFLICT, false},
      {"recovery required", 5, true, true, std::nullopt, ErrorCode::NETWORK_CONFLICT, false},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setMachine(Machine{});
    world_.setFaults({});
    ticket_.clear();
    int calls = 0;
    protocol::Request seen;
    stager_ = nullptr;
    if (c.stager) {
      // `staged` is copied into the closure; the counter, the request seen and the clock are
      // shared with the test, which reads them after the call.
      stager_ = [&, staged = c.staged](const Context& ctx, const Peer& caller,
                                       const protocol::Request& r) -> Status {
        ++calls;
        seen = r;
        EXPECT_EQ(caller.PID, clientPeer().PID);
        // The hand-off has the action's 120 s, not a session's limits.
        clock_.advance(seconds(119));
        EXPECT_FALSE(ctx.done());
        clock_.advance(seconds(1));
        EXPECT_TRUE(ctx.done());
        // Whatever the stager answers becomes the answer of the action.
        return staged ? Status(*staged) : okStatus();
      };
    }
    makeService();
    runRoad(c.road);
    if (c.failedUndo) {
      world_.setFaults(faults([](FakeWorld::Faults& f) { f.recover = -1; }));
      // Leaves the service in "RecoveryRequired" with its journal kept, the last state in which
      // staging must be refused.
      ASSERT_EQ(failureCode(act("stop")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
    const SessionState state = service_->state();

    protocol::Request r = request("stage-update");
    r.releaseEnvelope = "{\"keyId\":\"key-1\"}";
    r.artifactId = "kn-0.3.0";
    r.artifactPath = "/home/user/.cache/kn-0.3.0.deb";
    ActionOutput out;
    const Status result = service_->perform(clientPeer(), r, out);
    EXPECT_EQ(failureCode(result), c.code);
    EXPECT_EQ(calls, c.called ? 1 : 0);
    if (c.called) {
      EXPECT_EQ(seen.releaseEnvelope, r.releaseEnvelope);
      EXPECT_EQ(seen.artifactId, r.artifactId);
      EXPECT_EQ(seen.artifactPath, r.artifactPath);
    }
    EXPECT_EQ(service_->state(), state);
    // A journal is on disk exactly when the road was entered, including the failed undo; staging
    // neither writes nor removes one.
    EXPECT_EQ(world_.machine().disk.has_value(), c.road > 0);
    stager_ = nullptr;
  }
}

TEST_F(SessionTest, CoreThatWillNotDieFailsTheUndo) {
  runRoad(5);
  // The order to kill has no effect, so the undo cannot confirm the core's end and must report
  // failure.
  world_.setCoreIgnoresKill(true);
  EXPECT_EQ(failureCode(act("stop")), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_EQ(service_->state(), SessionState::RecoveryRequired);
  // The routes, DNS and guard are still undone: the core's failure does not stop the rest.
  const Machine m = world_.machine();
  EXPECT_FALSE(m.routes || m.dns);
  ASSERT_TRUE(m.disk);
  // The journal stays, with the phase that tells a later attempt or helper that work is left.
  EXPECT_EQ(m.disk->phase, "RecoveryRequired");
}

// The fake world's host, except that the core is a real child process started by the real host.
class RealCoreHost final : public SessionHost {
 public:
  // Keeps references to both hosts, which must outlive it.
  RealCoreHost(FakeWorld& world, SystemSessionHost& real, std::string core)
      : world_(world), real_(real), core_(std::move(core)) {}
  Result<std::string> installedCore() override { return world_.installedCore(); }
  Status testCore(const Context& ctx, const std::string& path, std::string_view c) override {
    return world_.testCore(ctx, path, c);
  }
  Result<std::unique_ptr<SessionCore>> startCore(const std::string& path,
                                                 std::string_view c) override {
    // An error of the world returns here, before a real process exists. Otherwise the world
    // records its own core as running, while the caller gets the real child and its real pid.
    KN_TRY(world_.startCore(path, c));  // the world's tunnel appears with it
    return real_.startCore(core_, c);
  }
  // Asked with the real child's pid but answered by the world, like all the calls below.
  std::string processBirth(pid_t pid) override { return world_.processBirth(pid); }
  Status attachCore(pid_t pid) override { return world_.attachCore(pid); }
  Status terminateOrphan(const Journal& j) override { return world_.terminateOrphan(j); }
  Result<bool> tunnelExists(const Context& ctx, std::string_view name) override {
    return world_.tunnelExists(ctx, name);
  }
  Status saveJournal(const Journal& j) override { return world_.saveJournal(j); }
  Status removeJournal() override { return world_.removeJournal(); }

 private:
  FakeWorld& world_;
  SystemSessionHost& real_;
  const std::string core_;
};

// A core the helper cannot kill must not hold the undo, and with it the operations lock, for
// ever: the undo fails within its budget and the launcher keeps the core.
TEST_F(SessionTest, UndoOfACoreThatCannotBeKilledEndsWithinItsBudget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a core its caller cannot signal";
  ScratchDir scratch;
  const std::string core = scratch.file("xray");
  // `exec` makes `sleep` take over the shell's process, so the pid that was started is the one
  // that sleeps and no second process is left after a kill.
  std::ofstream(core) << "#!/bin/sh\nexec sleep 1000\n";
  std::filesystem::permissions(core, std::filesystem::perms::owner_all);
  SystemClock realTime;
  // Most options stay empty because `RealCoreHost` uses this host for nothing but starting the
  // core.
  SystemSessionHost real(SystemSessionHost::Options{.stateDir = scratch.path(),
                                                   .helperDir = {},
                                                   .build = {},
                                                   .isProtected = {}},
                         realTime);
  RealCoreHost host(world_, real, core);
  // Made again from the real time: the fixture's candidate was dated by the test clock, and this
  // service runs on the real one.
  candidate_ = protocol::testing::sampleCandidate(realTime.wallMs());
  service_ = std::make_unique<SessionService>(
      SessionOptions{.build = build_, .ready = true, .stageUpdate = stager_}, std::nullopt, world_,
      host, world_, realTime, random_);
  runRoad(5);
  ASSERT_TRUE(world_.machine().disk.has_value());
  // Read from the journal, as a later helper would find it, and kept because the test has to end
  // this process itself.
  const pid_t corePid = static_cast<pid_t>(world_.machine().disk->corePid);
  ASSERT_GT(corePid, 0);

  Status stopped;
  kestrove::testing::CallerWithoutKillRights helper([&] { stopped = act("stop"); });
  // Noted before the core is killed. An undo that only came back because of that kill must not
  // count as having kept its budget.
  const bool answered = helper.returnedWithin(std::chrono::seconds(60));
  ::kill(corePid, SIGKILL);  // root can; frees an undo stuck waiting for the core
  // Waits again after the kill, so that the thread is done with `stopped` and the service before
  // they are read.
  ASSERT_TRUE(helper.returnedWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(helper.ran()) << "no thread without kill rights could be made";
  EXPECT_TRUE(answered) << "the undo waited for a core it could not kill";
  EXPECT_EQ(failureCode(stopped), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_EQ(service_->state(), SessionState::RecoveryRequired);
  CancelSource bound(Context::background(), realTime, seconds(60));
  // Once the core has been killed, the launcher still has to collect it, and the bound keeps a
  // failure from hanging the test.
  EXPECT_TRUE(WaitForReaper(bound.context()).ok());
  // The service refers to the host and clock on this test's stack, so it has to go before they do.
  service_.reset();
}

TEST_F(SessionTest, PoolAndControlHostsMakeTheBypassList) {
  protocol::Node a = protocol::testing::vlessTLSNode();
  a.host = "pool-a.example.net";
  protocol::Node b = protocol::testing::trojanNode();
  b.host = "pool-b.example.net";
  protocol::Node c = protocol::testing::shadowsocksNode();
  c.host = "pool-c.example.net";
  // "pool-b" is given no address, so the list has a gap in the middle.
  candidate_.pool = {a, b, c};
  world_.setAddress("pool-a.example.net", "203.0.113.1");
  world_.setAddress("pool-c.example.net", "203.0.113.3");
  world_.setAddress("control.example.net", std::string(kNodeAddress));
  world_.setAddress("control2.example.net", "203.0.113.9");
  build_.controlHosts = {"control.example.net", "missing.example.net", "control2.example.net"};
  makeService();
  ASSERT_TRUE(act("prepare").ok());
  const Journal j = *world_.machine().disk;
  // The gap stays as an empty string, which keeps each address at the index of its pool node.
  EXPECT_EQ(j.poolAddresses, (std::vector<std::string>{"203.0.113.1", "", "203.0.113.3"}));
  // The order is node, direct resolver, pool, control hosts. The unresolved hosts are left out,
  // and "control.example.net" adds nothing because its address is already there as the node's.
  EXPECT_EQ(j.bypass, (std::vector<std::string>{std::string(kNodeAddress),
                                                std::string(helper::kDirectResolver), "203.0.113.1",
                                                "203.0.113.3", "203.0.113.9"}));
}

TEST_F(SessionTest, PrepareFailures) {
  struct Case {
    const char* name;
    FakeWorld::Faults faults;
    bool unresolvable;
    bool badCandidate;
    ErrorCode code;
  };
  const std::array<Case, 3> kCases = {{
      {"core refuses the configuration", faults([](FakeWorld::Faults& f) { f.testCore = 1; }), false, false,
       ErrorCode::NO_COMPATIBLE_NODES},
      {"node does not resolve", FakeWorld::Faults{}, true, false, ErrorCode::CONNECT_TIMEOUT},
      {"candidate out of shape", FakeWorld::Faults{}, false, true, ErrorCode::INVALID_INPUT},
  }};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    world_.setFaults(c.faults);
    // A copy is spoiled, so `candidate_` stays good for the next case.
    protocol::Candidate candidate = candidate_;
    if (c.unresolvable) candidate.node.host = "nowhere.example.net";
    if (c.badCandidate) candidate.mode = "everything";
    protocol::Request r = request("prepare");
    r.candidate = candidate;
    ActionOutput out;
    EXPECT_EQ(failureCode(service_->perform(clientPeer(), r, out)), c.code);
    // A failed "prepare" hands out no ticket and leaves no journal, so the client can simply try
    // again.
    EXPECT_TRUE(out.ticket.empty());
    EXPECT_EQ(service_->state(), SessionState::Disconnected);
    EXPECT_TRUE(world_.machine().clean());
  }
}

TEST_F(SessionTest, ReplyCarriesTheStateAfterTheAction) {
  const Peer me = clientPeer();
  protocol::Request r = request("prepare");
  r.candidate = candidate_;
  protocol::Response reply = service_->handle(me, r);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.state, "Preparing");
  EXPECT_TRUE(reply.owned);
  EXPECT_TRUE(reply.ready);
  EXPECT_EQ(reply.id, "req-1");
  EXPECT_EQ(reply.ticket.size(), 48u);
  EXPECT_EQ(reply.buildId, build_.buildId);

  // Anyone may ask for the status. The reply tells a process that is not the owner so, and does
  // not give it the ticket.
  reply = service_->handle(clientPeer(9), request("status"));
  EXPECT_TRUE(reply.ok);
  EXPECT_FALSE(reply.owned);
  EXPECT_TRUE(reply.ticket.empty());

  // The replies came from `handle`, so `ticket_` is still empty and this request carries none.
  protocol::Request control = request("control");
  control.http = protocol::ControlRequest{};
  control.http->url = "https://127.0.0.1:47443/x";
  reply = service_->handle(me, control);
  ASSERT_TRUE(reply.http);
  // The fake relay answers with the interface and URL it was given, which shows that the physical
  // interface reached it.
  EXPECT_EQ(reply.http->body, "eth0 https://127.0.0.1:47443/x");
}

// ---- The network watchdog ---------------------------------------------------------------------

TEST_F(SessionTest, NetworkWatchdogEndsTheSessionOnlyOnceAChangeHasSettled) {
  const std::string a(64, 'a'), b(64, 'b'), third(64, 'c');
  struct Case {
    const char* name;
    std::vector<std::string> samples;  // "" is a fingerprint that cannot be taken
    std::size_t endsAt;                // the sample (1-based) that ends the session, 0 for none
  };
  // The first good sample is the baseline. For a, b, third, third, sample 2 makes `b` the
  // candidate, sample 3 replaces it and sample 4 confirms the replacement. A failed fingerprint
  // counts in the same way, and a return to the baseline clears what was pending.
  const Case kCases[] = {
      {"back and forth never settles", {a, b, a, b, a}, 0},
      {"a change seen twice", {a, b, b}, 3},
      {"a change that moves on, then settles", {a, b, third, third}, 4},
      {"the fingerprint fails twice after a good first sample", {a, "", ""}, 3},
      {"one failure between good samples", {a, "", a, "", a}, 0},
      {"the same network throughout", {a, a, a, a}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ticket_.clear();
    runRoad(5);
    ASSERT_EQ(service_->state(), SessionState::Connected);
    world_.setFingerprints(c.samples);
    // The caller keeps the watchdog's memory between samples; a new one here means that no case
    // inherits a baseline.
    NetworkWatch memory;
    for (std::size_t i = 1; i <= c.samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(service_->watchNetworkOnce(Context(), memory), i == c.endsAt);
      if (i == c.endsAt) break;
    }
    service_->waitForUndos();
    if (c.endsAt != 0) {
      EXPECT_EQ(service_->state(), SessionState::Disconnected);
      EXPECT_TRUE(world_.machine().clean());
      // Ordering the undo also forgets the session, so its samples cannot weigh on the next one.
      EXPECT_TRUE(memory.sessionId.empty());
    } else {
      EXPECT_EQ(service_->state(), SessionState::Connected);
      ASSERT_TRUE(act("stop").ok());
    }
  }
}

TEST_F(SessionTest, NetworkWatchdogTakesAFreshBaselineForEachSession) {
  const std::string a(64, 'a'), b(64, 'b');
  runRoad(5);
  NetworkWatch memory;
  world_.setFingerprints({a, b});
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  // Seen once, the change is pending, and one more sample of `b` would end this session.
  EXPECT_EQ(memory.candidate, b);

  // The client reconnects on the new network before the change was confirmed.
  ASSERT_TRUE(act("stop").ok());
  ticket_.clear();
  runRoad(5);
  world_.setFingerprints({b});
  // The memory still holds that pending change. Because the session id differs, the first `b`
  // becomes the new baseline instead of the confirming sample, and the session lives on.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  EXPECT_EQ(memory.baseline, b);
  EXPECT_EQ(memory.sessionId, service_->journal()->id);
  EXPECT_EQ(service_->state(), SessionState::Connected);
}

TEST_F(SessionTest, NetworkWatchdogLeavesSessionsThatAreNotConnectedAlone) {
  const std::string a(64, 'a'), b(64, 'b');
  world_.setFingerprints({a, b});
  // Filled as if one sample short of ending a session, to show that stale memory has no effect.
  NetworkWatch memory{.sessionId = "old", .baseline = a, .candidate = b};
  // No session: nothing is sampled and the memory is forgotten.
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  EXPECT_TRUE(memory.sessionId.empty());
  // Each step before "commit": the physical network changes while the session is being made, but
  // only the session that is "Connected" is judged by it.
  for (std::size_t steps = 1; steps <= 4; ++steps) {
    SCOPED_TRACE(steps);
    ticket_.clear();
    runRoad(steps);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
    EXPECT_TRUE(memory.sessionId.empty());
    ASSERT_TRUE(act("stop").ok());
  }
  // Not even a sample is taken before "Connected", neither without a session nor in any of the
  // four earlier steps.
  EXPECT_EQ(world_.fingerprintsTaken(), 0);
}

TEST_F(SessionTest, NetworkWatchdogDoesNotJudgeASessionWhoseUndoHasBegun) {
  const std::string a(64, 'a'), b(64, 'b');
  runRoad(5);
  NetworkWatch memory;
  // The third sample would confirm the change, so it would order an undo if the session were still
  // judged.
  world_.setFingerprints({a, b, b});
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  // The session watchdog ends it first (the heartbeats stopped): the network watchdog's next
  // sample must not order a second undo.
  clock_.advance(seconds(4));
  EXPECT_TRUE(service_->superviseOnce());
  // Asked before `waitForUndos`, while the first undo may still be running; the answer must be
  // false whether or not it has finished.
  EXPECT_FALSE(service_->watchNetworkOnce(Context(), memory));
  service_->waitForUndos();
  EXPECT_TRUE(world_.machine().clean());
  EXPECT_EQ(service_->state(), SessionState::Disconnected);
}

}  // namespace
}  // namespace kestrove::helper
