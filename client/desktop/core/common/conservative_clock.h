// The time the client judges validity by (policy, snapshot and session expiry), so that setting
// the wall clock back cannot revive expired data.
#pragma once

#include <cstdint>
#include <functional>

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

  // This clock as a `Clock`, for the components that take one (the endpoint pool, the policy
  // service, the release feed): its wall reading is `Now`; monotonic time and timers are those of
  // the underlying clock. It lives as long as this object.
  Clock& AsClock() { return asClock_; }

 private:
  class AsClockView final : public Clock {
   public:
    explicit AsClockView(ConservativeClock& owner) : owner_(owner) {}
    std::int64_t wallMs() const override { return owner_.Now(); }
    MonoTime monotonicNow() const override { return owner_.clock_.monotonicNow(); }
    TimerHandle schedule(MonoTime when, std::function<void()> fire) override {
      return owner_.clock_.schedule(when, std::move(fire));
    }
    bool sleepUntil(const Context& ctx, MonoTime when) override {
      return owner_.clock_.sleepUntil(ctx, when);
    }

   private:
    ConservativeClock& owner_;
  };

  std::int64_t mono() const;

  mutable Mutex mu_;
  Clock& clock_;
  MonoTime start_;
  std::int64_t anchorWall_ KN_GUARDED_BY(mu_);
  std::int64_t anchorMono_ KN_GUARDED_BY(mu_);
  std::int64_t upper_ KN_GUARDED_BY(mu_);
  bool trusted_ KN_GUARDED_BY(mu_);
  AsClockView asClock_{*this};
};

}  // namespace kestrove::desktop
