#include "client/base/signal.h"

namespace kestrove {

bool waitEither(const Context& a, const Context& b) {
  struct Wake {
    Mutex mu;
    CondVar cv;
    bool woke KN_GUARDED_BY(mu) = false;
  } state;
  auto wake = [&state] {
    MutexLock lock(state.mu);
    state.woke = true;
    state.cv.notifyAll();
  };
  {
    DoneRegistration ra = a.onDone(wake);
    DoneRegistration rb = b.onDone(wake);
    MutexLock lock(state.mu);
    while (!state.woke) state.cv.wait(lock);
    // Unlock before the registrations go: removing one waits for a callback that is running.
    lock.unlock();
  }
  return a.done();
}

bool Signal::wait(const Context& ctx) const { return waitEither(asContext(), ctx); }

void ChangeQueue::notify() {
  // Signalled under the lock: a consumer that wakes may destroy the queue as soon as it can take
  // the lock, so the producer must be done with the condition variable by then.
  MutexLock lock(mu_);
  pending_ = true;
  cv_.notifyOne();
}

bool ChangeQueue::wait(const Context& ctx) {
  DoneRegistration reg = ctx.onDone([this] {
    MutexLock lock(mu_);
    cv_.notifyAll();
  });
  MutexLock lock(mu_);
  while (!pending_ && !ctx.done()) cv_.wait(lock);
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool ChangeQueue::tryTake() {
  MutexLock lock(mu_);
  return std::exchange(pending_, false);
}

}  // namespace kestrove
