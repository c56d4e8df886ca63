/*
 * Checks how overlapping calls on one coordinator end: a newer apply, a stop, the time limit, and
 * readers beside a running download. Each test starts an apply on a second thread against a
 * transport that holds its URL, waits until the request has arrived, and only then acts from the
 * test thread, so the overlap does not depend on timing. Bodies and holds are set before that
 * apply starts. The outcome is read from the returned code, the status, the rules and the store.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "client/base/mutex.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/policy/testing/resource_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::kNow;
using testing::publishResource;
using testing::smallRules;

// Serves canned bodies; a request to a held path waits until its context ends or the path is
// released.
class HeldTransport final : public Transport {
 public:
  void serve(const std::string& url, std::string body) {
    MutexLock lock(mu_);
    bodies_[url] = std::move(body);
  }
  // A hold acts on requests already waiting as well as on later ones, because the flag is read
  // again on each wake-up. It needs no notification, since setting it can end no wait.
  void hold(const std::string& url) {
    MutexLock lock(mu_);
    held_[url] = true;
  }
  void release(const std::string& url) {
    MutexLock lock(mu_);
    held_[url] = false;
    changed_.notifyAll();
  }
  // Blocks until `n` requests in all have arrived.
  bool waitRequests(int n) {
    // The bound is real time, apart from the clock the coordinator is given, so a request that
    // never arrives ends in false instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu_);
    while (requests_ < n) {
      if (!changed_.waitUntil(lock, until)) return false;
    }
    return true;
  }

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override {
    // Registered before the lock is taken, since the callback takes the same mutex. Being declared
    // first, it is also destroyed last, after the lock has been released. Without this wake-up a
    // held request would sleep through a cancel.
    DoneRegistration wake = ctx.onDone([this] {
      MutexLock lock(mu_);
      changed_.notifyAll();
    });
    MutexLock lock(mu_);
    // Counted before the wait, so `waitRequests` can return while the request is still held.
    ++requests_;
    changed_.notifyAll();
    while (held_[request.URL] && !ctx.done()) changed_.wait(lock);
    // Checked after the wait, so an ended context gives CANCELLED even if the path was released as
    // well.
    if (ctx.done()) return NewAppError(ErrorCode::CANCELLED);
    HTTPResponse response;
    response.Status = 200;
    response.Body = bodies_[request.URL];
    return response;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::map<std::string, std::string> bodies_ KN_GUARDED_BY(mu_);
  std::map<std::string, bool> held_ KN_GUARDED_BY(mu_);
  int requests_ KN_GUARDED_BY(mu_) = 0;
};

class ResourceConcurrencyTest : public testing::ResourceFixture {
 protected:
  std::unique_ptr<ResourceCoordinator> makeHeld() {
    // Takes the holding transport but the fixture's own store, so a test can look at what was
    // cached.
    auto made = NewResourceCoordinator(baseline, store, held, clock, build);
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }
  std::shared_ptr<HeldTransport> held = std::make_shared<HeldTransport>();
};

// The first URL is never released, so the older call can end only by being cancelled. If the newer
// apply did not cancel it, the test would not get past the next `Apply`, which needs the older
// one's work to end.
TEST_F(ResourceConcurrencyTest, TheNewerApplyWins) {
  const auto first = publishResource(smallRules("first"), "first", 3, kNow, "/first.json");
  const auto second = publishResource(smallRules("second"), "second", 4, kNow, "/second.json");
  held->serve(first.descriptor.url, first.body);
  held->serve(second.descriptor.url, second.body);
  held->hold(first.descriptor.url);
  auto rules = makeHeld();

  auto older = std::async(std::launch::async, [&] {
    return rules->Apply(Context::background(), policyEnvelope(5, first.descriptor));
  });
  ASSERT_TRUE(held->waitRequests(1));
  EXPECT_EQ(rules->Status(), kRulesStatusUpdating);
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(6, second.descriptor)).ok());
  EXPECT_EQ(failureCode(older.get()), ErrorCode::CANCELLED);
  EXPECT_EQ(rules->Status(), "规则已验证 v4");
  EXPECT_EQ(rules->Rules(), smallRules("second"));
  EXPECT_EQ(rules->Identities().size(), 1u);  // the cancelled one left no trace
  // The file holds the winner's body too, so a restart would restore version 4 and not the
  // overtaken version 3.
  EXPECT_EQ((*store->Load())->body, second.body);
}

TEST_F(ResourceConcurrencyTest, StopCancelsTheDownloadWithoutAFailure) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  held->serve(resource.descriptor.url, resource.body);
  held->hold(resource.descriptor.url);
  auto rules = makeHeld();

  auto apply = std::async(std::launch::async, [&] {
    return rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor));
  });
  ASSERT_TRUE(held->waitRequests(1));
  rules->Stop();
  // Stop returned: the apply's work has ended and left nothing behind (its thread may still be on
  // its way out of the call).
  EXPECT_EQ(rules->Status(), kRulesStatusBaseline);
  EXPECT_EQ(apply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failureCode(apply.get()), ErrorCode::CANCELLED);
  EXPECT_EQ(rules->Status(), kRulesStatusBaseline);
  // The download never finished, so there was nothing to save and no file exists.
  EXPECT_FALSE(store->Load()->has_value());

  // The coordinator still works after a stop.
  held->release(resource.descriptor.url);
  // The path has to be released first, or this apply would wait in the transport as the stopped
  // one did.
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor)).ok());
  EXPECT_EQ(rules->Status(), "规则已验证 v3");
}

TEST_F(ResourceConcurrencyTest, TheTwelveSecondLimitEndsAHungDownload) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  held->serve(resource.descriptor.url, resource.body);
  held->hold(resource.descriptor.url);
  auto rules = makeHeld();
  auto apply = std::async(std::launch::async, [&] {
    return rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor));
  });
  ASSERT_TRUE(held->waitRequests(1));
  // Advancing by exactly 12 s is enough to reach the limit. The request must have arrived before
  // this: by then the apply's time is running, whereas an earlier advance could pass before its
  // start and leave the full 12 s to go.
  clock.advance(kResourceApplyLimit);
  EXPECT_EQ(failureCode(apply.get()), ErrorCode::CANCELLED);
  EXPECT_EQ(rules->Status(), kRulesStatusFailed);  // its own limit: a failure the user sees
  EXPECT_EQ(rules->Rules(), baseline);
}

TEST_F(ResourceConcurrencyTest, ReadersNeverWaitForADownload) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  held->serve(resource.descriptor.url, resource.body);
  held->hold(resource.descriptor.url);
  auto rules = makeHeld();
  auto apply = std::async(std::launch::async, [&] {
    return rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor));
  });
  ASSERT_TRUE(held->waitRequests(1));
  // The readers run beside the held download; a reader that waited for it would keep them from
  // ending until the release below, which comes only after the bound: a failure, not a hang.
  auto reading = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      // The baseline is the right answer in every round, because the download is still held and
      // new rules are put in force only after it.
      EXPECT_EQ(rules->Rules(), baseline);
      EXPECT_FALSE(rules->Fingerprint().empty());
    }
  });
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a reader waited for the download";
  held->release(resource.descriptor.url);
  reading.get();
  EXPECT_TRUE(apply.get().ok());
  EXPECT_EQ(rules->Fingerprint(), resource.descriptor.sha256);
}

}  // namespace
}  // namespace kestrove::desktop
