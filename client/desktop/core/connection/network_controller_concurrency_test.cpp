// Races between attempts, disconnects and failure reports. Steps of the fake driver are held on
// signals and released by the test, so every interleaving here is forced, never hoped for; the
// bounded real-time waits only keep a broken build from hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/testing/fake_network_driver.h"
#include "client/desktop/core/connection/network_controller.h"

namespace kestrove::desktop {
namespace {

using State = ConnectionState;
using Step = DriverStep;

// Counted in real time, because a test's FakeClock moves only when it is told to and could not end
// a stuck wait. A passing run goes on as soon as its signal fires, so the value does not slow it
// down.
constexpr std::chrono::seconds kSafety{30};

Candidate candidateFor(std::string name) {
  Candidate candidate;
  candidate.Node.name = std::move(name);
  candidate.Mode = "global";
  return candidate;
}

// False means the time ran out. Callers wrap this in ASSERT_TRUE, since going on without the
// signal would run the rest of the test on an interleaving it was not written for.
bool waitFor(const Signal& signal) {
  return signal.asContext().waitForReal(kSafety);
}

// Runs `release` when the scope ends, so an early test failure never leaves a call held.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(std::function<void()> release) : release_(std::move(release)) {}
  ~ReleaseOnExit() { release_(); }
  // A copy would run `release_` a second time when it is destroyed.
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  std::function<void()> release_;
};

class NetworkRaceTest : public ::testing::Test {
 protected:
  // The last argument is called when a caller joins a running operation. It uses `joinMu`,
  // `joinCv` and `joins`, which are built after `net` and destroyed before it, so no call may be
  // running while the fixture is taken down. The wait in the destructor ensures that.
  NetworkRaceTest() : net(driver, nullptr, clock, {}, [this] { onJoin(); }) {}

  ~NetworkRaceTest() override {
    // Let every held call finish before the tasks are joined.
    driver->releaseAll();
    for (auto& task : tasks) {
      // A test that took the result through `get()` leaves the future invalid, and waiting on an
      // invalid future is undefined.
      if (task.valid()) task.wait();
    }
  }

  // `std::launch::async` forces a thread of its own. A deferred call would start only when its
  // result is asked for, and waiting for it to enter a driver step would run into the time limit.
  std::future<Status>& spawn(std::function<Status()> call) {
    tasks.push_back(std::async(std::launch::async, std::move(call)));
    return tasks.back();
  }
  std::future<Status>& connectAsync(const Context& ctx = Context::background(),
                                    std::function<bool()> valid = {}) {
    // `ctx` and `valid` are copied into the task, because the call can still be running after the
    // caller's arguments are gone.
    return spawn([this, ctx, valid] { return net.Connect(ctx, candidateFor("first"), valid); });
  }
  std::future<Status>& disconnectAsync(const Context& ctx = Context::background()) {
    return spawn([this, ctx] { return net.Disconnect(ctx); });
  }

  // Empty when the call has not ended in time. `get()` uses up the future, so for each task only
  // one of `result`, `failureCode` and `succeeded` may be called, and only once.
  static std::optional<Status> result(std::future<Status>& task) {
    if (task.wait_for(kSafety) != std::future_status::ready) return std::nullopt;
    return task.get();
  }
  static ErrorCode failureCode(std::future<Status>& task) {
    std::optional<Status> status = result(task);
    if (!status) {
      ADD_FAILURE() << "call did not end";
      // The failure is already recorded. The code only fills the return value, and is one that no
      // test in this file expects, so the caller's comparison fails too.
      return ErrorCode::INVALID_INPUT;
    }
    if (status->ok()) {
      ADD_FAILURE() << "call succeeded";
      return ErrorCode::INVALID_INPUT;
    }
    return CodeOf(*status);
  }
  static bool succeeded(std::future<Status>& task) {
    std::optional<Status> status = result(task);
    return status && status->ok();
  }

