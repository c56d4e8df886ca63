/*
 * Exercises cancellation, deadlines, clocks and `Result`, for the most part on a `FakeClock` moved
 * by hand. Timers then fire inside `advance` on the calling thread, and `cancel` ends the whole
 * subtree before it returns, so the effect can be asserted on the next line without waiting. The
 * `sleepFor` test needs a second thread to move the clock while the first one blocks. The
 * `SystemClock` tests run on real time and put generous limits on their waits, so a timer that
 * never fires gives a failure and not a hang.
 */
#include "client/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <vector>

#include "client/base/signal.h"

namespace kestrove {
namespace {

// Polls with a zero timeout, so it reports the state at this moment and never blocks. Nothing is
// read from the descriptor, so asking does not change the answer.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.reason().has_value());
  EXPECT_TRUE(bg.check().ok());
  EXPECT_FALSE(bg.deadline().has_value());
}

// `end` walks down through the list of children and holds no link upwards, so the parent and the
// sibling are out of its reach.
TEST(Context, CancelEndsTheSubtreeButNotTheParent) {
  CancelSource parent;
  CancelSource child(parent.context());
  CancelSource grandchild(child.context());
  CancelSource sibling(parent.context());

  child.cancel();
  EXPECT_TRUE(child.context().done());
  EXPECT_TRUE(grandchild.context().done());
  EXPECT_EQ(grandchild.context().reason(), EndReason::Cancelled);
  EXPECT_FALSE(parent.context().done());
  EXPECT_FALSE(sibling.context().done());
  EXPECT_TRUE(grandchild.context().check().error().is(ErrorCode::CANCELLED));
}

// The constructor sees that the parent has ended and ends the child with the parent's own reason,
// which is why this is `DeadlineExceeded` and not `Cancelled`.
TEST(Context, ChildOfAnEndedParentStartsEnded) {
  FakeClock clock;
  CancelSource parent(Context::background(), clock, milliseconds(10));
  clock.advance(milliseconds(10));
  ASSERT_EQ(parent.context().reason(), EndReason::DeadlineExceeded);
  CancelSource child(parent.context());
  EXPECT_EQ(child.context().reason(), EndReason::DeadlineExceeded);
}

TEST(Context, DestroyingTheSourceCancels) {
  Context kept;
  {
    CancelSource source;
    // The handle shares the context's state, so the state can still be asked for its reason after
    // the source is gone.
    kept = source.context();
  }
  EXPECT_EQ(kept.reason(), EndReason::Cancelled);
}

// The inner 60 seconds are later than the outer 5 on the same clock, so the child sets no timer of
// its own. It reports the outer deadline and ends, with the same reason, when the outer context
// does.
TEST(Context, DeadlineFiresOnTheFakeClockAndPropagatesItsReason) {
  FakeClock clock;
  CancelSource outer(Context::background(), clock, seconds(5));
  CancelSource inner(outer.context(), clock, seconds(60));
  // The earlier deadline applies to the child.
  EXPECT_EQ(inner.context().deadline(), outer.context().deadline());

  clock.advance(milliseconds(4999));
  EXPECT_FALSE(inner.context().done());
  clock.advance(milliseconds(1));
  EXPECT_EQ(outer.context().reason(), EndReason::DeadlineExceeded);
  EXPECT_EQ(inner.context().reason(), EndReason::DeadlineExceeded);
}

TEST(Context, OwnDeadlineEarlierThanParents) {
  FakeClock clock;
  CancelSource outer(Context::background(), clock, seconds(60));
  // Earlier than the parent's deadline, so this child gets its own timer, and its end does not
  // travel up.
  CancelSource inner(outer.context(), clock, seconds(1));
  clock.advance(seconds(1));
  EXPECT_EQ(inner.context().reason(), EndReason::DeadlineExceeded);
  EXPECT_FALSE(outer.context().done());
}

TEST(Context, DeadlinesOnDifferentClocksDoNotMask) {
  FakeClock slow;
  FakeClock other;
  // The parent's deadline is far in the future on its clock; the child's on another clock must
  // still fire, although its time point may compare as later.
  CancelSource parent(Context::background(), slow, std::chrono::hours(1));
  // Both fake clocks start at the same time point, 24 hours. The parent's deadline is 25 hours on
  // `slow`, the child's 26 hours and one second on `other`. A bare comparison would call the
  // child's later and give it no timer.
  other.advance(std::chrono::hours(2));
  CancelSource child(parent.context(), other, seconds(1));
  EXPECT_EQ(child.context().deadline(), other.monotonicNow() + seconds(1));
  other.advance(seconds(1));
  EXPECT_EQ(child.context().reason(), EndReason::DeadlineExceeded);
  EXPECT_FALSE(parent.context().done());

  // This deadline is five hours off on a clock that no longer moves, so only the parent's end,
  // when `slow` reaches its hour, can end the context.
  CancelSource second(parent.context(), other, std::chrono::hours(5));
  slow.advance(std::chrono::hours(1));
  EXPECT_EQ(second.context().reason(), EndReason::DeadlineExceeded) << "the parent's still applies";
}

TEST(Context, DeadlineAlreadyPassedEndsAtOnce) {
  FakeClock clock;
  // A zero timeout is already due, so `FakeClock::schedule` runs the callback before it returns
  // and the context has ended when the constructor finishes.
  CancelSource source(Context::background(), clock, Duration::zero());
  EXPECT_EQ(source.context().reason(), EndReason::DeadlineExceeded);
}

TEST(Context, CancelBeforeDeadlineKeepsReasonCancelled) {
  FakeClock clock;
  CancelSource source(Context::background(), clock, seconds(1));
  // The first end wins: it fixes the reason and cancels the timer, so passing the deadline later
  // changes nothing.
  source.cancel();
  clock.advance(seconds(2));
  EXPECT_EQ(source.context().reason(), EndReason::Cancelled);
}

// Two paths signal the descriptor. One made while the context runs is written to by `end`; one
// made afterwards is signalled by `fd` itself, since no later end would do it.
TEST(Context, FdBecomesReadableWhenEnded) {
  CancelSource before;
  int fd = before.context().fd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd));
  before.cancel();
  EXPECT_TRUE(readable(fd));

  CancelSource after;
  after.cancel();
  int late = after.context().fd();  // asked for only after it ended
  ASSERT_GE(late, 0);
  EXPECT_TRUE(readable(late));
  EXPECT_EQ(after.context().fd(), late) << "one descriptor per context";
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  CancelSource source;
  int ran = 0;
  int withdrawn = 0;
  DoneRegistration keep = source.context().onDone([&] { ++ran; });
  {
    // Leaving the scope destroys the registration, which takes the callback off the list before
    // the cancel.
    DoneRegistration gone = source.context().onDone([&] { ++withdrawn; });
  }
  source.cancel();
  source.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);

  int late = 0;
  // The callback runs inside `onDone` and nothing is stored, so the registration returned is empty
  // and its destruction does nothing.
  DoneRegistration immediate = source.context().onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "an ended context runs the callback at once";
}

