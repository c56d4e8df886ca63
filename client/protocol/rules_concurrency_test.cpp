// Large sets of distinct expressions are compiled on several threads.
#include <gtest/gtest.h>

#include <string>

#include "client/protocol/rules.h"

namespace kestrove::protocol {
namespace {

// Rules alternate between the two sections by the parity of i, and i inside each pattern keeps
// them all distinct.
std::vector<RuleSection> manyExpressions(std::size_t count, bool lastBroken) {
  std::vector<RuleSection> sections = {{"proxy", {}, {}}, {"direct", {}, {}}};
  for (std::size_t i = 0; i < count; ++i) {
    sections[i % 2].domains.push_back("regexp:^(a|b)" + std::to_string(i) + "\\.example$");
  }
  // With 6000 rules, index 5999 is odd and lands in section 1, so this breaks the last rule built.
  // count must be at least 2.
  if (lastBroken) sections[1].domains.back() = "regexp:(unclosed";
  return sections;
}

TEST(RulesConcurrency, ManyDistinctExpressions) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken);
    auto sections = manyExpressions(6000, broken);
    Status s = ValidateRules(kRulesSchemaVersion, &sections, RulesMode::Client);
    if (broken) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().firstCode(), ErrorCode::INVALID_INPUT);
    } else {
      EXPECT_TRUE(s.ok());
    }
  }
}

}  // namespace
}  // namespace kestrove::protocol