  // Blocks until `n` callers in all have joined an operation in progress.
  bool waitForJoins(int n) {
    // Fixed once before the loop, so that wake-ups for earlier joins do not extend the total wait.
    const auto until = std::chrono::steady_clock::now() + kSafety;
    MutexLock lock(joinMu);
    while (joins < n) {
      // The last join may come in just as the time runs out, so the count decides and not the
      // time-out.
      if (!joinCv.waitUntil(lock, until)) return joins >= n;
    }
    return true;
  }

  FakeClock clock;
  std::shared_ptr<FakeNetworkDriver> driver = std::make_shared<FakeNetworkDriver>(clock);
  NetworkController net;
  // A list, because `spawn` hands out references to its elements: adding a later task leaves the
  // earlier references valid, which a growing vector would not.
  std::list<std::future<Status>> tasks;

 private:
  void onJoin() {
    {
      MutexLock lock(joinMu);
      ++joins;
    }
    // Notified after the lock is dropped, so the woken waiter can take `joinMu` at once.
    joinCv.notifyAll();
  }

  Mutex joinMu;
  CondVar joinCv;
  int joins KN_GUARDED_BY(joinMu) = 0;
};

TEST_F(NetworkRaceTest, SecondConnectJoinsAndGetsTheFirstAttemptsResult) {
  driver->hold(Step::Protect);
  driver->fail(Step::Protect, NewAppError(ErrorCode::NETWORK_CONFLICT));
  auto& first = connectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Protect)));

  std::atomic<bool> secondAsked{false};
  auto& second = spawn([&] {
    return net.Connect(Context::background(), candidateFor("second"), [&] {
      secondAsked = true;
      return true;
    });
  });
  // The join has to be seen before the release. Otherwise the first attempt could end before the
  // second call arrives, and that call would start an attempt of its own.
  ASSERT_TRUE(waitForJoins(1));
  driver->release(Step::Protect);

  EXPECT_EQ(failureCode(first), ErrorCode::NETWORK_CONFLICT);
  EXPECT_EQ(failureCode(second), ErrorCode::NETWORK_CONFLICT);
  EXPECT_EQ(driver->calls(Step::Prepare), 1) << "no second transaction";
  EXPECT_FALSE(secondAsked) << "the joined call's validity callback is ignored";
  EXPECT_EQ(net.View().Generation, 1u);
}

TEST_F(NetworkRaceTest, JoinedConnectWhoseContextEndsLeavesTheAttemptAlone) {
  driver->hold(Step::Start);
  auto& first = connectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Start)));

  CancelSource waiter;
  auto& second = connectAsync(waiter.context());
  ASSERT_TRUE(waitForJoins(1));
  // Ends only the second caller's wait. Start is still held at this point, so the Connecting state
  // read below belongs to the first attempt, which the cancellation must not reach.
  waiter.cancel();
  EXPECT_EQ(failureCode(second), ErrorCode::CANCELLED);
  EXPECT_EQ(net.View().State, State::Connecting) << "the attempt goes on";

  driver->release(Step::Start);
  EXPECT_TRUE(succeeded(first));
  EXPECT_EQ(net.View().State, State::Connected);
}