TEST(Context, DetachedIgnoresItsOrigin) {
  CancelSource source;
  Context detached = source.context().detached();
  source.cancel();
  EXPECT_FALSE(detached.done());
}

TEST(SleepFor, EndsWithTheTimeOrTheContext) {
  FakeClock clock;
  // The clock is advanced from a timer so the sleeping thread is this one.
  CancelSource outer;
  Signal started;
  // Waits for the sleeper's timer before moving the clock. Advancing earlier would put the
  // sleeper's deadline three seconds after the new time, and nothing would ever reach it.
  std::thread advancer([&] {
    while (clock.pendingTimers() == 0) std::this_thread::yield();
    clock.advance(seconds(3));
  });
  EXPECT_TRUE(sleepFor(outer.context(), clock, seconds(3)).ok());
  advancer.join();

  outer.cancel();
  // The clock stands still here. The sleep returns because its inner context is created already
  // ended, and the result is taken from `outer`.
  Status cancelled = sleepFor(outer.context(), clock, seconds(3));
  EXPECT_TRUE(cancelled.error().is(ErrorCode::CANCELLED));
}

TEST(FakeClock, WallFollowsMonotonicAndCanBeSet) {
  FakeClock clock(1000);
  MonoTime start = clock.monotonicNow();
  clock.advance(milliseconds(250));
  EXPECT_EQ(clock.wallMs(), 1250);
  // Moves the wall anchor to 500 at the current monotonic time. The next 100 milliseconds are
  // counted from there, which gives 600, not 1350.
  clock.setWallMs(500);  // the user set the clock back
  EXPECT_EQ(clock.wallMs(), 500);
  EXPECT_EQ(clock.monotonicNow() - start, milliseconds(250)) << "monotonic time is untouched";
  clock.advance(milliseconds(-5));
  EXPECT_EQ(clock.monotonicNow() - start, milliseconds(250)) << "never backwards";
  clock.advance(milliseconds(100));
  EXPECT_EQ(clock.wallMs(), 600);
}

// Scheduled out of order on purpose; the queue sorts by time. The callbacks read the clock, which
// takes its lock, so this also needs `advance` to fire them with the lock released. Dropping a
// returned handle does not cancel its timer.
TEST(FakeClock, FiresTimersInOrderEachAtItsTime) {
  FakeClock clock;
  MonoTime start = clock.monotonicNow();
  std::vector<std::pair<int, Duration>> fired;
  clock.schedule(start + milliseconds(30), [&] { fired.emplace_back(3, clock.monotonicNow() - start); });
  clock.schedule(start + milliseconds(10), [&] { fired.emplace_back(1, clock.monotonicNow() - start); });
  TimerHandle cancelled =
      clock.schedule(start + milliseconds(20), [&] { fired.emplace_back(2, Duration{}); });
  cancelled.cancel();
  // The cancelled entry may stay in the queue until its turn comes, but it is not counted.
  EXPECT_EQ(clock.pendingTimers(), 2u);
  clock.advance(milliseconds(100));
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(milliseconds(10))));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(milliseconds(30))));
  // After the last timer the clock goes on to the full target and does not stop at 30.
  EXPECT_EQ(clock.monotonicNow() - start, milliseconds(100));
}

TEST(SystemClock, TimerFiresAndWallIsUnixMilliseconds) {
  // Declared before the source so that it is destroyed after it: a clock must outlive the timers
  // it holds.
  SystemClock clock;
  // A time in seconds would be about a thousand times smaller and fail this bound.
  EXPECT_GT(clock.wallMs(), 1'600'000'000'000);
  CancelSource source(Context::background(), clock, milliseconds(1));
  EXPECT_TRUE(source.context().waitForReal(std::chrono::seconds(10)));
  EXPECT_EQ(source.context().reason(), EndReason::DeadlineExceeded);
}

// The timer thread sleeps until the earliest pending time: a sooner timer, one after a cancelled
// earliest, and one set by a firing timer each fire at their own time, long before the later
// timer still pending; a clock ends with timers still pending.
TEST(SystemClock, EachTimerFiresAtItsOwnTimeWhateverElseIsPending) {
  using std::chrono::steady_clock;
  // Thirty times `kLimit`, so a timer held back until this one is due fails its wait instead of
  // just passing late.
  constexpr auto kLater = std::chrono::minutes(10);
  constexpr auto kLimit = std::chrono::seconds(20);
  SystemClock clock;
  // The first timer also starts the thread, which goes to sleep for ten minutes; the timers below
  // must cut that short. It is still pending when the clock is destroyed.
  TimerHandle later = clock.schedule(steady_clock::now() + kLater, [] {});

  Mutex mu;
  CondVar changed;
  std::vector<int> fired;
  // Runs on the clock's timer thread, so the list is shared with the test thread and needs the
  // mutex.
  auto record = [&](int which) {
    MutexLock lock(mu);
    fired.push_back(which);
    changed.notifyAll();
  };
  auto waitFor = [&](std::size_t count) {
    MutexLock lock(mu);
    // Fixed once before the loop, so wakes that bring too few entries do not extend the limit.
    const auto until = steady_clock::now() + kLimit;
    while (fired.size() < count) {
      if (!changed.waitUntil(lock, until)) break;
    }
    return fired.size() >= count;
  };

  (void)clock.schedule(steady_clock::now() + milliseconds(5), [&] { record(1); });
  ASSERT_TRUE(waitFor(1)) << "a sooner timer waited for the later one";

  TimerHandle cancelled = clock.schedule(steady_clock::now() + milliseconds(5), [&] { record(0); });
  (void)clock.schedule(steady_clock::now() + milliseconds(50), [&] { record(2); });
  // The thread may still wake at this timer's time. It then drops the entry without running it and
  // sets the kernel's timer for the next one. A 0 in the final list would show that it ran.
  cancelled.cancel();
  ASSERT_TRUE(waitFor(2)) << "a timer after a cancelled earliest one did not fire";

  (void)clock.schedule(steady_clock::now() + milliseconds(1), [&] {
    (void)clock.schedule(steady_clock::now() + milliseconds(5), [&] { record(4); });
    // Recorded after the inner timer is set, yet 3 comes before 4 for certain: one thread runs the
    // callbacks in turn, so the inner one cannot start until this one returns.
    record(3);
  });
  ASSERT_TRUE(waitFor(4)) << "a timer set by a firing timer did not fire";
  MutexLock lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Result, ValuesErrorsAndEarlyReturns) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return ErrorCode::INVALID_INPUT;
    return n / 2;
  };
  auto quarter = [&](int n) -> Result<int> {
    KN_ASSIGN_OR_RETURN(int h, half(n));
    KN_ASSIGN_OR_RETURN(int q, half(h));
    return q;
  };
  EXPECT_EQ(quarter(8).value(), 2);
  // Fails in the second step: half of 6 is 3, which is odd, and the macro hands that error to the
  // caller. For 8 the steps give 4 and then 2.
  EXPECT_TRUE(quarter(6).error().is(ErrorCode::INVALID_INPUT));

  auto check = [&](int n) -> Status {
    // Passes on an error and drops the value, so a `Result<int>` can be checked in a function that
    // returns `Status`.
    KN_TRY(half(n));
    return okStatus();
  };
  EXPECT_TRUE(check(2).ok());
  EXPECT_EQ(check(3).error().ownCode(), ErrorCode::INVALID_INPUT);

  Result<std::string> text = std::string("x");
  EXPECT_EQ(*text, "x");
  Result<std::string> failed = Error::plain("disk on fire");
  EXPECT_EQ(failed.valueOr("fallback"), "fallback");
  // A plain error carries text and no code, so there is none to find.
  EXPECT_FALSE(failed.error().firstCode().has_value());
  EXPECT_EQ(Error::wrap("saving", Error(ErrorCode::STORAGE_FAILED)).describe(),
            "saving: STORAGE_FAILED");
}

}  // namespace
}  // namespace kestrove
