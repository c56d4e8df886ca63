/*
 * Calls the controller from a single thread and compares the returned code, the status from View
 * and the calls the fake driver logged. The driver is scripted before the call it should affect,
 * with errors, proofs or delays, and `clear` takes a script back. Controller and driver share one
 * FakeClock, so a step of 13 s costs no real time and a limit can be met to the millisecond. The
 * table of failures and the table of slow steps use a fresh controller and driver for each row.
 * Several fixture tests instead make calls in a row on one controller, because they check what an
 * earlier call left behind.
 */
#include "client/desktop/core/connection/network_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/testing/fake_network_driver.h"

namespace kestrove::desktop {
namespace {

using State = ConnectionState;
using Step = DriverStep;

// The values only fill the candidate; no test here checks them.
Candidate someCandidate() {
  Candidate candidate;
  candidate.Node.name = "tokyo-1";
  candidate.Mode = "rule";
  candidate.AuthorizedUntil = 1'700'000'600'000;
  return candidate;
}

// The controller over the fake driver, with every published status recorded.
class NetworkControllerTest : public ::testing::Test {
 protected:
  // The callback reads `net` and writes to `published`. `published` is declared before `net`, so
  // it exists for as long as the controller can publish.
  explicit NetworkControllerTest(NetworkLimits limits = {})
      : net(
            driver, [this] { published.push_back(net.View()); }, clock, limits) {}

  Status connect(std::function<bool()> valid = {}) {
    return net.Connect(Context::background(), someCandidate(), std::move(valid));
  }

  // The distinct states published since the last call, in order.
  std::vector<State> statesSeen() {
    std::vector<State> states;
    for (const NetworkStatus& status : published) {
      // Only neighbours are merged: Preparing, Connecting, Connecting, Connected gives three
      // entries, while a state that comes back later is listed again.
      if (states.empty() || states.back() != status.State) states.push_back(status.State);
    }
    published.clear();
    return states;
  }