TEST_F(NetworkRaceTest, DisconnectDuringConnectingCancelsAndCleansUp) {
  struct Case {
    std::string_view name;
    bool cleanupFails;
  };
  constexpr Case kCases[] = {{"cleanup passes", false}, {"cleanup fails", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock caseClock;
    auto caseDriver = std::make_shared<FakeNetworkDriver>(caseClock);
    NetworkController controller(caseDriver, nullptr, caseClock);
    // Held without `ignoreContext`, so the cancellation that Disconnect brings about is enough to
    // end the step. Nothing else lets go of it before Disconnect returns.
    caseDriver->hold(Step::Probe);
    if (c.cleanupFails) {
      caseDriver->fail(Step::Cleanup, NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
    }
    // Declared before `release` so that it is destroyed after it. The destructor of a future from
    // `std::async` blocks until the call ends, so on an early return the driver must be released
    // first.
    std::future<Status> attempt;
    ReleaseOnExit release([&] { caseDriver->releaseAll(); });
    attempt = std::async(std::launch::async, [&] {
      return controller.Connect(Context::background(), candidateFor("first"));
    });
    ASSERT_TRUE(waitFor(caseDriver->entered(Step::Probe)));
    ASSERT_EQ(controller.View().State, State::Connecting);

    Status disconnected = controller.Disconnect();

    ASSERT_EQ(attempt.wait_for(kSafety), std::future_status::ready);
    Status attempted = attempt.get();
    NetworkStatus status = controller.View();
    EXPECT_EQ(caseDriver->calls(Step::Cleanup), 1) << "the attempt's cleanup, and only it";
    if (c.cleanupFails) {
      EXPECT_EQ(CodeOf(attempted), ErrorCode::NETWORK_RECOVERY_REQUIRED);
      EXPECT_EQ(CodeOf(disconnected), ErrorCode::NETWORK_RECOVERY_REQUIRED);
      EXPECT_EQ(status.State, State::RecoveryRequired);
    } else {
      EXPECT_EQ(CodeOf(attempted), ErrorCode::CANCELLED) << "asked for, so not a time-out";
      EXPECT_TRUE(disconnected.ok());
      EXPECT_EQ(status.State, State::Disconnected);
      // The attempt did the cleanup and left its own code here. A disconnect that cleans up by
      // itself leaves no error, as the test of an attempt already marked connected shows.
      EXPECT_EQ(status.LastError, ErrorCode::CANCELLED);
      EXPECT_FALSE(caseDriver->networkChanged());
    }
    EXPECT_FALSE(status.DesiredConnected);
  }
}

TEST_F(NetworkRaceTest, DisconnectWhileTheCommitIsInFlightUndoesIt) {
  // The helper commits, but the answer comes back after the disconnect raised the generation.
  driver->hold(Step::Commit, /*ignoreContext=*/true);
  auto& attempt = connectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Commit)));

  auto& disconnect = disconnectAsync();
  // Only once the disconnect has joined may the commit answer. Released earlier, the attempt could
  // end as connected, and this would test an ordinary disconnect.
  ASSERT_TRUE(waitForJoins(1));
  driver->release(Step::Commit);

  EXPECT_EQ(failureCode(attempt), ErrorCode::CANCELLED);
  EXPECT_TRUE(succeeded(disconnect));
  EXPECT_FALSE(driver->committed());
  EXPECT_FALSE(driver->networkChanged());
  EXPECT_EQ(net.View().State, State::Disconnected);
}

