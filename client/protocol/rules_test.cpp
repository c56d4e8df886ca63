/*
 * Holds the rule validator to its limits, from single rules up to whole JSON documents. Tables of
 * texts with their expected verdicts go straight to the domain, expression and address checks.
 * Sections built in memory then go through ValidateRules in both modes, and finally JSON text is
 * decoded into the client's and the helper's record. Where the modes matter, the same input is
 * given to both, so a row shows where they agree and where only the helper accepts. Each test
 * builds its own data, so they can run in any order.
 */
#include "client/protocol/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrove::protocol {
namespace {

// The text is a view and owns nothing. Rows made from strings composed at run time therefore need
// those strings to outlive the table, which is why the tests keep them in static locals.
struct Case {
  std::string_view text;
  bool valid;
};

// The length limits apply to the value after the colon, not to the whole rule: 63 bytes for a
// label, 253 for a name or keyword, 512 for an expression. Each limit is met by a pair, one
// exactly at it and one a byte over.
TEST(DomainRule, FormsAndLimits) {
  static const std::string label63(63, 'a');
  static const std::string label64(64, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes.
  static const std::string name253 =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The extra byte makes the last label 62 long, still a legal label, so only the total length can
  // refuse this name.
  static const std::string name254 = name253 + "b";
  // With ".com" these names have 67 and 68 bytes, far below 253, so the label length alone decides
  // between them.
  static const std::string full63 = "full:" + label63 + ".com";
  static const std::string full64 = "full:" + label64 + ".com";
  static const std::string full253 = "domain:" + name253;
  static const std::string full254 = "domain:" + name254;
  static const std::string keyword253 = "keyword:" + std::string(253, 'k');
  static const std::string keyword254 = "keyword:" + std::string(254, 'k');
  // The accepted rule is 519 bytes long in all, because the seven bytes of "regexp:" do not count
  // towards the 512.
  static const std::string regexp512 = "regexp:" + std::string(512, 'x');
  static const std::string regexp513 = "regexp:" + std::string(513, 'x');
  // A last label ends with the text and not at a dot, so its length needs a check of its own. The
  // digits also show that a last label made only of digits is accepted.
  static const std::string lastLabel63 = "domain:a." + std::string(63, '7');
  static const std::string lastLabel64 = "domain:a." + std::string(64, '7');
  // The bytes tried next to the ranges are the backtick and "{" around a to z, and "/" and ":"
  // around 0 to 9. A hex escape in a C++ literal swallows every hex digit that follows it, so the
  // letter after one must not be a to f; the rows go on with "i" for that reason.
  const Case cases[] = {
      {"domain:Alpha.Beta9", true},  // labels may be upper case
      {"full:example.com", true},
      {"full:a", true},
      {"domain:a-b.c", true},
      {"domain:-a.b", false},
      {"domain:a-.b", false},
      {"domain:a..b", false},
      {"domain:a.b.", false},
      {".example.com", false},
      {"domain:.a", false},
      {"domain:", false},
      {"domain:a_b.c", false},
      {"domain:a b", false},
      {"domain:b\xc3\xa9.c", false},
      // Names are read eight bytes at a time through lower-case letters and digits; each byte
      // next to those ranges, and each label rule, is met inside or right after such a run.
      {"domain:abcdefgh0123456.example9", true},
      {"domain:abcdefghIJKLmnop.com", true},
      {"domain:abcdefg`ijklmnop.com", false},
      {"domain:abcdefg{ijklmnop.com", false},
      {"domain:abcdefg/ijklmnop.com", false},
      {"domain:abcdefg:ijklmnop.com", false},
      {"domain:abcdefg\x7fijklmnop.com", false},
      {"domain:abcdefg\xe4\xb8\xadijklmn.com", false},
      {"domain:abcdefgh-.ijklmnop", false},
      {"domain:abcdefgh.-ijklmnop", false},
      {"domain:abcdefgh..ijklmnop", false},
      {"domain:abcdefgh.ijklmnop-", false},
      {"domain:abcdefgh.ijklmnop.", false},
      {"domain:abcdefgh.ijk_", false},
      {"domain:abcdefgh.ijK9", true},
      {"domain:abcdefgh.i-", false},
      {"domain:abcdefgh-i.j", true},
      {"domain:abcdefg.\xc3\xa9", false},
      {lastLabel63, true},
      {lastLabel64, false},
      {full63, true},
      {full64, false},
      {full253, true},
      {full254, false},
      {"keyword:alpha", true},
      {"keyword:a.b-c9", true},
      {"keyword:Alpha", false},  // keywords are lower case only
      {"keyword:", false},
      {"keyword:a_b", false},
      {keyword253, true},
      {keyword254, false},
      {"regexp:^(www\\.)?example\\.(com|org)$", true},
      {"regexp:a:b", true},  // split at the first colon only
      {"regexp:", false},
      {regexp512, true},
      {regexp513, false},
      {"regexp:a\tb", false},
      {"regexp:caf\xc3\xa9", false},
      {"regexp:(", false},
      {"regexp:a{1001}", false},
      {"example.com", false},  // no kind
      {"geosite:cn", false},
      {"Domain:a.b", false},
      {"", false},
      {":a.b", false},
  };
  for (const Case& c : cases) {
    // The cut at 80 bytes keeps the failure message readable for the rows of several hundred
    // bytes.
    SCOPED_TRACE(std::string(c.text.substr(0, 80)));
    EXPECT_EQ(ValidDomainRule(c.text), c.valid);
  }
}

// The core compiles these in a dialect that refuses some syntax the library here accepts; a rule
// set that passes here must never fail the core's test.
TEST(CoreRegexp, RefusesWhatTheCoreDialectRefuses) {
  // Each row is a bare pattern without "regexp:", and C++ escaping doubles its backslashes:
  // "\\\\C" is the pattern \\C, a literal backslash and then a C. A plain search for \C would
  // wrongly refuse that row and the two accepted rows with \Q, so the check has to take escapes in
  // pairs and follow where quoted text starts and ends.
  const Case cases[] = {
      {"\\C", false},  // any byte
      {"a\\Cb", false},
      {"[\\C]", false},
      {"\\Q\\C\\E", true},    // literal text between \Q and \E
      {"\\Q\\Cabc", true},    // \Q without \E runs to the end
      {"\\Qa\\E\\C", false},  // but not past the \E
      {"\\\\C", true},        // an escaped backslash, then a plain C
      {"\\p{Greek}+", true},
      {"\\p{^Greek}", true},
      {"\\P{Latin}", true},
      {"\\pL\\pN", true},
      {"\\p{Lu}", true},
      {"\\p{Any}", true},
      {"[\\p{Han}a-z]", true},
      {"\\p{Greek", false},
      {"\\p", false},
      {"\\p{Nonexistent}", false},
      {"\\pX", false},
      {"\\p{Kawi}", false},  // newer than every dialect in use is sure to know
      {"(?i)abc", true},
      {"(?s:.)", true},
      {"(?U)a+", true},
      {"(?P<name>x)", true},
      {"a*?", true},
      {"a**", false},  // stacked repetition
      {"a{2}{3}", false},
      {"x{1000}", true},
      {"x{1001}", false},
      {"\\b\\B\\A\\z", true},
      {"\\Z", false},
      {"\\d\\s\\w\\D\\S\\W", true},
      {"[[:alpha:]][[:^digit:]][[:word:]]", true},
      {"\\x41\\x{263a}\\101\\0", true},
      {"\\8", false},
      {"(?=a)", false},   // no lookaround
      {"(a)\\1", false},  // no back references
      {"\\_", true},
      {"a\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ValidCoreRegexp(c.text), c.valid);
  }
}

// Both verdicts stand in one row so that the modes can be compared. A row with client true and
// helper false would contradict the rule that the helper is never stricter.
struct AddressCase {
  std::string_view text;
  bool client;
  bool helper;
};

TEST(AddressRule, ClientAndHelperModes) {
  // This is 8 + 70 = 78 bytes, over the client's limit of 64, so the row shows that the helper's
  // mode takes a bare address with a zone beyond that length.
  static const std::string zoneLong = "fe80::1%" + std::string(70, 'z');
  const AddressCase cases[] = {
      {"10.0.0.0/8", true, true},
      {"10.0.0.1", true, true},
      {"0.0.0.0/0", true, true},
      {"255.255.255.255/32", true, true},
      {"2001:db8::/32", true, true},
      {"::ffff:10.0.0.1/120", true, true},  // IPv4-mapped counts as IPv6
      {"::ffff:10.0.0.1/128", true, true},
      {"::/0", true, true},
      {"::", true, true},
      {"::1", true, true},
      {"1::", true, true},
      {"1:2:3:4:5:6:7:8", true, true},
      {"1:2:3:4:5:6:7::", true, true},
      {"1:2:3:4:5::1.2.3.4", true, true},
      {"1:2:3:4:5:6::1.2.3.4", false, false},  // "::" would stand for no group
      {"1:2:3:4:5:6:1.2.3.4", true, true},
      {"ABCD::EF01", true, true},
      {"fe80::/10", true, true},
      {"10.0.0.0/33", false, false},
      {"2001:db8::/129", false, false},
      {"10.0.0.0/08", false, false},
      {"10.0.0.0/", false, false},
      {"10.0.0.0/8/8", false, false},
      {"10.0.0.0/-1", false, false},
      {"10.0.0.0/1000", false, false},
      {"010.0.0.0/8", false, false},  // no leading zeros
      {"10.0.0", false, false},
      {"10.0.0.0.0", false, false},
      {"256.0.0.0", false, false},
      {"1.2.3.4 ", false, false},
      {"1:2:3:4:5:6:7:8:9", false, false},
      {"1:2:3:4:5:6:7::8", false, false},  // "::" must stand for a zero group
      {"1::2::3", false, false},
      {":::", false, false},
      {":1", false, false},
      {"1:", false, false},
      {"12345::", false, false},
      {"1:2:3:4:5:6:7:1.2.3.4", false, false},
      {"::1.2.3", false, false},
      {"", false, false},
      {"/8", false, false},
      {"example.com", false, false},
      {"fe80::1%3", false, true},  // a zone: helper only, bare IPv6 only
      {"fe80::1%eth0", false, true},
      {"fe80::1%", false, false},
      {"fe80::1%3/64", false, false},
      {"10.0.0.1%3", false, false},
      {"10.0.0.1/32", true, true},
      {"10.0.0.1/24%3", false, false},
      {"10.0.0.1%3/24", false, false},
      {"10.0.0.1:80", false, false},
      {"10.0.0.1/24:1", false, false},
      {"::ffff:10.0.0.1/120", true, true},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255/128", true, true},  // longest form
      {zoneLong, false, true},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ValidAddressRule(c.text, RulesMode::Client), c.client);
    EXPECT_EQ(ValidAddressRule(c.text, RulesMode::Helper), c.helper);
  }
}

// Passes the current version and a list that is never null, so only the sections and the mode can
// decide the result.
Status check(const std::vector<RuleSection>& sections, RulesMode mode) {
  return ValidateRules(kRulesSchemaVersion, &sections, mode);
}

TEST(Validate, DocumentShape) {
  // A default client rule set already has version 2 and an empty list, and having no sections is
  // valid.
  Rules empty;
  EXPECT_TRUE(empty.Validate().ok());
  HelperRules helperEmpty;
  helperEmpty.schemaVersion = 2;
  // This makes the optional hold an empty list, so the validator gets a pointer to it. Without
  // this step the record would be the absent case tested below.
  helperEmpty.sections.emplace();
  EXPECT_TRUE(helperEmpty.check().ok());

  // No sections list at all: the helper reads it as empty, the client refuses it.
  HelperRules absent;
  absent.schemaVersion = 2;
  EXPECT_TRUE(absent.check().ok());
  // Rules always passes the address of its list and cannot express a missing one, so the null
  // pointer is handed to the validator directly.
  EXPECT_EQ(ValidateRules(2, nullptr, RulesMode::Client).error().firstCode(),
            ErrorCode::INVALID_INPUT);

  // Only version 2 is accepted, neither older nor newer. Zero matters for the helper, whose record
  // starts with it: a version that was never set is refused.
  for (std::int64_t version : {0, 1, 3, -2}) {
    SCOPED_TRACE(version);
    Rules r;
    r.schemaVersion = version;
    EXPECT_EQ(r.Validate().error().firstCode(), ErrorCode::INVALID_INPUT);
    // The list stays absent here. The helper accepts that, so the version is the only cause of the
    // refusal.
    HelperRules h;
    h.schemaVersion = version;
    EXPECT_EQ(h.check().error().firstCode(), ErrorCode::INVALID_INPUT);
  }
}

TEST(Validate, SectionCount) {
  for (std::size_t count : {std::size_t{64}, std::size_t{65}}) {
    SCOPED_TRACE(count);
    // All sections have the same target and no rules. Neither repeated targets nor empty sections
    // are errors, so the count alone decides.
    std::vector<RuleSection> sections(count, RuleSection{"direct", {}, {}});
    for (RulesMode mode : {RulesMode::Client, RulesMode::Helper}) {
      Status s = check(sections, mode);
      if (count == 64) {
        EXPECT_TRUE(s.ok());
      } else {
        EXPECT_EQ(s.error().firstCode(), ErrorCode::INVALID_INPUT);
      }
    }
  }
}

TEST(Validate, Targets) {
  // Targets match exactly in both modes: the helper does not ignore case in the value either, and
  // a trailing space is not trimmed.
  const Case cases[] = {{"direct", true}, {"proxy", true}, {"ai", true},      {"block", true},
                        {"Proxy", false}, {"", false},     {"reject", false}, {"direct ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The target under test sits in the second section behind a valid one, so a check that stopped
    // after the first section would fail this test.
    std::vector<RuleSection> sections = {{"proxy", {"domain:a.b"}, {}},
                                         {std::string(c.text), {}, {}}};
    for (RulesMode mode : {RulesMode::Client, RulesMode::Helper}) {
      Status s = check(sections, mode);
      if (c.valid) {
        EXPECT_TRUE(s.ok());
      } else {
        EXPECT_EQ(s.error().firstCode(), ErrorCode::INVALID_INPUT);
      }
    }
  }
}

// The totals count across sections, and one rule over the limit fails even when all are well
// formed.
TEST(Validate, TotalsAcrossSections) {
  struct Totals {
    std::size_t domains;
    std::size_t addresses;
    bool valid;
  };
  // The first row is exactly at both limits. The last one shows that a domain total at its limit
  // does not hide one address too many.
  const Totals cases[] = {{200'000, 100'000, true},
                          {200'001, 0, false},
                          {0, 100'001, false},
                          {200'000, 100'001, false}};
  for (const Totals& c : cases) {
    SCOPED_TRACE(testing::Message() << c.domains << " " << c.addresses);
    std::vector<RuleSection> sections(4);
    const char* targets[] = {"direct", "proxy", "ai", "block"};
    for (std::size_t i = 0; i < 4; ++i) sections[i].target = targets[i];
    // The same text is added each time, so repeated rules count in full. With 200,001 rules the
    // first section gets 50,001 and the others 50,000, so only a sum over all sections can find
    // the excess.
    for (std::size_t i = 0; i < c.domains; ++i) sections[i % 4].domains.push_back("domain:a.b");
    for (std::size_t i = 0; i < c.addresses; ++i) sections[i % 3].ips.push_back("10.0.0.0/8");
    for (RulesMode mode : {RulesMode::Client, RulesMode::Helper}) {
      Status s = check(sections, mode);
      if (c.valid) {
        EXPECT_TRUE(s.ok());
      } else {
        EXPECT_EQ(s.error().firstCode(), ErrorCode::INVALID_INPUT);
      }
    }
  }
}

TEST(Validate, OneBadRuleFailsTheDocument) {
  struct DocCase {
    std::vector<std::string> domains;
    std::vector<std::string> ips;
    bool client;
    bool helper;
  };
  // In the fourth row two equal expressions come before the broken one, so any shortcut for
  // repeated patterns must still reach the third. The row with a zone is the only one on which the
  // modes differ.
  const DocCase cases[] = {
      {{"domain:a.b", "keyword:x", "regexp:^x$", "full:c.d"}, {"10.0.0.0/8", "::1"}, true, true},
      {{"domain:a.b", "keyword:Alpha"}, {}, false, false},
      {{"regexp:\\C"}, {}, false, false},
      {{"regexp:^x$", "regexp:^x$", "regexp:("}, {}, false, false},
      {{}, {"10.0.0.0/8", "fe80::1%3"}, false, true},
      {{}, {"10.0.0.0/8", "10.0.0.0/08"}, false, false},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.domains.size() << "/" << c.ips.size());
    // Domains and addresses go into different sections, so a bad address is always found in the
    // second one.
    std::vector<RuleSection> sections = {{"direct", c.domains, {}}, {"block", {}, c.ips}};
    EXPECT_EQ(check(sections, RulesMode::Client).ok(), c.client);
    EXPECT_EQ(check(sections, RulesMode::Helper).ok(), c.helper);
  }
}

// The helper's reading: names without regard to case, members may be missing.
constexpr JSONReadMode kLenientRead{
    24, true, true, false, jsonNameEqualsIgnoreASCIICase, true, JSONIntegerRule::kFromDouble};

TEST(RulesJSON, WritesMembersInOrderAndLeavesOutEmptyLists) {
  Rules rules;
  // The last section has both lists empty and must be written with its target alone.
  rules.sections = {
      {"direct", {"domain:a.b", "regexp:^x$"}, {}}, {"block", {}, {"10.0.0.0/8"}}, {"ai", {}, {}}};
  auto bytes = EncodeJSON(rules);
  ASSERT_TRUE(bytes.ok());
  // The comparison is byte for byte, so it fixes the member order and the absence of spaces as
  // well as the values.
  EXPECT_EQ(*bytes, R"({"schemaVersion":2,"sections":[{"target":"direct","domains":["domain:a.b",)"
                    R"("regexp:^x$"]},{"target":"block","ips":["10.0.0.0/8"]},{"target":"ai"}]})");
  // Lists left out of the text come back as empty vectors, which is why the set read back can
  // equal the one written.
  Rules back;
  ASSERT_TRUE(DecodeStrict(*bytes, back, 1 << 20).ok());
  EXPECT_EQ(back, rules);
}

// Decoding runs the check of the record's program.
TEST(RulesJSON, DecodingValidatesInEachProgramsMode) {
  struct DocCase {
    const char* doc;
    bool client;
    bool helper;
  };
  // Null in place of the list is allowed for the helper's "sections" only, so "domains":null fails
  // for both programs, as does an unknown member. In the last row the names differ in case, which
  // only the helper's reading accepts; the target value there is still spelled exactly.
  const DocCase cases[] = {
      {R"({"schemaVersion":2,"sections":[]})", true, true},
      {R"({"schemaVersion":2,"sections":null})", false, true},
      {R"({"schemaVersion":2})", false, true},
      {R"({"schemaVersion":1,"sections":[]})", false, false},
      {R"({"schemaVersion":2,"sections":[{"target":"Proxy"}]})", false, false},
      {R"({"schemaVersion":2,"sections":[{"target":"proxy","ips":["fe80::1%3"]}]})", false, true},
      {R"({"schemaVersion":2,"sections":[{"target":"proxy","domains":["regexp:\C"]}]})", false,
       false},
      {R"({"schemaVersion":2,"sections":[{"target":"proxy","domains":null}]})", false, false},
      {R"({"schemaVersion":2,"sections":[{"target":"proxy","extra":1}]})", false, false},
      {R"({"SchemaVersion":2,"Sections":[{"Target":"proxy"}]})", false, true},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.doc);
    Rules rules;
    Status client = DecodeStrict(c.doc, rules, 1 << 20);
    EXPECT_EQ(client.ok(), c.client);
    // A document refused by the reader, such as one without a list, and one refused by the
    // validator, such as one with a wrong target, must give the same first code.
    if (!client.ok()) {
      EXPECT_EQ(client.error().firstCode(), ErrorCode::INVALID_INPUT);
    }
    HelperRules helper;
    Status lenient = DecodeStrict(c.doc, helper, 1 << 20, kLenientRead);
    // Decoding a HelperRules does not run its check, so the helper's verdict needs both steps. The
    // check runs only if decoding succeeded, which keeps the decoder's own error.
    if (lenient.ok()) lenient = helper.check();
    EXPECT_EQ(lenient.ok(), c.helper);
    if (!lenient.ok()) {
      EXPECT_EQ(lenient.error().firstCode(), ErrorCode::INVALID_INPUT);
    }
  }
}

}  // namespace
}  // namespace kestrove::protocol
