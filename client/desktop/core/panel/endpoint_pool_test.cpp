/*
 * Drives an EndpointPool with reported successes and failures and a fake clock, and checks the ids
 * it offers. Time moves only when a test advances the clock, so the ends of the sticky period and
 * of a block can be tested to the millisecond. The fixture gives each test its own pool, but
 * within a test the state builds up from step to step.
 */
#include "client/desktop/core/panel/endpoint_pool.h"

#include <gtest/gtest.h>

#include "client/base/clock.h"

namespace kestrove::desktop {
namespace {

std::vector<std::string> ids(const std::vector<APIEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.id);
  return out;
}

using Ids = std::vector<std::string>;

class EndpointPoolTest : public ::testing::Test {
 protected:
  // "backup" is listed ahead of "primary", so the expected order must come from the priorities.
  // The tie at 20 between "backup" and "spare" shows that equal priorities keep their listed
  // order.
  EndpointPoolTest()
      : pool_({{"backup", "https://b.example.net/", 20},
               {"primary", "https://a.example.net/", 10},
               {"spare", "https://c.example.net/", 20}},
              clock_) {}

  Policy policyWith(Ids ordered, Ids disabled = {}) {
    Policy p;
    p.endpoints.orderedIds = std::move(ordered);
    p.endpoints.temporarilyDisabledIds = std::move(disabled);
    return p;
  }
  void fail(const std::string& id, int times) {
    for (int i = 0; i < times; ++i) pool_.Failure(id);
  }

  // Must stay declared before pool_, which takes a reference to it on construction and must not
  // outlive it.
  FakeClock clock_{1'000'000};
  EndpointPool pool_;
};

TEST_F(EndpointPoolTest, BuildOrderIsAscendingPriorityAndStable) {
  EXPECT_EQ(ids(pool_.Candidates(nullptr)), (Ids{"primary", "backup", "spare"}));
}

TEST_F(EndpointPoolTest, PolicyReplacesTheOrderAndDisables) {
  Policy onlyBackup = policyWith({"backup"});
  EXPECT_EQ(ids(pool_.Candidates(&onlyBackup)), (Ids{"backup"}));

  Policy reordered = policyWith({"spare", "unknown", "primary", "spare"}, {"primary"});
  EXPECT_EQ(ids(pool_.Candidates(&reordered)), (Ids{"spare", "spare"}))
      << "unknown ids are skipped, a repeated id is offered twice, disabled ones never";
}

TEST_F(EndpointPoolTest, SuccessKeepsTheEndpointInFrontForTenMinutes) {
  pool_.Success("spare");
  EXPECT_EQ(ids(pool_.Candidates(nullptr)), (Ids{"spare", "primary", "backup"}));
  clock_.advance(milliseconds(EndpointPool::kStickyMs - 1));
  EXPECT_EQ(ids(pool_.Candidates(nullptr))[0], "spare");
  clock_.advance(milliseconds(1));
  EXPECT_EQ(ids(pool_.Candidates(nullptr)), (Ids{"primary", "backup", "spare"}));

  pool_.Success("backup");
  pool_.Failure("backup");
  EXPECT_EQ(ids(pool_.Candidates(nullptr)), (Ids{"primary", "backup", "spare"}))
      << "a failure ends the preference at once";
}

TEST_F(EndpointPoolTest, StickyEndpointThatIsDisabledOrBlockedIsLeftOut) {
  pool_.Success("backup");
  Policy disabled = policyWith({"primary", "backup"}, {"backup"});
  EXPECT_EQ(ids(pool_.Candidates(&disabled)), (Ids{"primary"}));

  pool_.Success("primary");
  // The third failure blocks the endpoint that was just preferred, and as the policy names no
  // other, the list is empty.
  fail("primary", 3);
  Policy onlyPrimary = policyWith({"primary"});
  EXPECT_TRUE(pool_.Candidates(&onlyPrimary).empty());
}

TEST_F(EndpointPoolTest, BlocksGrowAndSuccessResetsThem) {
  struct Step {
    int failures;
    std::int64_t blockedFor;  // 0: not blocked
  };
  // The steps share one pool: the two failures of the first step count towards the block that the
  // second step's single failure triggers.
  static constexpr Step kSteps[] = {{2, 0}, {1, 60000}, {3, 120000}, {3, 240000},
                                    {3, 300000}, {3, 300000}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.blockedFor);
    fail("primary", step.failures);
    auto offered = ids(pool_.Candidates(nullptr));
    bool blocked = std::find(offered.begin(), offered.end(), "primary") == offered.end();
    EXPECT_EQ(blocked, step.blockedFor > 0);
    if (!blocked) continue;
    clock_.advance(milliseconds(step.blockedFor - 1));
    EXPECT_EQ(ids(pool_.Candidates(nullptr))[0], "backup");
    clock_.advance(milliseconds(1));
    EXPECT_EQ(ids(pool_.Candidates(nullptr))[0], "primary");
  }
  pool_.Success("primary");
  // Without the Success this block would last 300000 ms, and advancing by 60000 would not end it.
  fail("primary", 3);
  clock_.advance(milliseconds(60000));
  EXPECT_EQ(ids(pool_.Candidates(nullptr))[0], "primary") << "back to a 60 s block after Success";
}

}  // namespace
}  // namespace kestrove::desktop