TEST_F(NetworkRaceTest, DisconnectJoiningAnAttemptMarkedConnectedStillEndsTheConnection) {
  struct Case {
    std::string_view name;
    bool cleanupFails;
  };
  constexpr Case kCases[] = {{"cleanup passes", false}, {"cleanup fails", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeClock caseClock;
    auto caseDriver = std::make_shared<FakeNetworkDriver>(caseClock);
    Signal connected;
    Signal letGo;
    Signal joined;
    // The publish callback needs the controller that is still being constructed, so it goes
    // through this pointer, which is set right after construction and before the first call.
    NetworkController* self = nullptr;
    NetworkController controller(
        caseDriver,
        [&] {
          // Holds the attempt inside its own publication: the state already reads Connected, but
          // Connect has not returned. The `fired()` check stops only the first such publication,
          // so later ones pass through.
          if (!connected.fired() && self->View().State == State::Connected) {
            connected.fire();
            letGo.wait(Context::background());
          }
        },
        caseClock, {}, [&] { joined.fire(); });
    self = &controller;
    if (c.cleanupFails) {
      caseDriver->fail(Step::Cleanup, NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
    }

    std::future<Status> attempt;
    std::future<Status> disconnect;
    // Destroyed before the two futures above, so `letGo` fires before their destructors wait for
    // the calls.
    ReleaseOnExit release([&] { letGo.fire(); });
    attempt = std::async(std::launch::async, [&] {
      return controller.Connect(Context::background(), candidateFor("first"));
    });
    ASSERT_TRUE(waitFor(connected));
    disconnect = std::async(std::launch::async, [&] { return controller.Disconnect(); });
    // The disconnect has now joined an attempt that can no longer be cancelled. That attempt ends
    // well and does no cleanup, so the disconnect has to run one itself after the wait.
    ASSERT_TRUE(waitFor(joined));
    letGo.fire();

    ASSERT_EQ(attempt.wait_for(kSafety), std::future_status::ready);
    ASSERT_EQ(disconnect.wait_for(kSafety), std::future_status::ready);
    EXPECT_TRUE(attempt.get().ok()) << "the attempt had committed";
    Status disconnected = disconnect.get();
    NetworkStatus status = controller.View();
    ASSERT_EQ(caseDriver->calls(Step::Cleanup), 1) << "the disconnect's own cleanup";
    // The limit of a disconnect's cleanup. A failed attempt's cleanup gets at most 3 s, so this
    // also tells whose cleanup it was.
    EXPECT_EQ(caseDriver->last(Step::Cleanup)->timeLeft, seconds(5));
    if (c.cleanupFails) {
      EXPECT_EQ(CodeOf(disconnected), ErrorCode::NETWORK_RECOVERY_REQUIRED);
      EXPECT_EQ(status.State, State::RecoveryRequired);
      EXPECT_EQ(status.LastError, ErrorCode::NETWORK_RECOVERY_REQUIRED);
    } else {
      EXPECT_TRUE(disconnected.ok());
      EXPECT_EQ(status.State, State::Disconnected);
      EXPECT_EQ(status.LastError, std::nullopt);
      EXPECT_FALSE(caseDriver->networkChanged()) << "the tunnel is down";
    }
    EXPECT_FALSE(status.DesiredConnected);
  }
}

TEST_F(NetworkRaceTest, ConnectDuringADisconnectIsRefusedAndDisconnectsJoin) {
  driver->hold(Step::Cleanup);
  auto& first = disconnectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Cleanup)));
  EXPECT_EQ(net.View().State, State::Disconnecting);

  // Called on the test's own thread while the cleanup is held. The call has to be refused at once:
  // if it waited for the disconnect, the release further down would not be reached.
  EXPECT_EQ(CodeOf(net.Connect(Context::background(), candidateFor("x"))), ErrorCode::CANCELLED);
  EXPECT_EQ(driver->calls(Step::Prepare), 0);

  CancelSource impatient;
  auto& abandoned = disconnectAsync(impatient.context());
  ASSERT_TRUE(waitForJoins(1));
  auto& patient = disconnectAsync();
  // Joins are counted over the whole test, so the second one brings the count to 2. Both callers
  // are then known to be waiting before one of them gives up.
  ASSERT_TRUE(waitForJoins(2));
  impatient.cancel();
  EXPECT_EQ(failureCode(abandoned), ErrorCode::CANCELLED);

  driver->release(Step::Cleanup);
  EXPECT_TRUE(succeeded(first));
  EXPECT_TRUE(succeeded(patient));
  EXPECT_EQ(driver->calls(Step::Cleanup), 1);
  EXPECT_EQ(net.View().Generation, 1u) << "joined disconnects change nothing";
}

TEST_F(NetworkRaceTest, ExternalFailureInTheMiddleOfAnAttempt) {
  // The step answers only when released, so the report can be seen before the attempt reacts;
  // it then answers with the pipe failure a dropped helper gives.
  driver->hold(Step::Start, /*ignoreContext=*/true);
  driver->fail(Step::Start, NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
  auto& attempt = connectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Start)));

  // Takes effect without waiting for the attempt, whose step is still held. The state, the error
  // and the generation can therefore be checked before the step answers.
  net.ExternalFailure(ErrorCode::NETWORK_RECOVERY_REQUIRED);

  NetworkStatus reported = net.View();
  EXPECT_EQ(reported.State, State::RecoveryRequired);
  EXPECT_EQ(reported.LastError, ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_FALSE(reported.DesiredConnected);
  // The attempt raised it to 1 and the report to 2. The attempt is then no longer the current one,
  // so its result cannot count as a connection.
  EXPECT_EQ(reported.Generation, 2u);
  EXPECT_TRUE(driver->last(Step::Start)->ctx.done()) << "the attempt was cancelled";

  driver->release(Step::Start);
  EXPECT_EQ(failureCode(attempt), ErrorCode::CANCELLED)
      << "cancelled by the report, whatever the step said";
  NetworkStatus after = net.View();
  EXPECT_EQ(driver->calls(Step::Probe), 0);
  EXPECT_EQ(driver->calls(Step::Cleanup), 1);
  // The attempt's own cleanup still runs after the report, and its success replaces the reported
  // RecoveryRequired.
  EXPECT_EQ(after.State, State::Disconnected) << "its cleanup passed";
  EXPECT_EQ(after.LastError, ErrorCode::CANCELLED);
  EXPECT_FALSE(driver->networkChanged());
}

