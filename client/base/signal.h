// Small synchronisation pieces built on contexts.
#pragma once

#include "client/base/context.h"
#include "client/base/mutex.h"

namespace kestrove {

// A one-shot signal: fired once, seen by any number of waiters, never reset.
class Signal {
 public:
  void fire() { source_.cancel(); }
  bool fired() const { return source_.context().done(); }
  // Blocks until fired. True when fired, false when `ctx` ended first.
  bool wait(const Context& ctx) const;
  // The signal as a context (ends when fired), for poll() through its fd() or for onDone.
  const Context& asContext() const { return source_.context(); }

 private:
  CancelSource source_;
};

// The one-slot change queue: producers `notify`, one consumer `wait`s. Any number of notifications
// before the consumer wakes collapse into one wake; a notification that arrives while the
// consumer is busy with the previous one is kept for its next `wait`, so no change is lost.
class ChangeQueue {
 public:
  void notify();
  // Blocks until a change is pending and takes it (true), or until `ctx` ends (false).
  bool wait(const Context& ctx);
  // Takes a pending change without blocking.
  bool tryTake();

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ KN_GUARDED_BY(mu_) = false;
};

// Waits until either context ends; true when `a` ended (it wins a tie).
bool waitEither(const Context& a, const Context& b);

}  // namespace kestrove
