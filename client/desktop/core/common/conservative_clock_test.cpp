/*
 * Checks the clock against a fake whose wall reading can be set apart from its monotonic one. The
 * cases set the wall back, jump it forward or start with a mark ahead of it, and compare both the
 * time returned and the trust flag. Set-backs are chosen close to the 120000 ms tolerance.
 */
#include "client/desktop/core/common/conservative_clock.h"

#include <gtest/gtest.h>

#include "client/base/clock.h"

namespace kestrove::desktop {
namespace {

class ConservativeClockTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000;
  FakeClock clock_{kStart};
};

TEST_F(ConservativeClockTest, WallSetBackWithinToleranceIsAbsorbed) {
  ConservativeClock c(clock_, 0);
  EXPECT_EQ(c.Now(), kStart);
  clock_.advance(seconds(10));
  clock_.setWallMs(clock_.wallMs() - 100'000);
  // The mark is still `kStart` here, so the result comes from the anchor plus the 10 s elapsed.
  EXPECT_EQ(c.Now(), kStart + 10'000) << "previous mark plus elapsed time";
  EXPECT_TRUE(c.Trusted());
}

TEST_F(ConservativeClockTest, WallSetBackBeyondToleranceStaysMonotonicAndUntrusted) {
  ConservativeClock c(clock_, 0);
  clock_.advance(seconds(10));
  EXPECT_EQ(c.Now(), kStart + 10'000);
  // This is 1000 ms past the tolerance.
  clock_.setWallMs(clock_.wallMs() - 121'000);
  EXPECT_EQ(c.Now(), kStart + 10'000);
  EXPECT_FALSE(c.Trusted());
  clock_.advance(seconds(5));
  EXPECT_EQ(c.Now(), kStart + 15'000);
  EXPECT_FALSE(c.Trusted()) << "trust returns only through an online sync";
}

TEST_F(ConservativeClockTest, AsClockReadsTheConservativeTimeAndTheUnderlyingTimers) {
  ConservativeClock c(clock_, 0);
  Clock& asClock = c.AsClock();
  clock_.advance(seconds(10));
  clock_.setWallMs(clock_.wallMs() - 121'000);
  EXPECT_EQ(asClock.wallMs(), kStart + 10'000) << "never behind the mark";
  EXPECT_FALSE(c.Trusted()) << "read through it, the set-back is noticed as by Now";
  EXPECT_EQ(asClock.monotonicNow(), clock_.monotonicNow());
  bool fired = false;
  // The view forwards to the fake's timers, so advancing the fake fires this one.
  asClock.schedule(clock_.monotonicNow() + seconds(1), [&fired] { fired = true; });
  clock_.advance(seconds(1));
  EXPECT_TRUE(fired);
}

TEST_F(ConservativeClockTest, ForwardJumpRaisesTheMark) {
  ConservativeClock c(clock_, 0);
  // Trust is lost only by falling behind, so a jump of an hour ahead keeps it.
  clock_.setWallMs(kStart + 3'600'000);
  EXPECT_EQ(c.Now(), kStart + 3'600'000);
  EXPECT_TRUE(c.Trusted());
}

TEST_F(ConservativeClockTest, StoredMarkAheadMakesItUntrustedUntilTheWallCatchesUp) {
  ConservativeClock c(clock_, 0);
  const std::int64_t mark = kStart + 2 * 3'600'000;
  c.RestoreUpper(mark);
  EXPECT_FALSE(c.Trusted());
  EXPECT_EQ(c.Now(), mark);
  c.RevalidateAfterOnlineSync();
  EXPECT_FALSE(c.Trusted()) << "wall still two hours behind";

  // Exactly at the tolerance still passes, and the anchor then takes the mark, not the wall.
  clock_.setWallMs(mark - 120'000);
  c.RevalidateAfterOnlineSync();
  EXPECT_TRUE(c.Trusted());
  EXPECT_EQ(c.Now(), mark);
}

TEST_F(ConservativeClockTest, RevalidateWithWallAheadReanchorsOnIt) {
  ConservativeClock c(clock_, kStart + 200'000);  // persisted mark ahead by more than tolerance
  EXPECT_FALSE(c.Trusted());
  clock_.setWallMs(kStart + 500'000);
  c.RevalidateAfterOnlineSync();
  EXPECT_TRUE(c.Trusted());
  clock_.advance(seconds(1));
  // The new anchor is `kStart` + 500000, and 1 s has elapsed since.
  EXPECT_EQ(c.Now(), kStart + 501'000);
}

}  // namespace
}  // namespace kestrove::desktop
