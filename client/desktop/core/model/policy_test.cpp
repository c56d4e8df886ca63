/*
 * Checks the policy document at two levels: the JSON shape that strict decoding accepts, and the
 * value rules that Validate applies to a decoded Policy. One valid JSON text is the base for the
 * tests. The shape test edits that text before decoding, while the rules test decodes it
 * unchanged, alters the resulting struct and calls Validate directly. The last test joins the two
 * by showing that decoding refuses a value rule violation as well. Because the base is shared, a
 * change to its spacing or values also affects the text replacements and the boundary cases built
 * on it.
 */
#include "client/desktop/core/model/policy.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrove::desktop {
namespace {

// The base covers less obvious accepted forms: "tun" appears twice among the capabilities, the
// announcement text is empty, and expiresAt carries a +08:00 offset, which is
// 2026-12-31T16:00:00Z. The first node sets order and group and the second leaves both out. The
// raw string opens directly with the brace, so its size holds no extra line break.
constexpr std::string_view kPolicy = R"({
  "schemaVersion": 2, "policyVersion": 7, "productId": "kestrove-network",
  "environment": "test", "channel": "test",
  "issuedAt": "2026-12-01T00:00:00Z", "notBefore": "2026-12-01T00:00:00Z",
  "expiresAt": "2027-01-01T00:00:00+08:00",
  "requiredCapabilities": ["tun", "policy-schema-2", "tun"],
  "endpoints": {"orderedIds": ["primary", "backup"], "temporarilyDisabledIds": []},
  "refresh": {"subscriptionIntervalSec": 1800, "accountIntervalSec": 300,
              "policyIntervalSec": 900, "maxSnapshotAgeSec": 86400},
  "ui": {"expiryReminderDays": [7, 3, 1], "showTrafficSummary": true,
         "announcement": {"id": "a1", "text": ""}},
  "links": {"website": "https://kestrove.net/", "renew": "https://kestrove.net/renew",
            "help": "https://kestrove.net/help"},
  "nodeOperations": [
    {"nodeId": "n1", "hiddenFromList": false, "eligibleForAuto": true,
     "disabledForConnection": false, "order": 3, "group": "hk"},
    {"nodeId": "n2", "hiddenFromList": true, "eligibleForAuto": false,
     "disabledForConnection": true}
  ],
  "routing": {"templateId": "cn-direct-default-proxy-v1", "dnsTemplateId": "real-dns-split-v1",
              "resource": {"id": "rules", "version": 4, "url": "https://kestrove.net/rules.json",
                           "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                           "bytes": 1024, "expiresAt": "2027-01-01T00:00:00Z"}},
  "maintenance": null,
  "update": {"checkIntervalSec": 21600, "noticeText": null}
})";

// A failed decode is reported with EXPECT because the ASSERT macros need a function returning
// void. The caller therefore still receives a Policy and carries on after a failure.
Policy decoded() {
  Policy p;
  Status s = DecodeStrict(kPolicy, p, kPolicyMaxBytes);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().describe());
  return p;
}

// Absence has two spellings in this document. A node's order and group are unset by leaving the
// key out, while maintenance is unset by an explicit null.
TEST(Policy, DecodesAndKeepsOptionalMembersApart) {
  Policy p = decoded();
  EXPECT_EQ(p.policyVersion, 7);
  // ASSERT stops the test here on a wrong size, since the indexing below would otherwise read past
  // the end of the vector.
  ASSERT_EQ(p.nodeOperations.size(), 2u);
  EXPECT_EQ(p.nodeOperations[0].order, 3);
  EXPECT_EQ(p.nodeOperations[0].group, "hk");
  EXPECT_FALSE(p.nodeOperations[1].order.has_value());
  EXPECT_FALSE(p.nodeOperations[1].group.has_value());
  EXPECT_FALSE(p.maintenance.has_value());
  // The same guard for the optional: it must hold a value before the arrow below may be used.
  ASSERT_TRUE(p.routing.resource.has_value());
  EXPECT_EQ(p.routing.resource->bytes, 1024);
}

// Each case swaps one fragment of the valid text, so the refusal comes from that edit. Null is
// refused for order and group although they may be absent, and maintenance may be null but not
// absent.
TEST(Policy, StrictShapeOfTheDocument) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {"order null", R"("order": 3)", R"("order": null)"},
      {"group null", R"("group": "hk")", R"("group": null)"},
      {"undeclared member deep inside", R"("bytes": 1024)", R"("bytes": 1024, "mirror": true)"},
      {"announcement text missing", R"("text": "")", R"("extra": "")"},
      {"maintenance missing", R"("maintenance": null,)", ""},
      {"required list null", R"("temporarilyDisabledIds": [])", R"("temporarilyDisabledIds": null)"},
  };
  const Policy before = decoded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(kPolicy);
    auto at = text.find(c.from);
    // The fragment must match the base text exactly, spaces included. Without this stop, replace
    // would throw std::out_of_range on a position of npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    Policy p = before;
    EXPECT_TRUE(DecodeStrict(text, p, kPolicyMaxBytes).error().is(ErrorCode::INVALID_INPUT));
    EXPECT_EQ(p.policyVersion, before.policyVersion);
  }
}

TEST(Policy, ValidationRules) {
  using Mutation = std::function<void(Policy&)>;
  // A case alters a valid policy in place and states whether Validate should still accept it.
  // Accepted cases matter as much as refused ones, as they pin down which side of a limit is
  // allowed.
  struct Case {
    const char* name;
    Mutation mutate;
    bool valid;
  };
  // The start is an hour later than the end on purpose. One case below expects this window to be
  // accepted as it stands, so the order of the two times is not a rule. The lambdas that use it
  // capture it by reference, so it must be declared before the table and outlive it.
  Maintenance window{"upgrade", "2026-12-20T02:00:00Z", "2026-12-20T01:00:00Z", {"linux"}};
  // Repeated ids are accepted, as the case with two equal ids shows, so the nine identical ids are
  // refused for their number and not for repeating.
  const Case cases[] = {
      {"unchanged", [](Policy&) {}, true},
      {"snapshot age 23840 at 21600", [](Policy& p) {
         p.refresh.subscriptionIntervalSec = 21600;
         p.refresh.accountIntervalSec = 3600;
         // The age must be greater than the subscription interval times 1.1 plus 80: 21600 * 1.1 =
         // 23760, and 23760 + 80 = 23840. Equality is refused.
         p.refresh.maxSnapshotAgeSec = 23840;
       }, false},
      {"snapshot age 23841 at 21600", [](Policy& p) {
         p.refresh.subscriptionIntervalSec = 21600;
         p.refresh.accountIntervalSec = 3600;
         // One second above the bound of 23840 is the smallest whole value that passes.
         p.refresh.maxSnapshotAgeSec = 23841;
       }, true},
      {"account interval above subscription interval", [](Policy& p) {
         p.refresh.subscriptionIntervalSec = 300;
         // One second more than the subscription interval is already too much.
         p.refresh.accountIntervalSec = 301;
       }, false},
      {"policy interval 299", [](Policy& p) { p.refresh.policyIntervalSec = 299; }, false},
      {"no ordered ids", [](Policy& p) { p.endpoints.orderedIds.clear(); }, false},
      {"nine ordered ids", [](Policy& p) { p.endpoints.orderedIds.assign(9, "primary"); }, false},
      {"nine disabled ids", [](Policy& p) { p.endpoints.temporarilyDisabledIds.assign(9, "x"); },
       false},
      {"duplicate ordered ids", [](Policy& p) { p.endpoints.orderedIds = {"a", "a"}; }, true},
      {"empty endpoint id", [](Policy& p) { p.endpoints.orderedIds = {""}; }, false},
      {"reminder day 0", [](Policy& p) { p.ui.expiryReminderDays = {0}; }, false},
      {"reminder day 31", [](Policy& p) { p.ui.expiryReminderDays = {31}; }, false},
      {"no reminder days", [](Policy& p) { p.ui.expiryReminderDays.clear(); }, true},
      {"six reminder days", [](Policy& p) { p.ui.expiryReminderDays.assign(6, 1); }, false},
      {"announcement of 2001 characters",
       [](Policy& p) { p.ui.announcement->text = std::string(2001, 'x'); }, false},
      {"unknown capability", [](Policy& p) { p.requiredCapabilities = {"ipv6"}; }, false},
      {"eleven capabilities", [](Policy& p) { p.requiredCapabilities.assign(11, "tun"); }, false},
      {"maintenance with no platforms", [&](Policy& p) {
         p.maintenance = window;
         p.maintenance->platforms.clear();
       }, false},
      {"maintenance ending before it starts", [&](Policy& p) { p.maintenance = window; }, true},
      {"maintenance on an unknown platform", [&](Policy& p) {
         p.maintenance = window;
         // The same window passes with "linux" in the case above, so the platform name alone
         // causes the refusal.
         p.maintenance->platforms = {"android"};
       }, false},
      {"resource of 0 bytes", [](Policy& p) { p.routing.resource->bytes = 0; }, false},
      {"resource of 33554433 bytes", [](Policy& p) { p.routing.resource->bytes = 33554433; },
       false},
      {"resource of 33554432 bytes", [](Policy& p) { p.routing.resource->bytes = 33554432; },
       true},
      {"resource digest in upper case", [](Policy& p) {
         // The length is right and A is a hexadecimal digit, so only the letter case is wrong.
         p.routing.resource->sha256 = std::string(64, 'A');
       }, false},
      {"other routing template", [](Policy& p) { p.routing.templateId = "global-v1"; }, false},
      {"node order beyond 2^53-1", [](Policy& p) {
         // This is 2^53, one more than the largest accepted integer, 9007199254740991.
         p.nodeOperations[0].order = 9007199254740992;
       }, false},
      {"empty group", [](Policy& p) { p.nodeOperations[0].group = ""; }, false},
      {"notice of 1001 characters", [](Policy& p) { p.update.noticeText = std::string(1001, 'n'); },
       false},
      {"update interval 3599", [](Policy& p) { p.update.checkIntervalSec = 3599; }, false},
      {"link without a scheme", [](Policy& p) { p.links.help = "kestrove.net/help"; }, false},
      {"issued at with lower-case z", [](Policy& p) { p.issuedAt = "2026-12-01T00:00:00z"; },
       false},
      {"policy version 0", [](Policy& p) { p.policyVersion = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding afresh for each case keeps one mutation from leaking into the next.
    Policy p = decoded();
    c.mutate(p);
    Status s = p.Validate();
    EXPECT_EQ(s.ok(), c.valid);
    // The error is read only after a refusal, since an accepted policy has none to inspect.
    if (!s.ok()) {
      EXPECT_TRUE(s.error().is(ErrorCode::INVALID_INPUT));
    }
  }
}

TEST(Policy, DecodingRunsTheSameRules) {
  std::string text(kPolicy);
  const std::string from = R"("maxSnapshotAgeSec": 86400)";
  // With the base interval of 1800 the bound is 1980 + 80 = 2060, and a value equal to the bound
  // is refused. The text is still well-formed JSON of the right shape, so the refusal shows that
  // decoding applies the value rules too.
  text.replace(text.find(from), from.size(), R"("maxSnapshotAgeSec": 2060)");  // 1800*1.1+80
  Policy p;
  EXPECT_TRUE(DecodeStrict(text, p, kPolicyMaxBytes).error().is(ErrorCode::INVALID_INPUT));
  // The unmodified text decodes under the normal limit, so here its length alone is the reason for
  // the refusal.
  EXPECT_TRUE(DecodeStrict(std::string(kPolicy), p, kPolicy.size() - 1).error().is(ErrorCode::INVALID_INPUT))
      << "one byte over the limit";
}

}  // namespace
}  // namespace kestrove::desktop
