// For tests of the rule-resource coordinator: the policy test build and its keys, a fake clock,
// "rules.json" in a scratch directory, a fake download transport, a small baseline, and signed
// policies that name a given resource.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/base/clock.h"
#include "client/base/ed25519.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/signing_keys.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/policy/testing/rule_resources.h"
#include "client/desktop/core/policy/testing/signed_policy.h"

namespace kestrove::desktop::testing {

// 2027-01-15T08:00:00Z.
inline constexpr std::int64_t kNow = 1'800'000'000'000;

class ResourceFixture : public kestrove::testing::SigningKeysTest {
 protected:
  ResourceFixture() : build(policyTestBuild(key1(), key2())) {}

  std::string storePath() const { return dir.path() + "/" + kRulesCacheFileName; }

  // A coordinator over the fixture's store, transport, clock and build, as they are now.
  std::unique_ptr<ResourceCoordinator> make() {
    auto made = NewResourceCoordinator(baseline, store, transport, clock, build);
    EXPECT_TRUE(made.ok());
    return made.ok() ? std::move(made).value() : nullptr;
  }

  // A policy of `version` that names `resource` (or none), signed by the build's first key.
  std::string policyEnvelope(std::int64_t version, const std::optional<Resource>& resource) {
    Policy policy = testPolicy(build, version, kNow);
    policy.routing.resource = resource;
    return signPolicy(key1(), policy);
  }

  FakeClock clock{kNow};
  BuildConfig build;
  ScratchDir dir;
  std::shared_ptr<JSONStore<ResourceCache>> store =
      std::make_shared<JSONStore<ResourceCache>>(storePath(), kResourceCacheMaxBytes);
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  protocol::Rules baseline = smallRules("baseline");
};

}  // namespace kestrove::desktop::testing
