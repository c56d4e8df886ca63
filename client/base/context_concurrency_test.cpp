// Races of the concurrency primitives; these also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/base/context.h"
#include "client/base/signal.h"
#include "client/base/task_group.h"

namespace kestrove {
namespace {

// Caps the polling loop that watches another thread's progress. The loop leaves as soon as the
// awaited value shows up, so only a failing run spends this time.
constexpr auto kGenerous = std::chrono::seconds(30);

// A waiter may reach `wait` before or after the cancel. `wait` tests the ended flag under the
// context's lock before it sleeps, so a late thread returns at once and the count is exact in both
// cases.
TEST(ContextConcurrency, CancelReachesManyWaitersAcrossTheTree) {
  CancelSource root;
  std::vector<CancelSource> children;
  for (int i = 0; i < 8; ++i) children.emplace_back(root.context());
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 32; ++i) {
    // Four threads share each child: threads 0, 8, 16 and 24 wait on child 0. The thread captures
    // its own copy of the handle, which keeps the context's state alive.
    Context ctx = children[static_cast<std::size_t>(i % 8)].context();
    waiters.emplace_back([ctx, &woke] {
      ctx.wait();
      woke.fetch_add(1);
    });
  }
  root.cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 32);
  for (auto& child : children) EXPECT_EQ(child.context().reason(), EndReason::Cancelled);
}

TEST(ContextConcurrency, DeadlineThroughTheFakeClockWakesWaiters) {
  FakeClock clock;
  CancelSource source(Context::background(), clock, std::chrono::seconds(10));
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([ctx = source.context(), &woke] {
      ctx.wait();
      woke.fetch_add(1);
    });
  }
  // Nine seconds stop short of the timer at ten, so the clock just moves. The next second makes
  // the timer due exactly at the target, which counts as passed, and it fires inside `advance` on
  // this thread.
  clock.advance(std::chrono::seconds(9));
  EXPECT_FALSE(source.context().done());
  clock.advance(std::chrono::seconds(1));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_EQ(source.context().reason(), EndReason::DeadlineExceeded);
}

// Creation and cancellation meet at the parent's lock. Either the child is listed before `end`
// takes the list, and is ended through it, or its constructor finds the parent ended and takes
// over the reason. No interleaving leaves a child running.
TEST(ContextConcurrency, ChildrenCreatedWhileTheParentIsCancelledAllEnd) {
  for (int round = 0; round < 20; ++round) {
    CancelSource root;
    std::vector<CancelSource> made;  // kept alive past the check: destroying one would cancel it
    made.reserve(64);
    std::thread maker([&] {
      for (int i = 0; i < 64; ++i) made.emplace_back(root.context());
    });
    root.cancel();
    // The maker fills the vector without a lock, so it may be read only after this join.
    maker.join();
    for (auto& source : made) EXPECT_TRUE(source.context().done());
  }
}

// `reset` has two outcomes. It erases the entry under the state's lock and the callback never
// runs, or `end` has already taken the entry and `reset` blocks on the callback mutex until the
// callbacks have returned. Many rounds give both a chance to occur.
TEST(ContextConcurrency, WithdrawingACallbackWhileItRunsWaitsForIt) {
  for (int round = 0; round < 200; ++round) {
    CancelSource source;
    // On the heap so that it can be freed right after `reset`; a callback still running then would
    // touch freed memory.
    auto flag = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* raw = flag.get();
    DoneRegistration reg = source.context().onDone([raw] { raw->fetch_add(1); });
    std::thread canceller([&] { source.cancel(); });
    reg.reset();
    // After reset returns the callback is either not run or has finished: freeing is safe.
    flag.reset();
    canceller.join();
  }
}

TEST(SignalConcurrency, ManyWaitersSeeOneFire) {
  Signal signal;
  // Not cancelled while the threads wait, so a true result can come only from the fire.
  CancelSource never;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.emplace_back([&] {
      if (signal.wait(never.context())) woke.fetch_add(1);
    });
  }
  // Some waiters may not have started yet. All 16 must still return true, so a fire has to stay
  // visible to those who come later.
  signal.fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 16);
  EXPECT_TRUE(signal.fired());

  Signal unfired;
  CancelSource stop;
  std::thread waiter([&] { EXPECT_FALSE(unfired.wait(stop.context())); });
  stop.cancel();
  waiter.join();
}

