#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/desktop/core/update/release.h"
#include "client/base/clock.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

// Readers never see a half-published state: whatever they read together comes from one accepted
// index, and the watermark never goes backwards while checks run on several threads.
TEST(ReleaseFeedConcurrency, ReadersSeeWholeStatesWhileChecksRun) {
  auto key = Ed25519PrivateKey::generate().value();
  const BuildConfig build = testing::releaseTestBuild(key, key);
  ScratchDir dir;
  auto store = std::make_shared<JSONStore<PolicyRecord>>(dir.file(kReleaseIndexFileName),
                                                         kReleaseRecordMaxBytes);
  FakeClock clock(kNow);
  ReleaseFeed feed(build, store, clock);

  constexpr int kSequences = 40;
  std::vector<std::string> bodies;
  for (int s = 1; s <= kSequences; ++s) {
    bodies.push_back(testing::signRelease(key, testing::testIndex(build, s, kNow)));
  }

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      while (!done.load()) {
        auto mark = feed.Watermark();
        if (!mark) continue;
        if (mark->version < last) faults.fetch_add(1);
        last = mark->version;
        auto index = feed.Index();
        if (index && index->releaseSequence < last) faults.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> checkers;
  for (int c = 0; c < 2; ++c) {
    checkers.emplace_back([&, c] {
      for (int s = c; s < kSequences; s += 2) {
        auto r = feed.Accept(bodies[static_cast<std::size_t>(s)], nullptr);
        // An older sequence can lose the race to a newer one; that is the only refusal.
        if (!r.ok() && r.error().firstCode() != ErrorCode::UPDATE_VERIFY_FAILED) {
          faults.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : checkers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(faults.load(), 0);
  ASSERT_TRUE(feed.Watermark().has_value());
  EXPECT_EQ(feed.Watermark()->version, kSequences);
  auto stored = store->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->watermark.version, kSequences);
  EXPECT_EQ(feed.Envelope(), bodies.back());
}

}  // namespace
}  // namespace kestrove::desktop
