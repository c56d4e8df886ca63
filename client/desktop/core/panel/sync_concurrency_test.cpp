// Races between callers of the sync coordinator, `Cancel` and the coordinator's own task. Panel
// calls are held on signals and released by the test, and joins are counted through the
// coordinator's join callback, so every interleaving here is forced, never hoped for; the bounded
// real-time waits only keep a broken build from hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/sync.h"
#include "client/desktop/core/model/testing/sample_records.h"
#include "client/desktop/core/panel/testing/fake_panel.h"

namespace kestrove::desktop {
namespace {

using testing::FakePanel;
using testing::PanelOp;

// The fake clock is never advanced here, so these limits count real time.
constexpr std::chrono::seconds kSafety{30};

// One endpoint only, so a sync makes at most one account fetch and the call counts below tell how
// many syncs ran.
BuildConfig testBuild() {
  BuildConfig b;
  b.productId = "kestrove-network";
  b.environment = "production";
  b.adapterId = "v2board-explicit-v1";
  b.deploymentVerified = true;
  b.apiEndpoints = {{"api-1", "https://a.example.com", 10}};
  return b;
}

// An account without expiry or quota, observed at the fake clock's start.
Account testAccount() {
  Account a = testing::sampleAccount();
  a.expiryKind = "unlimited";
  a.expiresAt.reset();
  a.quotaKind = "unlimited";
  a.usedBytes.reset();
  a.quotaBytes.reset();
  a.observedAt = "2023-11-14T22:13:20Z";
  return a;
}

bool waitFor(const Signal& signal) {
  return signal.asContext().waitForReal(kSafety);
}

class SyncRaceTest : public ::testing::Test {
 protected:
  // The descriptor is marked authoritatively empty and the body is empty, so a full sync can
  // commit without a node. The coordinator is created last, in the body, when every member that
  // its hooks and join callback reach through `this` exists.
  SyncRaceTest() {
    panel->account(testAccount());
    panel->descriptor(
        SubscriptionDescriptor{"https://sub.example.com/s", "v2ray-uri-base64-v1", true});
    panel->nodes(std::string());
    sync = std::make_unique<SyncCoordinator>(testBuild(), panel, pool, hooks(), clock, random,
                                             [this] { onJoin(); });
  }

  // The order matters. A test that stops at a failed ASSERT may leave a panel call held, and the
  // unbounded `wait` below would hang unless it is released first. The callers' threads use
  // `sync`, so it goes only after they have ended.
  ~SyncRaceTest() override {
    panel->releaseAll();
    for (auto& task : tasks) {
      // `get` leaves a future invalid, and waiting on an invalid one is undefined.
      if (task.valid()) task.wait();
    }
    sync.reset();
  }

  SyncHooks hooks() {
    SyncHooks h;
    h.Session = [this]() -> std::optional<Session> {
      MutexLock lock(mu);
      if (!loggedIn) return std::nullopt;
      return Session{"acc-1", "user@example.com", "token", "gen-1"};
    };
    h.AccountCurrent = [](const std::string&, const Account&) { return true; };
    h.RestrictCurrent = [](const std::string&, ErrorCode) { return true; };
    h.Parse = [](const Context&, std::shared_ptr<const std::string>,
                 const SubscriptionDescriptor& descriptor) -> Result<ParsedNodes> {
      ParsedNodes parsed;
      parsed.authoritativeEmpty = descriptor.authoritativeEmpty;
      return parsed;
    };
    h.Commit = [this](const Context&, const Snapshot&) -> Status {
      MutexLock lock(mu);
      ++commits;
      return okStatus();
    };
    h.DoneCurrent = [this](const std::string&, std::optional<ErrorCode> code) {
      MutexLock lock(mu);
      dones.push_back(code);
    };
    return h;
  }

  // `std::launch::async` gives each caller its own thread; a deferred call would not start before
  // `get`. The futures live in a list because its `push_back` leaves earlier elements in place, so
  // the returned references stay valid.
  std::future<Status>& requestAsync(bool full, const Context& ctx = Context::background()) {
    tasks.push_back(
        std::async(std::launch::async, [this, full, ctx] { return sync->Request(ctx, full); }));
    return tasks.back();
  }

