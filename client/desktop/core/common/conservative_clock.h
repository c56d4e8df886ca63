// The time the client judges validity by (policy, snapshot and session expiry), so that setting
// the wall clock back cannot revive expired data.
#pragma once

#include <cstdint>

#include "client/base/clock.h"
#include "client/base/mutex.h"

namespace kestrove::desktop {

// The client's time for validity decisions: Unix milliseconds that never run backwards, with a
// trust flag that drops when the wall clock is set back by more than the tolerance and returns
// only when an online sync finds the wall clock close enough to the high-water mark.
class ConservativeClock {
 public:
  static constexpr std::int64_t kToleranceMs = 120000;

  // `clock` supplies the wall and monotonic readings and must outlive this object.
  ConservativeClock(Clock& clock, std::int64_t persistedMark);

  std::int64_t Now();
  std::int64_t HighWater() { return Now(); }
  void RestoreUpper(std::int64_t value);
  bool Trusted() const;
  void RevalidateAfterOnlineSync();

 private:
  std::int64_t mono() const;

  mutable Mutex mu_;
  Clock& clock_;
  MonoTime start_;
  std::int64_t anchorWall_ KN_GUARDED_BY(mu_);
  std::int64_t anchorMono_ KN_GUARDED_BY(mu_);
  std::int64_t upper_ KN_GUARDED_BY(mu_);
  bool trusted_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop
