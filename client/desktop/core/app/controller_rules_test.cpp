// What a policy's rule resource and the plan's expiry reminders do through the controller's
// one-second tick on the fake clock: the real rule-resource coordinator and reminders, the policy
// and rules served by fake transports (see testing/controller_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/app/expiry_reminders.h"
#include "client/desktop/core/app/testing/controller_fixture.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/policy/testing/rule_resources.h"
#include "client/desktop/core/policy/testing/signed_policy.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop {
namespace {

using std::chrono::seconds;
using testing::ControllerFixture;
using testing::FakeTransport;
using testing::PublishedViews;

constexpr char kConnect[] = R"({"type":"connect"})";
constexpr char kLogout[] = R"({"type":"logout"})";
constexpr char kPolicyURL[] = "https://policy.kestrove.net/policy.json";
// The account of the fixture's panel ends at 2026-01-01T00:00:00Z.
constexpr std::int64_t kPlanEnds = 1767225600000;
constexpr std::int64_t kDayMs = 86400000;

class TickTest : public ControllerFixture {
 protected:
  TickTest() {
    build.policyKeys = {{"key-1", protocol::testing::publicKeyPEM(key1())}};
    build.policyUrls = {kPolicyURL};
    build.trustedWebOrigins.push_back("https://kestrove.net/");
    build.trustedResourceOrigins = {"https://rules.kestrove.net/"};
  }

  // Stops the controller and waits for every task it started, so whatever the ticks began has
  // ended.
  void stopAndJoin() {
    views.reset();
    ASSERT_TRUE(controller->Stop(Context::background()).ok());
    controller.reset();
  }

  std::optional<PublishedViews> views;
};

class RulesTest : public TickTest {
 protected:
  RulesTest() {
    auto made = NewResourceCoordinator(baseline, rulesStore, rulesHost, clock, build);
    EXPECT_TRUE(made.ok());
    if (made.ok()) resources = std::move(made).value();
  }

  // The policy feed names `resource`, the rules host serves `body` for it.
  void publish(const testing::PublishedResource& resource, const std::string& body) {
    Policy p = testing::testPolicy(build, 3, clock.wallMs());
    p.nodeOperations.clear();
    p.routing.resource = resource.descriptor;
    feeds->on(kPolicyURL, 200, testing::signPolicy(key1(), p));
    rulesHost->on("/rules.json", 200, body);
  }

  // Logged in and connected on the baseline rules, with the schedule started.
  void connectOnBaseline() {
    make([this](ControllerDeps& d) { d.Resources = resources; });
    views.emplace(*controller);
    loginAndSync();
    // The first tick notes the rules in force, as start-up does.
    controller->tickForTest();
    EXPECT_EQ(controller->View().rules, kRulesStatusBaseline);
    ASSERT_TRUE(command(kConnect).ok);
    ASSERT_EQ(driver->lastCandidate().value().Rules, baseline);
  }

  protocol::Rules baseline = testing::smallRules("baseline");
  protocol::Rules operatorRules = testing::smallRules("operator");
  std::shared_ptr<JSONStore<ResourceCache>> rulesStore =
      std::make_shared<JSONStore<ResourceCache>>(dir.file(kRulesCacheFileName),
                                                 kResourceCacheMaxBytes);
  std::shared_ptr<FakeTransport> rulesHost = std::make_shared<FakeTransport>();
  std::shared_ptr<ResourceCoordinator> resources;
};

TEST_F(RulesTest, ARuleResourceThatComesWithAPolicyIsAppliedAndTheConnectionTakesIt) {
  const testing::PublishedResource published =
      testing::publishResource(operatorRules, "rules", 3, clock.wallMs());
  publish(published, published.body);
  connectOnBaseline();

  // The policy check is due after 900 s; the policy it brings names the resource.
  tickFor(seconds(900));
  AppView v = views->waitFor([](const AppView& w) { return w.rules == "规则已验证 v3"; });
  EXPECT_EQ(v.rules, "规则已验证 v3");
  EXPECT_EQ(v.policy, "已验证策略 v3");
  EXPECT_EQ(rulesHost->paths(), (std::vector<std::string>{"/rules.json"}));
  // Kept for the next start.
  Result<std::optional<ResourceCache>> cached = rulesStore->Load();
  ASSERT_TRUE(cached.ok() && cached->has_value());
  EXPECT_EQ((*cached)->body, published.body);

  // The next tick sees the new rule set and reconnects the wanted connection with it.
  controller->tickForTest();
  v = views->waitFor([this](const AppView& w) { return prepares() == 2 && w.connection == "Connected"; });
  EXPECT_EQ(v.connection, "Connected");
  EXPECT_EQ(driver->lastCandidate().value().Rules, operatorRules);
}

TEST_F(RulesTest, AResourceThatDoesNotMatchItsDigestNeverComesIntoForce) {
  const testing::PublishedResource published =
      testing::publishResource(operatorRules, "rules", 3, clock.wallMs());
  std::string tampered = published.body;
  tampered[tampered.size() / 2] ^= 0x01;
  publish(published, tampered);
  connectOnBaseline();

  tickFor(seconds(900));
  const AppView v = views->waitFor([](const AppView& w) { return w.rules == kRulesStatusFailed; });
  EXPECT_EQ(v.rules, kRulesStatusFailed);
  EXPECT_EQ(v.policy, "已验证策略 v3");
  EXPECT_EQ(v.connection, "Connected");
  Result<std::optional<ResourceCache>> cached = rulesStore->Load();
  ASSERT_TRUE(cached.ok());
  EXPECT_FALSE(cached->has_value());

  // The rules in force did not change, so the tick has nothing to reconnect; a later recovery
  // still connects on the baseline.
  controller->tickForTest();
  ASSERT_TRUE(controller->NetworkChanged(Context::background(), false).ok());
  EXPECT_EQ(controller->View().connection, "Connected");
  EXPECT_EQ(driver->lastCandidate().value().Rules, baseline);
  stopAndJoin();
  EXPECT_EQ(prepares(), 2u);
}

// What the reminders were asked to show.
struct Shown {
  Mutex mu;
  CondVar cv;
  std::vector<std::int64_t> leftMs KN_GUARDED_BY(mu);
  bool failSaves KN_GUARDED_BY(mu) = false;
};

class ControllerRemindersTest : public TickTest {
 protected:
  // The controller with reminders that save into "reminders.json" and record what they show.
  void makeWithReminders() {
    auto store = std::make_shared<JSONStore<ReminderState>>(dir.file(kRemindersFileName),
                                                            kRemindersMaxBytes);
    reminders = std::make_shared<ExpiryReminders>(
        build.tenantId,
        [shown = shown, store](const ReminderState& state) -> Status {
          {
            MutexLock lock(shown->mu);
            if (shown->failSaves) return NewAppError(ErrorCode::STORAGE_FAILED);
          }
          return store->Save(state, {});
        },
        [shown = shown](std::int64_t leftMs) -> Status {
          MutexLock lock(shown->mu);
          shown->leftMs.push_back(leftMs);
          shown->cv.notifyAll();
          return okStatus();
        });
    make([this](ControllerDeps& d) { d.Reminders = reminders; });
    views.emplace(*controller);
  }