TEST_F(NetworkRaceTest, TicketArrivingAfterThePrepareLimitIsRefusedAndCleanedUp) {
  driver->hold(Step::Prepare, /*ignoreContext=*/true);
  auto& attempt = connectAsync();
  ASSERT_TRUE(waitFor(driver->entered(Step::Prepare)));

  // Exactly the prepare limit, which already counts as over. The step ignores its context, so it
  // still delivers a ticket after the release.
  clock.advance(seconds(10));
  EXPECT_TRUE(driver->last(Step::Prepare)->ctx.done());
  driver->release(Step::Prepare);

  EXPECT_EQ(failureCode(attempt), ErrorCode::CONNECT_TIMEOUT);
  EXPECT_EQ(driver->calls(Step::Protect), 0);
  ASSERT_EQ(driver->calls(Step::Cleanup), 1) << "the late session is undone";
  // The whole attempt has 15 s, so 5 s are left after the 10 s of Prepare, but a cleanup gets no
  // more than 3 s.
  EXPECT_EQ(driver->last(Step::Cleanup)->timeLeft, seconds(3));
  EXPECT_EQ(net.View().State, State::Disconnected);
  EXPECT_EQ(net.View().LastError, ErrorCode::CONNECT_TIMEOUT);
}

TEST_F(NetworkRaceTest, CallersOwnContextEndingIsATimeOut) {
  driver->hold(Step::Probe);
  CancelSource caller;
  auto& attempt = connectAsync(caller.context());
  ASSERT_TRUE(waitFor(driver->entered(Step::Probe)));

  caller.cancel();

  EXPECT_EQ(failureCode(attempt), ErrorCode::CONNECT_TIMEOUT) << "nobody asked for this cancellation";
  EXPECT_EQ(driver->calls(Step::Commit), 0);
  EXPECT_EQ(driver->calls(Step::Cleanup), 1);
  // The caller's context has already ended here, so a cleanup that ran on it would have been cut
  // off on entry and the session left in place.
  EXPECT_FALSE(driver->last(Step::Cleanup)->endedAtEntry) << "the cleanup has its own context";
  NetworkStatus status = net.View();
  EXPECT_EQ(status.State, State::Disconnected);
  EXPECT_EQ(status.LastError, ErrorCode::CONNECT_TIMEOUT);
  EXPECT_FALSE(status.DesiredConnected);
}

// The caller withdrawing its attempt (its validity turning false while a step runs) is a
// cancellation it asked for, not a connection that failed to come up.
TEST_F(NetworkRaceTest, ValidityTurningFalseMidwayIsCancelled) {
  std::atomic<bool> stillValid{true};
  driver->hold(Step::Start);
  auto& attempt = connectAsync(Context::background(), [&] { return stillValid.load(); });
  ASSERT_TRUE(waitFor(driver->entered(Step::Start)));

  // Set before the release, so the question asked after Start already gets false. Start itself
  // succeeds; that answer alone keeps Probe from running.
  stillValid = false;
  driver->release(Step::Start);

  EXPECT_EQ(failureCode(attempt), ErrorCode::CANCELLED);
  EXPECT_EQ(net.View().LastError, ErrorCode::CANCELLED);
  EXPECT_EQ(driver->calls(Step::Probe), 0);
  EXPECT_EQ(net.View().State, State::Disconnected);
}

}  // namespace
}  // namespace kestrove::desktop
