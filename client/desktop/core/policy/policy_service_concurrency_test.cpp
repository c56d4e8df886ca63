/*
 * Runs the policy service on real threads to check its locking: reads go on during a store, and
 * racing accepts never move the held policy backwards. One test reads from a second thread inside
 * the persist callback, the moment between verification and publication. The other lets writers
 * offer signed documents in mixed orders while readers compare each answer with their last one.
 * Threads only add to atomic counters, and the main thread judges them after joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/core/policy/policy_service.h"
#include "client/base/clock.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/policy/testing/signed_policy.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

// The keys are declared before the build because default initialisers run in declaration order and
// the build is made from both keys.
struct Signing {
  Ed25519PrivateKey key1 = Ed25519PrivateKey::generate().value();
  Ed25519PrivateKey key2 = Ed25519PrivateKey::generate().value();
  BuildConfig build = testing::policyTestBuild(key1, key2);
  FakeClock clock{kNow};
  std::string envelope(std::int64_t version) const {
    return testing::signPolicy(key1, testing::testPolicy(build, version, kNow));
  }
};

// Readers keep their answers while a new policy is being written to disk.
TEST(PolicyServiceConcurrency, ReadersAreNotHeldUpByTheStore) {
  Signing s;
  std::shared_ptr<PolicyService> service;
  std::promise<std::int64_t> readerSaw;
  // The callback captures `service` by reference: the variable is still null here and is set by
  // the time `Accept` runs the callback.
  service = NewPolicyService(
      s.build,
      [&](const PolicyRecord&) -> Status {
        std::thread reader([&] {
          auto mark = service->Watermark();
          (void)service->Active();
          (void)service->Generation();
          readerSaw.set_value(mark ? mark->version : -1);
        });
        // `Accept` waits here for the reader, so if it held `mu_` exclusively during the store,
        // this join would never return and the test would hang.
        reader.join();
        return okStatus();
      },
      s.clock);
  ASSERT_TRUE(service->Accept(s.envelope(1)).ok());
  EXPECT_EQ(readerSaw.get_future().get(), -1) << "the new policy was visible before it was stored";
  EXPECT_EQ(service->Watermark()->version, 1);
}

// Policy checks racing each other with documents in any order, and readers all along: every
// reader sees versions and generations that only grow, and the service ends with the newest
// document, stored.
TEST(PolicyServiceConcurrency, AcceptsRaceAndReadersSeeOnlyProgress) {
  Signing s;
  ScratchDir dir;
  auto store =
      std::make_shared<JSONStore<PolicyRecord>>(dir.file(kPolicyFileName), kPolicyRecordMaxBytes);
  auto service = NewPolicyService(s.build, persistInto(store), s.clock);

  constexpr int kVersions = 24;
  constexpr int kWriters = 4;
  constexpr int kReaders = 3;
  std::vector<std::string> envelopes;
  for (int v = 1; v <= kVersions; ++v) envelopes.push_back(s.envelope(v));

  std::latch start(kWriters + kReaders);
  std::atomic<bool> writing{true};
  std::atomic<int> accepted{0};
  std::atomic<int> anomalies{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      // Each writer walks the versions from its own starting point, wrapping around.
      for (int i = 0; i < kVersions; ++i) {
        // Writer 0 steps by 1 from index 0 and so offers every version; writer 1 steps by 2 from
        // index 7 and meets only odd indexes, each twice. Version 24 is therefore offered whatever
        // the timing.
        const auto& text = envelopes[static_cast<std::size_t>((i * (w + 1) + w * 7) % kVersions)];
        auto r = service->Accept(text);
        if (r.ok() && *r) accepted.fetch_add(1);
        // Losing the race to a newer version gives POLICY_INVALID, which is expected; another
        // error, such as a failed store, is not.
        if (!r.ok() && !r.error().is(ErrorCode::POLICY_INVALID)) anomalies.fetch_add(1);
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::int64_t lastVersion = 0;
      std::uint64_t lastGeneration = 0;
      while (writing.load()) {
        const std::uint64_t generation = service->Generation();
        auto mark = service->Watermark();
        auto active = service->Active();
        const std::int64_t version = mark ? mark->version : 0;
        if (generation < lastGeneration || version < lastVersion) anomalies.fetch_add(1);
        // The mark is read before the policy, so an accept in between can make the policy newer
        // than the mark, but not older.
        if (active && active->policyVersion < version) anomalies.fetch_add(1);
        lastGeneration = generation;
        lastVersion = version;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  // Cleared only after the writers are joined, so the readers' loops cover the whole race.
  writing.store(false);
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(anomalies.load(), 0);
  EXPECT_EQ(service->Watermark()->version, kVersions);
  EXPECT_EQ(service->Generation(), static_cast<std::uint64_t>(accepted.load()));
  auto stored = store->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->watermark.version, kVersions);
  EXPECT_EQ((*stored)->envelope, envelopes.back());
}

}  // namespace
}  // namespace kestrove::desktop