  // Puts the controller into "RecoveryRequired" through a disconnect whose cleanup fails.
  void breakRecovery() {
    driver->fail(Step::Cleanup, NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(CodeOf(net.Disconnect()), ErrorCode::NETWORK_RECOVERY_REQUIRED);
    ASSERT_EQ(net.View().State, State::RecoveryRequired);
    // Later cleanups pass again and the recorded statuses are dropped. The generation of 1 and the
    // one Cleanup in the driver's log remain, so tests that start here have to count them in.
    driver->clear(Step::Cleanup);
    published.clear();
  }

  FakeClock clock;
  std::shared_ptr<FakeNetworkDriver> driver = std::make_shared<FakeNetworkDriver>(clock);
  std::vector<NetworkStatus> published;
  NetworkController net;
};

TEST_F(NetworkControllerTest, AttemptRunsTheFiveStepsWithTheirLimitsAndConnects) {
  breakRecovery();  // a passing attempt also leaves "RecoveryRequired"
  int validityAsked = 0;
  const MonoTime start = clock.monotonicNow();

  ASSERT_TRUE(connect([&] { return ++validityAsked > 0; }).ok());

  // The leading Cleanup comes from `breakRecovery`. The attempt itself adds the five steps, and a
  // passing attempt runs no cleanup.
  EXPECT_EQ(driver->steps(), (std::vector<Step>{Step::Cleanup, Step::Prepare, Step::Protect,
                                                Step::Start, Step::Probe, Step::Commit}));
  // One question before Prepare and one after each of the five steps: 1 + 5 = 6. The answer after
  // a step also serves as the check before the next one.
  EXPECT_EQ(validityAsked, 6) << "before and after every step";
  EXPECT_EQ(statesSeen(),
            (std::vector<State>{State::Preparing, State::Connecting, State::Connected}));
  NetworkStatus status = net.View();
  EXPECT_EQ(status.State, State::Connected);
  EXPECT_TRUE(status.DesiredConnected);
  EXPECT_EQ(status.Generation, 2u) << "one for the disconnect, one for the attempt";
  EXPECT_EQ(status.LastError, std::nullopt);
  EXPECT_EQ(status.Stage, "commit");
  // The last field is false and the attempt still commits. A false first or third field stops it,
  // as the two proof tests below show.
  EXPECT_EQ(status.Proof, (NetworkProof{true, true, true, false}));
  EXPECT_TRUE(driver->committed());

  // "prepare" alone has 10 s; the four later steps share one 12 s budget; "protect" learns the
  // deadline 15 s out; every step names the prepared session.
  EXPECT_EQ(driver->last(Step::Prepare)->timeLeft, seconds(10));
  for (Step step : {Step::Protect, Step::Start, Step::Probe, Step::Commit}) {
    // Each step finds the full 12 s only because the fake steps take no time here. Had Protect
    // taken 5 s, Start would find 7 s.
    EXPECT_EQ(driver->last(step)->timeLeft, seconds(12));
    EXPECT_EQ(driver->last(step)->ticket, "ticket-1");
  }
  // `start` was read just before Connect and the clock has not moved since, so the deadline can be
  // compared exactly.
  EXPECT_EQ(driver->last(Step::Protect)->transactionDeadline, start + seconds(15));
}

// Where the attempt fails: a driver step answering an error, or the validity callback turning
// false at its n-th question (1 = before "prepare", 2 = after it, ..., 6 = after "commit").
enum class Fail : std::uint8_t { Prepare, Protect, Start, Probe, Commit, Validity };
// Coded errors carry an ErrorCode. Plain ones carry none, and Connect reports them as
// CONTROL_UNAVAILABLE; the `code` of such a row is not used.
enum class Err : std::uint8_t { Coded, Plain };

struct FailureCase {
  std::string_view name;
  Fail at;
  // For Fail::Validity; -1: it turns false while the failing driver step runs.
  int validityQuestion;
  Err kind;
  ErrorCode code;  // for Err::Coded
  // A failed cleanup outranks the error that led to it: the result becomes
  // NETWORK_RECOVERY_REQUIRED whatever the step answered. It has no effect in a row where no
  // cleanup runs.
  bool cleanupFails;
  // Expected both as the returned code and as LastError in the status.
  ErrorCode want;
  State wantState;
  bool wantCleanup;
  // The step the attempt had reached when it failed. The cleanup that follows does not overwrite
  // it.
  std::string_view wantStage;
};

// With a passing cleanup, the code of a failed step is returned unchanged, with one exception:
// CANCELLED from a step becomes CONNECT_TIMEOUT, unless the caller's validity has turned false as
// well. Only then is the cancellation the caller's own.
constexpr FailureCase kFailures[] = {
    {"prepare refused", Fail::Prepare, 0, Err::Coded, ErrorCode::NETWORK_CONFLICT, false,
     ErrorCode::NETWORK_CONFLICT, State::Disconnected, true, "prepare"},
    {"prepare refused, cleanup fails", Fail::Prepare, 0, Err::Coded, ErrorCode::INVALID_INPUT, true,
     ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "prepare"},
    {"protect refused", Fail::Protect, 0, Err::Coded, ErrorCode::PERMISSION_REQUIRED, false,
     ErrorCode::PERMISSION_REQUIRED, State::Disconnected, true, "protect"},
    {"protect cancelled by the driver itself", Fail::Protect, 0, Err::Coded, ErrorCode::CANCELLED,
     false, ErrorCode::CONNECT_TIMEOUT, State::Disconnected, true, "protect"},
    {"protect cancelled, cleanup fails", Fail::Protect, 0, Err::Coded, ErrorCode::CANCELLED, true,
     ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "protect"},
    {"start fails without a code", Fail::Start, 0, Err::Plain, ErrorCode::CANCELLED, false,
     ErrorCode::CONTROL_UNAVAILABLE, State::Disconnected, true, "start"},
    {"start fails without a code, cleanup fails", Fail::Start, 0, Err::Plain, ErrorCode::CANCELLED,
     true, ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "start"},
    {"probe times out", Fail::Probe, 0, Err::Coded, ErrorCode::CONNECT_TIMEOUT, false,
     ErrorCode::CONNECT_TIMEOUT, State::Disconnected, true, "probe"},
    {"probe fails, cleanup fails", Fail::Probe, 0, Err::Coded, ErrorCode::COMPONENTS_UNAVAILABLE,
     true, ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "probe"},
    {"commit refused", Fail::Commit, 0, Err::Coded, ErrorCode::NO_COMPATIBLE_NODES, false,
     ErrorCode::NO_COMPATIBLE_NODES, State::Disconnected, true, "commit"},
    {"commit refused, cleanup fails", Fail::Commit, 0, Err::Coded, ErrorCode::NETWORK_CONFLICT,
     true, ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "commit"},
    // The caller withdrew the attempt (a stop, a logout, a policy): "CANCELLED", as it asked.
    // The driver was never asked: nothing to undo, so no cleanup, and its failure cannot matter.
    {"invalid before prepare", Fail::Validity, 1, Err::Coded, ErrorCode::CANCELLED, true,
     ErrorCode::CANCELLED, State::Disconnected, false, "prepare"},
    {"invalid after prepare", Fail::Validity, 2, Err::Coded, ErrorCode::CANCELLED, false,
     ErrorCode::CANCELLED, State::Disconnected, true, "prepare"},
    {"invalid after start, cleanup fails", Fail::Validity, 4, Err::Coded, ErrorCode::CANCELLED,
     true, ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired, true, "start"},
    {"invalid after commit", Fail::Validity, 6, Err::Coded, ErrorCode::CANCELLED, false,
     ErrorCode::CANCELLED, State::Disconnected, true, "commit"},
    // Withdrawn while the driver's step ran: the step's own "CANCELLED" is the caller's too.
    {"withdrawn during start", Fail::Start, -1, Err::Coded, ErrorCode::CANCELLED, false,
     ErrorCode::CANCELLED, State::Disconnected, true, "start"},
};

constexpr Step driverStep(Fail at) {
  switch (at) {
    case Fail::Prepare:
      return Step::Prepare;
    case Fail::Protect:
      return Step::Protect;
    case Fail::Start:
      return Step::Start;
    case Fail::Probe:
      return Step::Probe;
    case Fail::Commit:
    // Not asked for by the test, which looks up a step only for rows that fail in one. It is
    // listed so that the switch names each value and a compiler can warn when one is added.
    case Fail::Validity:
      break;
  }
  return Step::Commit;
}

TEST(NetworkControllerFailures, EveryFailureEndsInAKnownStateWithItsCode) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto driver = std::make_shared<FakeNetworkDriver>(clock);
    std::vector<State> states;
    NetworkController* self = nullptr;
    // The callback goes through `self` because `net` is still being constructed when the lambda is
    // made.
    NetworkController net(
        driver, [&] { states.push_back(self->View().State); }, clock);
    self = &net;

