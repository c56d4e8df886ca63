/*
 * Each timer fires once: its callback runs the trim, then arms the next, so the interval counts
 * from the end of one trim. The callback holds the state by shared pointer and can finish after
 * the trimmer is gone.
 */
#include "client/desktop/platform/heap_trim.h"

#include <malloc.h>

#include <utility>

#include "client/base/mutex.h"

namespace kestrove::desktop::gtk {

// Shared with the pending timer, which may still fire while the trimmer goes away.
struct HeapTrimmer::State {
  Duration interval;
  std::function<void()> trim;
  Mutex mu;
  bool stopped KN_GUARDED_BY(mu) = false;
  TimerHandle timer KN_GUARDED_BY(mu);
};

HeapTrimmer::HeapTrimmer(Clock& clock, Duration interval, std::function<void()> trim)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->trim = trim ? std::move(trim) : [] { (void)malloc_trim(0); };
  arm(clock_, state_);
}

HeapTrimmer::~HeapTrimmer() {
  MutexLock lock(state_->mu);
  state_->stopped = true;
  state_->timer.cancel();
}

void HeapTrimmer::arm(Clock& clock, const std::shared_ptr<State>& state) {
  MutexLock lock(state->mu);
  if (state->stopped) return;
  state->timer = clock.schedule(clock.monotonicNow() + state->interval, [&clock, state] {
    {
      MutexLock firing(state->mu);
      if (state->stopped) return;
    }
    // Called without the lock, so the trim may itself destroy the trimmer; arm then finds stopped
    // set and schedules nothing.
    state->trim();
    arm(clock, state);
  });
}

}  // namespace kestrove::desktop::gtk