  static bool ended(std::future<Status>& task) {
    return task.wait_for(kSafety) == std::future_status::ready;
  }
  // Consumes the future through `get`, so it may be called once per request. After a timeout `get`
  // is skipped, as it would block without limit.
  static bool succeeded(std::future<Status>& task) { return ended(task) && task.get().ok(); }
  // A look at this moment only; it is conclusive while a held panel call keeps the sync from
  // ending.
  static bool stillWaiting(std::future<Status>& task) {
    return task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

  // `n` counts joins since the fixture was built, not since the last wait. The deadline is
  // absolute, so wake-ups for smaller counts do not lengthen it, and the count is read again on a
  // timeout in case the last join came with it.
  bool waitForJoins(int n) {
    const auto until = std::chrono::steady_clock::now() + kSafety;
    MutexLock lock(joinMu);
    while (joins < n) {
      if (!joinCv.waitUntil(lock, until)) return joins >= n;
    }
    return true;
  }

  std::vector<std::optional<ErrorCode>> reported() {
    MutexLock lock(mu);
    return dones;
  }
  int committed() {
    MutexLock lock(mu);
    return commits;
  }

  FakeClock clock;
  FixedRandom random{std::string("\0\0\0\0\0\0\x10\0", 8)};
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>(clock);
  std::shared_ptr<EndpointPool> pool =
      std::make_shared<EndpointPool>(testBuild().apiEndpoints, clock);
  std::list<std::future<Status>> tasks;

  Mutex mu;
  bool loggedIn KN_GUARDED_BY(mu) = true;
  int commits KN_GUARDED_BY(mu) = 0;
  std::vector<std::optional<ErrorCode>> dones KN_GUARDED_BY(mu);

  std::unique_ptr<SyncCoordinator> sync;

 private:
  void onJoin() {
    {
      MutexLock lock(joinMu);
      ++joins;
    }
    joinCv.notifyAll();
  }

  Mutex joinMu;
  CondVar joinCv;
  int joins KN_GUARDED_BY(joinMu) = 0;
};

// Waiting for the account call and then for both joins puts all three callers on one sync before
// it can end. Without the second wait a late caller could start a sync of its own and the fetch
// count would be 2.
TEST_F(SyncRaceTest, CallersAtOnceShareOneSync) {
  panel->hold(PanelOp::FetchAccount);
  auto& first = requestAsync(false);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchAccount)));
  auto& second = requestAsync(false);
  auto& third = requestAsync(false);
  ASSERT_TRUE(waitForJoins(2));
  EXPECT_TRUE(stillWaiting(first));
  panel->release(PanelOp::FetchAccount);

  EXPECT_TRUE(succeeded(first));
  EXPECT_TRUE(succeeded(second));
  EXPECT_TRUE(succeeded(third));
  EXPECT_EQ(panel->count(PanelOp::FetchAccount), 1u);
  EXPECT_EQ(reported(), std::vector<std::optional<ErrorCode>>{std::nullopt});
}

TEST_F(SyncRaceTest, AFullRequestDuringAnAccountSyncRunsAFullSyncRightAfter) {
  panel->hold(PanelOp::FetchAccount);
  panel->hold(PanelOp::FetchNodes);
  auto& account = requestAsync(false);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchAccount)));
  auto& full = requestAsync(true);
  ASSERT_TRUE(waitForJoins(1));
  // Opens the account call for both syncs: the queued one fetches the account again and then stops
  // at the held node download.
  panel->release(PanelOp::FetchAccount);

  // The queued full sync is running: neither caller has been let go.
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchNodes)));
  EXPECT_TRUE(stillWaiting(account));
  EXPECT_TRUE(stillWaiting(full));
  panel->release(PanelOp::FetchNodes);

  EXPECT_TRUE(succeeded(account));
  EXPECT_TRUE(succeeded(full));
  EXPECT_EQ(panel->count(PanelOp::FetchAccount), 2u);
  EXPECT_EQ(panel->count(PanelOp::FetchNodes), 1u);
  EXPECT_EQ(committed(), 1);
  EXPECT_EQ(reported(), (std::vector<std::optional<ErrorCode>>{std::nullopt, std::nullopt}));
}

// A full sync already does the work of either kind of request, so both callers just join: one
// account fetch and one commit serve all three.
TEST_F(SyncRaceTest, RequestsDuringAFullSyncQueueNothing) {
  panel->hold(PanelOp::FetchNodes);
  auto& first = requestAsync(true);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchNodes)));
  auto& full = requestAsync(true);
  auto& account = requestAsync(false);
  ASSERT_TRUE(waitForJoins(2));
  panel->release(PanelOp::FetchNodes);

  EXPECT_TRUE(succeeded(first));
  EXPECT_TRUE(succeeded(full));
  EXPECT_TRUE(succeeded(account));
  EXPECT_EQ(panel->count(PanelOp::FetchAccount), 1u);
  EXPECT_EQ(committed(), 1);
}

