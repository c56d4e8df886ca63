// The built-in rule set the client falls back to whenever no downloaded rule resource is in force.
#include <gtest/gtest.h>

#include <string>

#include "client/base/json_codec.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/protocol/rules.h"

namespace kestrove::desktop {
namespace {

TEST(EmbeddedBaseline, IsAValidRuleSetInItsCanonicalForm) {
  const auto text = assets::embeddedAsset("rules/baseline.json");
  ASSERT_TRUE(text.has_value());
  protocol::Rules rules;
  ASSERT_TRUE(DecodeStrict(*text, rules, 1 << 20).ok());  // decoding runs the rule-set check
  // Its fingerprint is the hash of the canonical encoding: the file must be that encoding, so the
  // hash names exactly the bytes shipped.
  auto canonical = EncodeJSON(rules);
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, std::string(*text));
  // Private and loopback networks never go through the proxy.
  ASSERT_FALSE(rules.sections.empty());
  EXPECT_EQ(rules.sections.front().target, protocol::kTargetDirect);
}

}  // namespace
}  // namespace kestrove::desktop
