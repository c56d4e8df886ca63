#include "client/base/clock.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace kestrove {

TimerHandle TimerQueue::add(MonoTime when, std::function<void()> fire) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  entries_.emplace(when, Entry{std::move(fire), cancelled});
  return TimerHandle(cancelled);
}

std::function<void()> TimerQueue::popDue(MonoTime now) {
  while (!entries_.empty() && entries_.begin()->first <= now) {
    Entry entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    if (!entry.cancelled->load()) return std::move(entry.fire);
  }
  return {};
}

std::size_t TimerQueue::pending() const {
  std::size_t n = 0;
  for (const auto& [when, entry] : entries_) n += entry.cancelled->load() ? 0 : 1;
  return n;
}

bool TimerQueue::nextTime(MonoTime* when) {
  while (!entries_.empty() && entries_.begin()->second.cancelled->load()) {
    entries_.erase(entries_.begin());
  }
  if (entries_.empty()) return false;
  *when = entries_.begin()->first;
  return true;
}

SystemClock::~SystemClock() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Wakes the thread at once, whichever it waits on.
    if (timerFd_ >= 0) (void)armLocked(MonoTime{});
  }
  wake_.notifyAll();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mu_);
  if (timerFd_ >= 0) ::close(timerFd_);
}

std::int64_t SystemClock::wallMs() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

MonoTime SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

bool SystemClock::armLocked(MonoTime when) {
  if (timerFd_ < 0) return false;
  // The steady clock is the kernel's monotonic clock; an absolute time of zero would disarm the
  // timer, so the earliest time set is its first nanosecond.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const std::int64_t ns = std::max<std::int64_t>(since.count(), 1);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

TimerHandle SystemClock::schedule(MonoTime when, std::function<void()> fire) {
  MutexLock lock(mu_);
  // The thread sleeps until the earliest time; only an earlier one needs to change that.
  MonoTime earliest;
  const bool sooner = !timers_.nextTime(&earliest) || when < earliest;
  TimerHandle handle = timers_.add(when, std::move(fire));
  if (!thread_.joinable()) {
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  if (sooner && !armLocked(when)) wake_.notifyAll();
  return handle;
}

void SystemClock::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (auto fire = timers_.popDue(std::chrono::steady_clock::now())) {
      lock.unlock();
      fire();
      lock.lock();
      continue;
    }
    MonoTime next;
    const bool pending = timers_.nextTime(&next);
    if (timerFd_ >= 0) {
      const int fd = timerFd_;
      // Nothing pending: the timer stays set for a time whose timers were all cancelled, and the
      // thread wakes once then, or at a sooner time that `schedule` sets.
      if (!pending || armLocked(next)) {
        lock.unlock();
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, -1);
        const bool failed = n < 0 && errno != EINTR;
        // The count of expiries is of no interest; an empty read (set again meanwhile) is fine.
        std::uint64_t expired = 0;
        if (n > 0 && ::read(fd, &expired, sizeof expired) < 0) expired = 0;
        lock.lock();
        if (!failed) continue;
      }
      // The kernel's timer failed: the condition variable serves from now on.
      ::close(timerFd_);
      timerFd_ = -1;
      continue;
    }
    if (pending) {
      wake_.waitUntil(lock, next);
    } else {
      wake_.wait(lock);
    }
  }
}

FakeClock::FakeClock(std::int64_t wallMs)
    : wallAnchorMs_(wallMs),
      wallAnchorMono_(MonoTime{} + std::chrono::hours(24)),
      mono_(wallAnchorMono_) {}

std::int64_t FakeClock::wallMs() const {
  MutexLock lock(mu_);
  return wallAnchorMs_ + std::chrono::duration_cast<milliseconds>(mono_ - wallAnchorMono_).count();
}

MonoTime FakeClock::monotonicNow() const {
  MutexLock lock(mu_);
  return mono_;
}

TimerHandle FakeClock::schedule(MonoTime when, std::function<void()> fire) {
  std::function<void()> now;
  TimerHandle handle;
  {
    MutexLock lock(mu_);
    if (when <= mono_) {
      now = std::move(fire);  // already due: fire at once, as a real clock would next tick
    } else {
      handle = timers_.add(when, std::move(fire));
      scheduled_.notifyAll();
    }
  }
  if (now) now();
  return handle;
}

void FakeClock::advance(Duration d) {
  if (d < Duration::zero()) return;
  MonoTime target;
  {
    MutexLock lock(mu_);
    target = mono_ + d;
  }
  for (;;) {
    std::function<void()> fire;
    {
      MutexLock lock(mu_);
      MonoTime next;
      if (!timers_.nextTime(&next) || next > target) {
        mono_ = target;
        return;
      }
      if (next > mono_) mono_ = next;
      fire = timers_.popDue(mono_);
    }
    if (fire) fire();
  }
}

void FakeClock::setWallMs(std::int64_t wallMs) {
  MutexLock lock(mu_);
  wallAnchorMs_ = wallMs;
  wallAnchorMono_ = mono_;
}

std::size_t FakeClock::pendingTimers() const {
  MutexLock lock(mu_);
  return timers_.pending();
}

bool FakeClock::waitForTimers(std::size_t n, Duration realLimit) const {
  const auto until = std::chrono::steady_clock::now() + realLimit;
  MutexLock lock(mu_);
  while (timers_.pending() < n) {
    if (!scheduled_.waitUntil(lock, until)) return timers_.pending() >= n;
  }
  return true;
}

}  // namespace kestrove
