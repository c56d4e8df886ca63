// Time seams. Every component reads time through a `Clock` handed to it, so tests can run on a
// `FakeClock` whose `advance` also fires the timers (and so the context deadlines) it passes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "client/base/mutex.h"

namespace kestrove {

using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Cancels a scheduled timer. Cancelling after it fired, or twice, does nothing.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled)
      : cancelled_(std::move(cancelled)) {}
  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in whole milliseconds.
  virtual std::int64_t wallMs() const = 0;
  // Monotonic time; only differences mean anything.
  virtual MonoTime monotonicNow() const = 0;
  // Runs `fire` once when the monotonic clock reaches `when`, on a thread of the clock's (the
  // system clock's timer thread, or the thread that advances a fake clock). `fire` must be short
  // and must not block. The clock must outlive the timers it holds.
  virtual TimerHandle schedule(MonoTime when, std::function<void()> fire) = 0;
  // Blocks until `ctx` ends or the monotonic clock reaches `when`; true when `ctx` ended. This
  // default waits on a timer; the system clock waits on the context alone, without its thread.
  virtual bool sleepUntil(const Context& ctx, MonoTime when);
};

// Timers shared by the real and the fake clock: an ordered queue of pending callbacks.
class TimerQueue {
 public:
  TimerHandle add(MonoTime when, std::function<void()> fire);
  // Removes and returns the earliest timer due at or before `now`, or an empty function.
  std::function<void()> popDue(MonoTime now);
  // The earliest pending time, if any; cancelled timers before it are dropped, so that no one
  // waits for a time at which nothing is left to fire.
  bool nextTime(MonoTime* when);
  // Timers neither fired nor cancelled.
  std::size_t pending() const;

 private:
  struct Entry {
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  std::multimap<MonoTime, Entry> entries_;
};

// The operating system's clocks, with a timer thread started on first use. The thread sleeps on
// a kernel timer set to the earliest pending time: a sooner timer resets it without waking the
// thread, which runs only when a time it was set for comes.
class SystemClock final : public Clock {
 public:
  SystemClock() = default;
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;

  std::int64_t wallMs() const override;
  MonoTime monotonicNow() const override;
  TimerHandle schedule(MonoTime when, std::function<void()> fire) override;
  bool sleepUntil(const Context& ctx, MonoTime when) override;

 private:
  void run();
  // Sets the kernel's timer to `when` (any time not after now fires at once); false when there
  // is no such timer, and the condition variable serves instead.
  bool armLocked(MonoTime when) KN_REQUIRES(mu_);

  Mutex mu_;
  CondVar wake_;
  TimerQueue timers_ KN_GUARDED_BY(mu_);
  bool stopping_ KN_GUARDED_BY(mu_) = false;
  std::thread thread_ KN_GUARDED_BY(mu_);
  // The kernel's timer that the thread sleeps on, made with the thread; -1 where none could be
  // made or waiting on it failed, and the thread waits on `wake_`, which every sooner timer
  // then notifies.
  int timerFd_ KN_GUARDED_BY(mu_) = -1;
};

// A clock that moves only when told. `advance` fires due timers in time order, each with the
// clock already set to its due time, on the calling thread and without holding the clock's lock.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t wallMs = 1'700'000'000'000);

  std::int64_t wallMs() const override;
  MonoTime monotonicNow() const override;
  TimerHandle schedule(MonoTime when, std::function<void()> fire) override;

  // Moves both clocks forward by `d` (negative durations are refused: monotonic time never goes
  // back), firing every timer it passes.
  void advance(Duration d);
  // Sets the wall clock alone, forwards or backwards, as a user changing the system time would.
  void setWallMs(std::int64_t wallMs);
  // Number of timers still pending (for tests that want to see a wait has begun).
  std::size_t pendingTimers() const;
  // Blocks until at least `n` timers are pending, that is until the code under test has begun
  // that many waits on this clock; false when `realLimit` of real time ran out first.
  bool waitForTimers(std::size_t n, Duration realLimit = std::chrono::seconds(20)) const;

 private:
  mutable Mutex mu_;
  // Wall time is the anchor plus the monotonic time passed since it was set.
  std::int64_t wallAnchorMs_ KN_GUARDED_BY(mu_);
  MonoTime wallAnchorMono_ KN_GUARDED_BY(mu_);
  MonoTime mono_ KN_GUARDED_BY(mu_);
  TimerQueue timers_ KN_GUARDED_BY(mu_);
  mutable CondVar scheduled_;
};

}  // namespace kestrove
