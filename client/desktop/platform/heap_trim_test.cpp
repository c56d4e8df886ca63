#include "client/desktop/platform/heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kestrove::desktop::gtk {
namespace {

TEST(HeapTrimmer, TrimsEveryIntervalUntilItGoes) {
  FakeClock clock;
  std::atomic<int> trims{0};
  {
    HeapTrimmer trimmer(clock, std::chrono::seconds(30), [&] { trims.fetch_add(1); });
    clock.advance(std::chrono::seconds(29));
    EXPECT_EQ(trims.load(), 0);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(trims.load(), 1);
    clock.advance(std::chrono::seconds(90));
    EXPECT_EQ(trims.load(), 4);
  }
  // Gone, it leaves no timer that trims.
  clock.advance(std::chrono::seconds(300));
  EXPECT_EQ(trims.load(), 4);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(HeapTrimmer, ATrimThatIsRunningWhenTheTrimmerGoesStartsNoOther) {
  FakeClock clock;
  std::atomic<int> trims{0};
  auto trimmer = std::make_unique<HeapTrimmer>(clock, std::chrono::seconds(30), nullptr);
  // The real trim runs (it must not fail in any build), then the trimmer goes from inside a
  // later one, as the program's end may meet a running trim.
  clock.advance(std::chrono::seconds(30));
  trimmer = std::make_unique<HeapTrimmer>(clock, std::chrono::seconds(30), [&] {
    trims.fetch_add(1);
    trimmer.reset();
  });
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace kestrove::desktop::gtk
