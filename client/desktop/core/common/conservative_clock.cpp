/*
 * Derives a time that never decreases: the largest of the mark so far, the wall reading, and the
 * anchor's wall time plus the monotonic time elapsed since.
 */
#include "client/desktop/core/common/conservative_clock.h"

#include <algorithm>

namespace kestrove::desktop {

// `start_` is declared before `anchorMono_`, whose initialiser calls `mono()` and needs it set.
ConservativeClock::ConservativeClock(Clock& clock, std::int64_t persistedMark)
    : clock_(clock),
      start_(clock.monotonicNow()),
      anchorWall_(clock.wallMs()),
      anchorMono_(mono()),
      upper_(std::max(persistedMark, anchorWall_)),
      trusted_(anchorWall_ >= persistedMark - kToleranceMs) {}

std::int64_t ConservativeClock::mono() const {
  return std::chrono::duration_cast<milliseconds>(clock_.monotonicNow() - start_).count();
}

std::int64_t ConservativeClock::Now() {
  MutexLock lock(mu_);
  const std::int64_t w = clock_.wallMs();
  const std::int64_t m = mono();
  const std::int64_t elapsed = m - anchorMono_;
  const std::int64_t estimate = elapsed > 0 ? anchorWall_ + elapsed : anchorWall_;
  // Judged before the mark rises: a wall reading 120001 ms behind drops trust, exactly 120000 does
  // not.
  if (w < upper_ - kToleranceMs || w < estimate - kToleranceMs) trusted_ = false;
  upper_ = std::max({upper_, w, estimate});
  return upper_;
}

void ConservativeClock::RestoreUpper(std::int64_t value) {
  MutexLock lock(mu_);
  upper_ = std::max(upper_, value);
  if (clock_.wallMs() < upper_ - kToleranceMs) trusted_ = false;
}

bool ConservativeClock::Trusted() const {
  MutexLock lock(mu_);
  return trusted_;
}

void ConservativeClock::RevalidateAfterOnlineSync() {
  MutexLock lock(mu_);
  const std::int64_t w = clock_.wallMs();
  if (w < upper_ - kToleranceMs) return;
  // If the wall lags within the tolerance, the mark becomes the anchor, so time continues from
  // there.
  anchorWall_ = std::max(w, upper_);
  anchorMono_ = mono();
  trusted_ = true;
}

}  // namespace kestrove::desktop