TEST_F(SyncRaceTest, CancelDropsTheQueuedFullSyncAndReleasesEveryCaller) {
  panel->hold(PanelOp::FetchAccount);
  auto& account = requestAsync(false);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchAccount)));
  auto& full = requestAsync(true);
  ASSERT_TRUE(waitForJoins(1));

  // The held call gives up as soon as the sync's context ends, as the transport does.
  sync->Cancel();
  EXPECT_TRUE(succeeded(account));
  EXPECT_TRUE(succeeded(full));
  EXPECT_EQ(panel->count(PanelOp::FetchAccount), 1u);
  // The queued full sync would have been the first to ask for a descriptor, so zero shows that it
  // never began.
  EXPECT_EQ(panel->count(PanelOp::FetchSubscriptionDescriptor), 0u);
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(sync->blockedUntil(), 0);
}

TEST_F(SyncRaceTest, AFullRequestAfterCancelRunsAgainOnceTheCancelledSyncEnds) {
  // The node download does not notice the cancellation, so the sync is still running when the
  // new request arrives.
  panel->hold(PanelOp::FetchNodes, /*ignoreContext=*/true);
  auto& cancelled = requestAsync(true);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchNodes)));
  sync->Cancel();
  // Unlike a request that joins a live full sync, this one is queued, because the run it joins was
  // cancelled and will commit nothing.
  auto& again = requestAsync(true);
  ASSERT_TRUE(waitForJoins(1));
  panel->release(PanelOp::FetchNodes);

  EXPECT_TRUE(succeeded(cancelled));
  EXPECT_TRUE(succeeded(again));
  EXPECT_EQ(panel->count(PanelOp::FetchNodes), 2u);
  // Both syncs downloaded the nodes, but the cancelled one stopped before its commit.
  EXPECT_EQ(committed(), 1);
  // Only the second sync reports.
  EXPECT_EQ(reported(), std::vector<std::optional<ErrorCode>>{std::nullopt});
}

TEST_F(SyncRaceTest, ACallerThatGivesUpLeavesTheSyncRunning) {
  panel->hold(PanelOp::FetchAccount);
  CancelSource caller;
  // This request starts the sync, yet its context bounds only its own wait; the sync runs under a
  // context of the coordinator's.
  auto& impatient = requestAsync(true, caller.context());
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchAccount)));
  auto& patient = requestAsync(true);
  ASSERT_TRUE(waitForJoins(1));
  caller.cancel();
  ASSERT_TRUE(ended(impatient));
  Status status = impatient.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(CodeOf(status.error()), ErrorCode::CANCELLED);
  EXPECT_TRUE(stillWaiting(patient));

  panel->release(PanelOp::FetchAccount);
  EXPECT_TRUE(succeeded(patient));
  EXPECT_EQ(committed(), 1);
  EXPECT_EQ(reported(), std::vector<std::optional<ErrorCode>>{std::nullopt});
}

TEST_F(SyncRaceTest, DestroyingTheCoordinatorEndsTheSyncInProgress) {
  panel->hold(PanelOp::FetchNodes);
  auto& waiting = requestAsync(true);
  ASSERT_TRUE(waitFor(panel->entered(PanelOp::FetchNodes)));
  // The destructor cancels the sync and waits for its task. This hold ends with the sync's
  // context, so the task can finish; with `ignoreContext` the line would wait for a release that
  // comes only in the fixture's destructor.
  sync.reset();
  EXPECT_TRUE(succeeded(waiting));
  EXPECT_EQ(committed(), 0);
  EXPECT_TRUE(reported().empty());
}

// Here the interleaving is left to the scheduler, so only what holds in each one is checked. Of
// the 50 requests the 25 with an even index are full.
TEST_F(SyncRaceTest, ManyCallersAndCancelsEndWithEveryCallerReleased) {
  constexpr int kRounds = 50;
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    while (!stop.load()) sync->Cancel();
  });
  std::vector<std::future<Status>*> all;
  for (int i = 0; i < kRounds; ++i) all.push_back(&requestAsync(i % 2 == 0));
  for (std::future<Status>* task : all) EXPECT_TRUE(succeeded(*task));
  // The canceller must be gone before the last request, or it could cancel that sync too and leave
  // it without a report.
  stop.store(true);
  canceller.join();

  // Whatever was cancelled, the coordinator still serves a sync to its end.
  auto& last = requestAsync(true);
  EXPECT_TRUE(succeeded(last));
  EXPECT_FALSE(reported().empty());
  EXPECT_EQ(reported().back(), std::nullopt);
}

}  // namespace
}  // namespace kestrove::desktop