    if (c.at != Fail::Validity) {
      driver->fail(driverStep(c.at),
                   c.kind == Err::Plain ? Error::plain("pipe broke") : NewAppError(c.code));
    }
    if (c.cleanupFails) driver->fail(Step::Cleanup, NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
    int asked = 0;
    auto valid = [&] {
      // The signal has fired once the step was entered. Questions before the step therefore still
      // get true, and the one after it is the first to get false.
      const bool withdrawn = c.validityQuestion < 0 && driver->entered(driverStep(c.at)).fired();
      // Counted from 1, so a `validityQuestion` of 0 or -1 never matches. With 4, the questions
      // before Prepare and after Prepare and Protect get true and the one after Start gets false.
      // A further question would get true again, so the controller has to stop at the first false.
      return ++asked != c.validityQuestion && !withdrawn;
    };

    Status result = net.Connect(Context::background(), someCandidate(), valid);

    EXPECT_EQ(CodeOf(result), c.want);
    NetworkStatus status = net.View();
    EXPECT_EQ(status.State, c.wantState);
    EXPECT_EQ(status.LastError, c.want) << "the status tells the returned code";
    EXPECT_FALSE(status.DesiredConnected);
    EXPECT_EQ(status.Stage, c.wantStage);
    EXPECT_EQ(driver->calls(Step::Cleanup), c.wantCleanup ? 1 : 0);
    if (c.wantCleanup) {
      // The attempt publishes Disconnecting while it cleans up, before the final state.
      EXPECT_NE(std::find(states.begin(), states.end(), State::Disconnecting), states.end());
    }
    // A failing cleanup may leave the network changed, so nothing is claimed about those rows.
    if (!c.cleanupFails) {
      EXPECT_FALSE(driver->networkChanged()) << "nothing is left changed";
      EXPECT_FALSE(driver->committed());
    }
  }
}

TEST_F(NetworkControllerTest, ProofWithoutDNSNeverCommits) {
  // Probe itself succeeds here. It is the controller that finds the proof lacking and ends the
  // attempt with the same code as a probe that timed out.
  driver->setProof({true, true, false, true});

  EXPECT_EQ(CodeOf(connect()), ErrorCode::CONNECT_TIMEOUT);

  EXPECT_EQ(driver->calls(Step::Commit), 0);
  EXPECT_EQ(driver->calls(Step::Cleanup), 1);
  EXPECT_FALSE(driver->networkChanged());
  NetworkStatus status = net.View();
  EXPECT_EQ(status.Proof, (NetworkProof{true, true, false, true})) << "the proof is still reported";
  EXPECT_EQ(status.State, State::Disconnected);
  EXPECT_EQ(status.Stage, "probe");
}

TEST_F(NetworkControllerTest, ProofWithoutTCPNeverCommits) {
  // The other three fields are true, and they do not make up for the missing first one.
  driver->setProof({false, true, true, true});
  EXPECT_EQ(CodeOf(connect()), ErrorCode::CONNECT_TIMEOUT);
  EXPECT_EQ(driver->calls(Step::Commit), 0);
}

TEST_F(NetworkControllerTest, UnverifiedDriverChangesNothingButTheLastError) {
  // Starts from RecoveryRequired, so that the unchanged state below differs from the one a new
  // controller has. It also empties `published`, so the single entry counted below comes from the
  // refused Connect.
  breakRecovery();
  driver->setVerified(false);
  const NetworkStatus before = net.View();

  EXPECT_EQ(CodeOf(connect()), ErrorCode::COMPONENTS_UNAVAILABLE);

  NetworkStatus after = net.View();
  EXPECT_EQ(after.LastError, ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(after.State, State::RecoveryRequired);
  EXPECT_EQ(after.Generation, before.Generation);
  EXPECT_EQ(after.DesiredConnected, before.DesiredConnected);
  EXPECT_EQ(published.size(), 1u) << "one change published";
  EXPECT_EQ(driver->calls(Step::Prepare), 0);
}

TEST(NetworkControllerUnavailable, WithoutADriverNothingConnectsAndDisconnectPasses) {
  FakeClock clock;
  NetworkController net(nullptr, nullptr, clock);

  EXPECT_EQ(CodeOf(net.Connect(Context::background(), someCandidate())),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  // `driver()` can be used even though the controller was given a null pointer.
  EXPECT_FALSE(net.driver().Verified());
  // The cleanup passes because there is nothing to undo, and it also clears the error the refused
  // Connect left.
  EXPECT_TRUE(net.Disconnect().ok());
  EXPECT_EQ(net.View().State, State::Disconnected);
  EXPECT_EQ(net.View().LastError, std::nullopt);
}

TEST(NetworkControllerUnavailable, EveryStepFailsAndNoOptionalOperationIsOffered) {
  UnavailableDriver driver;
  const Context ctx;
  // Cleanup is the exception among the steps: it succeeds, which lets a disconnect pass without a
  // driver.
  EXPECT_TRUE(driver.Cleanup(ctx).ok());
  EXPECT_EQ(CodeOf(driver.Prepare(ctx, someCandidate())), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(CodeOf(driver.Protect(ctx, "", MonoTime{})), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(CodeOf(driver.Start(ctx, "")), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(CodeOf(driver.Probe(ctx, "")), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(CodeOf(driver.Commit(ctx, "")), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(offeredOperation<DriverInitializer>(driver), nullptr);
  EXPECT_EQ(offeredOperation<DriverReadiness>(driver), nullptr);
  EXPECT_EQ(offeredOperation<DriverRepairer>(driver), nullptr);
  EXPECT_EQ(offeredOperation<DriverAuthorization>(driver), nullptr);

  FakeClock clock;
  FakeNetworkDriver full(clock);
  // The lookup is made through the base type, as for any driver. Finding the operations here shows
  // that the null results above mean "not offered" and not a lookup that finds nothing.
  NetworkDriver& asDriver = full;
  ASSERT_NE(offeredOperation<DriverInitializer>(asDriver), nullptr);
  ASSERT_NE(offeredOperation<DriverReadiness>(asDriver), nullptr);
  ASSERT_NE(offeredOperation<DriverRepairer>(asDriver), nullptr);
  ASSERT_NE(offeredOperation<DriverAuthorization>(asDriver), nullptr);
  EXPECT_TRUE(offeredOperation<DriverRepairer>(asDriver)->Repair(ctx).ok());
  offeredOperation<DriverAuthorization>(asDriver)->SetAuthorizedUntil(1);
  // Repair and SetAuthorizedUntil, one each. Looking an operation up does not count as a call.
  EXPECT_EQ(full.optionalCalls(), 2);
}

// Slow steps on the fake clock: each case makes one step take `takes` and then answer.
struct SlowCase {
  std::string_view name;
  Step step;
  Duration takes;
  bool answersLate;  // the step ignores its context and answers after its limit anyway
  // Empty: the step has no error of its own to give.
  std::optional<ErrorCode> answer;
  // Not checked in a row that ends Connected, where the result only has to be ok.
  ErrorCode want;
  State wantState;
  // Empty means that no cleanup may run. Zero means that it runs, but on a context that has
  // already ended.
  std::optional<Duration> cleanupTime;  // left on the cleanup's context at its start
};

// A cleanup gets the smaller of 3 s and what is left of the attempt's 15 s: after 10 s or 12 s
// that is 3 s, after 13 s it is 2 s, and after 16 s nothing. Prepare's limit excludes its end: 10
// s is too late, 1 ms less still connects.
const SlowCase kSlow[] = {
    {"ticket arrives exactly at the prepare limit", Step::Prepare, seconds(10), true, std::nullopt,
     ErrorCode::CONNECT_TIMEOUT, State::Disconnected, seconds(3)},
    {"ticket arrives just before the prepare limit", Step::Prepare, seconds(10) - milliseconds(1),
     true, std::nullopt, ErrorCode::CONTROL_UNAVAILABLE, State::Connected, std::nullopt},
    {"protect uses up the whole attempt budget", Step::Protect, seconds(12), false, std::nullopt,
     ErrorCode::CONNECT_TIMEOUT, State::Disconnected, seconds(3)},
    {"start fails 13 s in: the cleanup gets what is left", Step::Start, seconds(13), true,
     ErrorCode::NETWORK_CONFLICT, ErrorCode::NETWORK_CONFLICT, State::Disconnected, seconds(2)},
    {"start fails past the deadline: no time to clean up", Step::Start, seconds(16), true,
     ErrorCode::NETWORK_CONFLICT, ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired,
     Duration::zero()},
};

TEST(NetworkControllerLimits, SlowStepsEndWithinTheirLimits) {
  for (const SlowCase& c : kSlow) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto driver = std::make_shared<FakeNetworkDriver>(clock);
    NetworkController net(driver, nullptr, clock);
    driver->takes(c.step, c.takes);
    // Connect runs on this thread, so nobody could release the step once it has begun. Holding and
    // releasing it beforehand keeps only the effect of `ignoreContext`.
    if (c.answersLate) driver->hold(c.step, /*ignoreContext=*/true);
    driver->release(c.step);  // held steps answer as soon as they are done taking their time
    if (c.answer) driver->fail(c.step, NewAppError(*c.answer));

    Status result = net.Connect(Context::background(), someCandidate());

    if (c.wantState == State::Connected) {
      EXPECT_TRUE(result.ok());
    } else {
      EXPECT_EQ(CodeOf(result), c.want);
    }
    EXPECT_EQ(net.View().State, c.wantState);
    std::optional<DriverCall> cleanup = driver->last(Step::Cleanup);
    // An ASSERT, because `cleanupTime` is dereferenced below whenever a cleanup was logged.
    ASSERT_EQ(cleanup.has_value(), c.cleanupTime.has_value());
    if (cleanup) {
      EXPECT_EQ(cleanup->endedAtEntry, *c.cleanupTime == Duration::zero());
      if (*c.cleanupTime > Duration::zero()) {
        EXPECT_EQ(cleanup->timeLeft, c.cleanupTime);
      }
    }
  }
}

TEST_F(NetworkControllerTest, DisconnectCleansUpEveryTimeAndClearsRecovery) {
  // Nothing running and nothing up: the cleanup still runs, within 5 s.
  EXPECT_TRUE(net.Disconnect().ok());
  EXPECT_EQ(driver->last(Step::Cleanup)->timeLeft, seconds(5));
  EXPECT_EQ(statesSeen(), (std::vector<State>{State::Disconnecting, State::Disconnected}));

  ASSERT_TRUE(connect().ok());
  // Equal to the 5 s limit, which is enough to count as too late.
  driver->takes(Step::Cleanup, seconds(5));  // the cleanup outlives its limit
  EXPECT_EQ(CodeOf(net.Disconnect()), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  NetworkStatus status = net.View();
  EXPECT_EQ(status.State, State::RecoveryRequired);
  EXPECT_EQ(status.LastError, ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_FALSE(status.DesiredConnected);
  // The cleanup that ran out of time left the connection's changes in place; the next disconnect
  // removes them.
  EXPECT_TRUE(driver->networkChanged());

  driver->clear(Step::Cleanup);
  EXPECT_TRUE(net.Disconnect().ok());
  status = net.View();
  EXPECT_EQ(status.State, State::Disconnected);
  EXPECT_EQ(status.LastError, std::nullopt);
  EXPECT_FALSE(driver->networkChanged());
  // The first disconnect gives 1, the attempt 2, the failed disconnect 3 and the last one 4. A
  // disconnect counts whether or not its cleanup passes.
  EXPECT_EQ(status.Generation, 4u) << "attempt and three disconnects";
}

TEST_F(NetworkControllerTest, ExternalFailureEndsTheConnectionWithoutTheDriver) {
  struct Case {
    ErrorCode code;
    State want;
  };
  constexpr Case kCases[] = {
      {ErrorCode::NETWORK_RECOVERY_REQUIRED, State::RecoveryRequired},
      {ErrorCode::COMPONENTS_UNAVAILABLE, State::Disconnected},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(codeName(c.code));
    // Both cases share one controller, so the second attempt starts from the RecoveryRequired the
    // first case left and has to get out of it.
    ASSERT_TRUE(connect().ok());
    const std::size_t calls = driver->steps().size();
    const std::uint64_t generation = net.View().Generation;
    // Drops what the attempt published, so that the count below covers the report alone.
    published.clear();

    net.ExternalFailure(c.code);

    NetworkStatus status = net.View();
    EXPECT_EQ(status.State, c.want);
    EXPECT_EQ(status.LastError, c.code);
    EXPECT_FALSE(status.DesiredConnected);
    EXPECT_EQ(status.Generation, generation + 1);
    EXPECT_EQ(driver->steps().size(), calls) << "no driver call";
    EXPECT_EQ(published.size(), 1u);

    // The view is a copy.
    status.LastError = ErrorCode::INVALID_INPUT;
    EXPECT_EQ(net.View().LastError, c.code);
  }
}

TEST_F(NetworkControllerTest, AttemptThatNeverReachedTheDriverLeavesTheNetworkAsItWas) {
  auto never = [] { return false; };

  // A failed cleanup is not forgotten by an attempt that did nothing.
  breakRecovery();
  // The first question already gets false, so the driver is not asked and no cleanup runs. Only
  // LastError changes; Disconnected would wrongly say that the failed cleanup had been made good.
  EXPECT_EQ(CodeOf(connect(never)), ErrorCode::CANCELLED);
  EXPECT_EQ(net.View().State, State::RecoveryRequired);
  EXPECT_EQ(net.View().LastError, ErrorCode::CANCELLED);

  // Nor is a connection that is still up.
  ASSERT_TRUE(connect().ok());
  EXPECT_EQ(CodeOf(connect(never)), ErrorCode::CANCELLED);
  EXPECT_EQ(net.View().State, State::Connected);
  EXPECT_TRUE(driver->networkChanged());
  // The one Prepare belongs to the attempt that connected. Both withdrawn attempts ended before
  // it.
  EXPECT_EQ(driver->calls(Step::Prepare), 1);

  // Only a cleanup ends it.
  EXPECT_TRUE(net.Disconnect().ok());
  EXPECT_EQ(net.View().State, State::Disconnected);
  EXPECT_FALSE(driver->networkChanged());
}

TEST_F(NetworkControllerTest, ReportAfterTheLastCheckStillKeepsTheAttemptFromCounting) {
  int asked = 0;
  // The helper drops the session between the last check and the commit of the result.
  auto valid = [&] {
    // The sixth question is the one after Commit. The callback still answers true, so the validity
    // check passes and only the report itself can keep the attempt from ending as connected. The
    // controller must also accept a report made from inside this callback.
    if (++asked == 6) net.ExternalFailure(ErrorCode::COMPONENTS_UNAVAILABLE);
    return true;
  };

  EXPECT_EQ(CodeOf(connect(valid)), ErrorCode::CANCELLED);

  // The attempt cleans up after itself, since the report makes no driver call.
  EXPECT_EQ(driver->calls(Step::Cleanup), 1);
  EXPECT_FALSE(driver->committed());
  EXPECT_EQ(net.View().State, State::Disconnected);
  EXPECT_EQ(net.View().LastError, ErrorCode::CANCELLED);
}

TEST(NetworkControllerNames, StatesHaveTheirPublishedTexts) {
  // Compared with literals, so that a changed text fails here.
  EXPECT_EQ(connectionStateName(State::Disconnected), "Disconnected");
  EXPECT_EQ(connectionStateName(State::Preparing), "Preparing");
  EXPECT_EQ(connectionStateName(State::Connecting), "Connecting");
  EXPECT_EQ(connectionStateName(State::Connected), "Connected");
  EXPECT_EQ(connectionStateName(State::Disconnecting), "Disconnecting");
  EXPECT_EQ(connectionStateName(State::RecoveryRequired), "RecoveryRequired");
}

}  // namespace
}  // namespace kestrove::desktop