// The consumer reads the newest value after each wake, so many notifications may share one wake,
// but the last value must still get through.
TEST(ChangeQueueConcurrency, NoChangeIsLostAndBurstsCollapse) {
  ChangeQueue queue;
  CancelSource stop;
  std::atomic<int> published{0};  // the value the consumer last saw
  std::atomic<int> latest{0};     // the value producers last wrote
  std::atomic<int> wakes{0};
  std::thread consumer([&] {
    while (queue.wait(stop.context())) {
      wakes.fetch_add(1);
      published.store(latest.load());
    }
  });
  constexpr int kChanges = 5000;
  std::vector<std::thread> producers;
  std::atomic<int> counter{0};
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kChanges / 4; ++i) {
        // Four producers make 1250 changes each, so the numbers handed out run from 1 to 5000
        // without repeats.
        int v = counter.fetch_add(1) + 1;
        // Raises `latest` to at least `v` and never lowers it. A failed exchange reloads `seen`: a
        // producer holding 7 that finds 9 leaves 9 in place. A plain store could let an older
        // number overwrite 5000.
        int seen = latest.load();
        while (seen < v && !latest.compare_exchange_weak(seen, v)) {
        }
        // Must follow the write to `latest`. Notifying first could let the consumer wake, read the
        // old value and sleep again with the last change unseen.
        queue.notify();
      }
    });
  }
  for (auto& t : producers) t.join();
  // The last change must be published: wait for it without a timed assertion.
  const auto until = std::chrono::steady_clock::now() + kGenerous;
  while (published.load() != kChanges && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  stop.cancel();
  consumer.join();
  EXPECT_EQ(published.load(), kChanges);
  // A wake needs at least one notification behind it, so there cannot be more wakes than changes;
  // how many fewer depends on scheduling.
  EXPECT_LE(wakes.load(), kChanges);
  EXPECT_GE(wakes.load(), 1);
}

TEST(ChangeQueueConcurrency, NotificationsBeforeAWaitCollapseIntoOne) {
  ChangeQueue queue;
  for (int i = 0; i < 10; ++i) queue.notify();
  EXPECT_TRUE(queue.tryTake());
  EXPECT_FALSE(queue.tryTake());
}

TEST(TaskGroupConcurrency, StopCancelsAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(group.spawn([&](const Context& ctx) {
      ctx.wait();
      finished.fetch_add(1);
    }));
  }
  // A task that has not reached its `wait` yet finds its context already ended and still counts
  // itself, so the total is 8 whenever the stop lands.
  group.stop();
  EXPECT_EQ(finished.load(), 8);
  EXPECT_FALSE(group.spawn([](const Context&) {})) << "no task starts after stop";
  group.stop();  // idempotent
}

TEST(TaskGroupConcurrency, ParentCancellationReachesTasksAndFinishedThreadsAreReaped) {
  CancelSource parent;
  TaskGroup group(parent.context());
  std::atomic<int> quick{0};
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(group.spawn([&](const Context&) { quick.fetch_add(1); }));
  }
  // Waiting does not close the group: the spawn further down must still be accepted.
  group.wait();
  EXPECT_EQ(quick.load(), 100);

  Signal started;
  std::atomic<bool> sawCancel{false};
  ASSERT_TRUE(group.spawn([&](const Context& ctx) {
    started.fire();
    ctx.wait();
    sawCancel = true;
  }));
  // Makes sure the task is running before the parent is cancelled, so the cancellation has to
  // reach a live task.
  started.wait(Context::background());
  parent.cancel();
  group.wait();
  EXPECT_TRUE(sawCancel.load());
}

// Threads that wait for the next task are handed tasks from several spawning threads at once,
// while other tasks end and their threads start waiting; every task runs exactly once, and stop
// ends the waiting threads as well as the running ones.
TEST(TaskGroupConcurrency, KeptThreadsTakeTasksFromManySpawners) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TaskGroup group(Context::background(), std::chrono::hours(1));
    std::atomic<int> ran{0};
    constexpr int kSpawners = 4;
    constexpr int kTasks = 100;
    std::vector<std::thread> spawners;
    for (int s = 0; s < kSpawners; ++s) {
      spawners.emplace_back([&] {
        for (int i = 0; i < kTasks; ++i) {
          EXPECT_TRUE(group.spawn([&](const Context&) { ran.fetch_add(1); }));
        }
      });
    }
    for (auto& spawner : spawners) spawner.join();
    group.wait();
    // An exact count catches both a lost task and one run twice: 4 spawners with 100 tasks each
    // give 400.
    EXPECT_EQ(ran.load(), kSpawners * kTasks);
    // Half the rounds stop while the last tasks may still be ending.
    if (round % 2 == 1) {
      // Odd rounds stop with no `wait` after these eight, and the total must be 408: a task
      // accepted before the stop still runs.
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(group.spawn([&](const Context&) { ran.fetch_add(1); }));
    }
    group.stop();
    EXPECT_EQ(ran.load(), kSpawners * kTasks + (round % 2 == 1 ? 8 : 0));
  }
}

}  // namespace
}  // namespace kestrove
