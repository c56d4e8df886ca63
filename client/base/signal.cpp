#include "client/base/signal.h"

namespace kestrove {

bool waitEither(const Context& a, const Context& b) {
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  auto wake = [&] {
    std::lock_guard lock(mu);
    woke = true;
    cv.notify_all();
  };
  {
    DoneRegistration ra = a.onDone(wake);
    DoneRegistration rb = b.onDone(wake);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return woke; });
    // Unlock before the registrations go: removing one waits for a callback that is running.
    lock.unlock();
  }
  return a.done();
}

bool Signal::wait(const Context& ctx) const { return waitEither(asContext(), ctx); }

void ChangeQueue::notify() {
  // Signalled under the lock: a consumer that wakes may destroy the queue as soon as it can take
  // the lock, so the producer must be done with the condition variable by then.
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_one();
}

bool ChangeQueue::wait(const Context& ctx) {
  DoneRegistration reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.done(); });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool ChangeQueue::tryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

}  // namespace kestrove