  // Waits until `n` reminders were shown; the real-time bound only keeps a broken test from
  // hanging.
  std::vector<std::int64_t> waitForShown(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    MutexLock lock(shown->mu);
    while (shown->leftMs.size() < n && shown->cv.waitUntil(lock, until)) {
    }
    return shown->leftMs;
  }
  std::vector<std::int64_t> allShown() {
    MutexLock lock(shown->mu);
    return shown->leftMs;
  }

  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  std::shared_ptr<ExpiryReminders> reminders;
};

TEST_F(ControllerRemindersTest, TheTickRemindsOncePerLevelAndOnlyWhileLoggedIn) {
  struct Case {
    const char* name;
    std::int64_t left;                // how long before the plan ends the tick runs
    std::vector<std::int64_t> shown;  // the reminders shown, as time left
  };
  const Case cases[] = {
      {"ten days before the end", 10 * kDayMs, {}},
      {"two days before the end", 2 * kDayMs, {2 * kDayMs}},
      {"after the end", -kDayMs, {-kDayMs}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shown = std::make_shared<Shown>();
    std::filesystem::remove(dir.file(kRemindersFileName));
    clock.setWallMs(kPlanEnds - 11 * kDayMs);
    makeWithReminders();
    loginAndSync();
    clock.advance(std::chrono::milliseconds(11 * kDayMs - c.left));
    controller->tickForTest();
    if (!c.shown.empty()) {
      EXPECT_EQ(waitForShown(1), c.shown);
    }
    // The same level again, then logged out a few days later.
    controller->tickForTest();
    ASSERT_TRUE(command(kLogout).ok);
    clock.advance(std::chrono::milliseconds(3 * kDayMs));
    controller->tickForTest();
    stopAndJoin();
    EXPECT_EQ(allShown(), c.shown);
  }
}

TEST_F(ControllerRemindersTest, AReminderThatCannotBeRecordedIsShownAsAFailureAndTriedAgain) {
  {
    MutexLock lock(shown->mu);
    shown->failSaves = true;
  }
  clock.setWallMs(kPlanEnds - 2 * kDayMs);
  makeWithReminders();
  loginAndSync();
  controller->tickForTest();
  const AppView v = views->waitFor([](const AppView& w) { return w.error.has_value(); });
  EXPECT_EQ(v.error, "STORAGE_FAILED");
  EXPECT_TRUE(allShown().empty());
  {
    MutexLock lock(shown->mu);
    shown->failSaves = false;
  }
  tickFor(seconds(1));
  EXPECT_EQ(waitForShown(1), (std::vector<std::int64_t>{2 * kDayMs - 1000}));
  Result<std::optional<ReminderState>> stored =
      JSONStore<ReminderState>(dir.file(kRemindersFileName), kRemindersMaxBytes).Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_EQ((*stored)->events.size(), 1u);
  EXPECT_EQ((*stored)->events[0].thresholdDays, 3);
}

}  // namespace
}  // namespace kestrove::desktop
