// The value rules through which panel answers are read, the contract's own checks, the decimal
// byte counts and the account normalisation.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/base/strict_json.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/common/decimal_text.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/panel.h"

namespace kestrove::desktop {
namespace {

// A JSON text as a value; "undefined" stands for an absent member.
std::optional<JSONValue> value(std::string_view json) {
  // The word is not JSON, so it is caught before the strict reader. The empty optional then
  // becomes a null pointer in ptr(), which is how the value rules are told that a member is
  // absent, as opposed to a JSON null.
  if (json == "undefined") return std::nullopt;
  Result<JSONValue> v = StrictJSON(json, json.size());
  EXPECT_TRUE(v.ok()) << json;
  // EXPECT_TRUE does not stop the test, so a text that fails to parse still yields an engaged
  // optional with a default value. Callers that dereference the result, such as data() below, then
  // stay defined after the failure is recorded.
  return v.ok() ? std::optional<JSONValue>(*v) : std::optional<JSONValue>(JSONValue());
}

// The pointer aims into the optional and is valid only while that optional lives. Writing
// ptr(value(...)) as a call argument works because the temporary lasts to the end of the full
// expression; storing that pointer for a later statement would leave it dangling.
const JSONValue* ptr(const std::optional<JSONValue>& v) {
  return v ? &*v : nullptr;
}

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so cannot be
// used in a function that returns a contract. After a failure the caller gets whatever the decoder
// left in the object, and later checks in the same test may fail as a consequence.
PanelContract embeddedContract() {
  PanelContract contract;
  const auto asset = assets::embeddedAsset("adapter-contract.json");
  EXPECT_TRUE(asset.has_value());
  Status decoded = DecodeStrict(asset.value_or(""), contract, 10485760);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful status.
  EXPECT_TRUE(decoded.ok()) << decoded.error().describe();
  return contract;
}

// Follows the string conversion of JavaScript. Numbers take their shortest form, with an exponent
// below 0.000001: 12345e-12 becomes 1.2345e-8. Arrays are joined with commas, null elements give
// nothing and nested arrays are flattened by the same rule, so [1,null,"a",[2,[3]],true] reads
// "1,,a,2,3,true".
TEST(PanelValuesTest, TextConversion) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  constexpr Case kCases[] = {
      {"undefined", "undefined"},
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {R"("a b")", "a b"},
      {R"("")", ""},
      {"1", "1"},
      {"1.0", "1"},
      {"-0", "0"},
      {"100.50", "100.5"},
      {"1e2", "100"},
      {"1.5e-7", "1.5e-7"},
      {"12345e-12", "1.2345e-8"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"9007199254740991", "9007199254740991"},
      {"[]", ""},
      {"[null]", ""},
      {R"([1,null,"a",[2,[3]],true])", "1,,a,2,3,true"},
      {"[{}]", "[object Object]"},
      {R"({"a":1})", "[object Object]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsValueString(ptr(value(c.json))), c.text);
  }
  // Beyond the reader's safe range, as a tree built by hand may hold.
  const JSONValue large = JSONValue::number("1e21");
  // JavaScript switches large numbers to exponent form from 1e21 on and writes the plus sign,
  // unlike 1e2, which is spelled out as 100.
  EXPECT_EQ(jsValueString(&large), "1e+21");
}

// Unlike JavaScript's Number(), this reading does not convert: the text "1", true and [1] give
// nothing instead of 1. The -0 case does not check the sign, because 0.0 and -0.0 compare equal as
// doubles.
TEST(PanelValuesTest, NumberReadingTakesOnlyNumbers) {
  struct Case {
    std::string_view json;
    std::optional<double> number;
  };
  const Case kCases[] = {
      {"1", 1.0},
      {"1.5", 1.5},
      {"-0", 0.0},
      {"1e2", 100.0},
      {"4.9e-324", 4.9e-324},
      {R"("1")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"undefined", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(jsNumeric(ptr(value(c.json))), c.number);
  }
  // A hand-built number whose text is no number reads as nothing.
  const JSONValue bogus = JSONValue::number("abc");
  EXPECT_EQ(jsNumeric(&bogus), std::nullopt);
}

// Mirrors the === operator. Numbers compare by value, so 1 equals 1.0 and 1e0, while a number
// never equals its text. Absent and null are different. Two arrays or objects parsed separately
// are unequal even when both are empty, because === compares them by identity.
TEST(PanelValuesTest, StrictEquality) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"undefined", "undefined", true},
      {"undefined", "null", false},
      {"null", "null", true},
      {"null", "0", false},
      {"true", "true", true},
      {"true", "1", false},
      {"false", "0", false},
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"0", "-0", true},
      {"1", R"("1")", false},
      {R"("a")", R"("a")", true},
      {R"("a")", R"("A")", false},
      {R"("")", "undefined", false},
      {"[]", "[]", false},
      {"{}", "{}", false},
      {"[1]", R"("1")", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " === " + std::string(c.b));
    // Both optionals are named variables because the pointers into them are taken again for the
    // swapped comparison below.
    const auto a = value(c.a);
    const auto b = value(c.b);
    EXPECT_EQ(jsStrictEqual(ptr(a), ptr(b)), c.equal);
    EXPECT_EQ(jsStrictEqual(ptr(b), ptr(a)), c.equal);
  }
}

TEST(PanelValuesTest, ByteCounts) {
  struct Case {
    std::string_view json;
    std::optional<std::string_view> count;
  };
  constexpr Case kCases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"1024", "1024"},
      {"1.0", "1"},
      {"1e3", "1000"},
      {"9007199254740991", "9007199254740991"},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {R"("0")", "0"},
      {R"("123456789012345678901234567890")", "123456789012345678901234567890"},
      {R"("1234567890123456789012345678901")", std::nullopt},  // 31 digits
      {R"("012")", std::nullopt},
      {R"("-1")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {R"(" 1")", std::nullopt},
      {R"("")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"undefined", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const std::optional<std::string> got = byteCount(ptr(value(c.json)));
    EXPECT_EQ(got.has_value(), c.count.has_value());
    // The presence check above does not end the test, so both sides are tested again before they
    // are dereferenced.
    if (got && c.count) {
      EXPECT_EQ(*got, *c.count);
    }
  }
}

// Sums and comparisons work on digit strings, so nothing wraps at 64 bits: 18446744073709551615
// added to itself gives 36893488147419103230. Order is numeric, not textual: "123" comes before
// "1000", although a plain string comparison would put it after.
TEST(PanelValuesTest, DecimalArithmetic) {
  struct Case {
    std::string_view a;
    std::string_view b;
    std::string_view sum;
    int order;  // of a against b
  };
  constexpr Case kCases[] = {
      {"0", "0", "0", 0},
      {"0", "7", "7", -1},
      {"9", "1", "10", 1},
      {"999999999999999999999999999999", "1", "1000000000000000000000000000000", 1},
      {"18446744073709551615", "18446744073709551615", "36893488147419103230", 0},
      {"123", "1000", "1123", -1},
      {"500", "499", "999", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(decimalAdd(c.a, c.b), c.sum);
    EXPECT_EQ(decimalAdd(c.b, c.a), c.sum);
    EXPECT_EQ(decimalCompare(c.a, c.b), c.order);
    // Negating the expected value works because the comparison returns exactly -1, 0 or 1.
    EXPECT_EQ(decimalCompare(c.b, c.a), -c.order);
    // A sum is again a valid count, also at 31 digits, as with thirty nines plus 1. The limit of
    // 30 digits belongs to byteCount, not to decimalCount.
    EXPECT_TRUE(decimalCount(c.sum));
  }
  EXPECT_FALSE(decimalCount(""));
  EXPECT_FALSE(decimalCount("01"));
  EXPECT_FALSE(decimalCount("-1"));
  // This is the largest unsigned 64-bit value; a conversion through a signed type would print a
  // negative number here.
  EXPECT_EQ(decimalOf(18446744073709551615u), "18446744073709551615");
}

// Covers the range of a JavaScript date, 8640000000000000 ms on either side of 1970; one
// millisecond further gives nothing. Years 0 to 9999 use four digits, others a sign and six
// digits. Times before 1970 must round down to the earlier second, so -1 becomes 23:59:59.999 of
// the day before and not a negative fraction.
TEST(PanelValuesTest, IsoTimes) {
  struct Case {
    std::int64_t ms;
    std::optional<std::string_view> text;
  };
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1738310400000, "2025-01-31T08:00:00.000Z"},
      {1709164800123, "2024-02-29T00:00:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "+010000-01-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {-62198755200000, "-000001-01-01T00:00:00.000Z"},
      {8640000000000000, "+275760-09-13T00:00:00.000Z"},
      {-8640000000000000, "-271821-04-20T00:00:00.000Z"},
      {8640000000000001, std::nullopt},
      {-8640000000000001, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    const std::optional<std::string> got = isoTime(c.ms);
    EXPECT_EQ(got.has_value(), c.text.has_value());
    if (got && c.text) {
      EXPECT_EQ(*got, *c.text);
    }
  }
}

// Folding maps one code point to one code point, so the two sides may differ in byte length, as
// with k and the Kelvin sign. Bytes that are not valid UTF-8 match only themselves: \xFF differs
// from \xFE. Replacing both with a common substitute character would make different addresses look
// equal.
TEST(PanelValuesTest, SimpleCaseFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  constexpr Case kCases[] = {
      {"User@Example.COM", "user@example.com", true},
      {"user@example.com", "user@example.co", false},
      {"a", "", false},
      {"k@x.io", "\u212A@x.io", true},  // KELVIN SIGN folds to k
      {"s", "\u017F", true},            // LATIN SMALL LETTER LONG S folds to s
      {"\u03A3", "\u03C3", true},       // capital and small sigma
      {"\u03C2", "\u03C3", true},       // final sigma folds to sigma
      {"\u00C9", "\u00E9", true},
      {"\u00DF", "ss", false},  // a full folding would expand this; the simple one does not
      {"i", "\u0130", false},   // dotted capital I has no simple folding
      {"\xED\xA0\x80", "\xED\xA0\x80", true},
      {"\xED\xA0\x80", "\xED\xA0\x81", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(equalSimpleFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalSimpleFold(c.b, c.a), c.equal);
  }
}

// The query is split, decoded and written again, so pairs that are not touched also come out in
// normal form. The first flag keeps its place with an empty value, later ones are dropped, and a
// missing one is appended: "a=1&flag=old&b=2" gives "a=1&flag=&b=2". Names are compared after
// decoding and by case, so fl%61g counts as flag and FLAG does not.
TEST(PanelValuesTest, QueryGetsAnEmptyFlag) {
  struct Case {
    std::string_view query;
    std::string_view rewritten;
  };
  // Only letters, digits, '-', '_' and '.' stay as they are; a space becomes '+', and other bytes
  // become upper-case escapes. A pair splits at its first '=', so a=b=c carries the value "b=c".
  // Empty pairs vanish, a name without '=' gains one, and a name or value with a broken escape
  // becomes empty while its pair remains.
  constexpr Case kCases[] = {
      {"token=a%20b&flag=clash&x&flag=2", "token=a+b&flag=&x="},
      {"", "flag="},
      {"token=abc", "token=abc&flag="},
      {"flag", "flag="},
      {"&&a&&", "a=&flag="},
      {"fl%61g=v2ray&flag=x", "flag="},
      {"FLAG=1", "FLAG=1&flag="},
      {"a+b=c+d", "a+b=c+d&flag="},
      {"a=b=c", "a=b%3Dc&flag="},
      {"=x", "=x&flag="},
      {"t=~*'()!", "t=%7E%2A%27%28%29%21&flag="},
      {"t=-_.AZaz09", "t=-_.AZaz09&flag="},
      {"x=%c3%a9", "x=%C3%A9&flag="},
      {"x=\xC3\xA9", "x=%C3%A9&flag="},
      {"x=%FF", "x=%FF&flag="},
      {"x=%2B%26", "x=%2B%26&flag="},
      {"a=%zz&b=%4&c=%", "a=&b=&c=&flag="},
      {"%zz=1&k=2", "=1&k=2&flag="},
      {"a=1&flag=old&b=2", "a=1&flag=&b=2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(queryWithEmptyFlag(c.query), c.rewritten);
  }
}

TEST(PanelContractTest, EmbeddedContractHoldsTheDeployment) {
  const PanelContract contract = embeddedContract();
  EXPECT_TRUE(contract.verified);
  EXPECT_EQ(contract.deployment, "Kestrove Network — 仓库合同已核对，线上部署仍待验收");
  // Checks only the form, a full lower-case hexadecimal commit id, so that a new embedded contract
  // does not need a change here. The id also becomes part of the authorization evidence checked
  // further down.
  EXPECT_TRUE(contract.branchCommit.size() == 40 &&
              contract.branchCommit.find_first_not_of("0123456789abcdef") == std::string::npos)
      << contract.branchCommit;
  EXPECT_EQ(contract.loginPath, "/api/v1/passport/auth/login");
  EXPECT_EQ(contract.accountPath, "/api/v1/user/info");
  EXPECT_EQ(contract.descriptorPath, "/api/v1/user/getSubscribe");
  EXPECT_EQ(contract.authPrefix, "");
  EXPECT_EQ(contract.expiryUnit, "seconds");
  EXPECT_EQ(contract.logoutPath, std::optional<std::string>("/api/v1/user/removeActiveSession"));
  EXPECT_TRUE(contract.activePlanAuthorizesService);
  EXPECT_TRUE(contract.nullExpiryIsUnlimited);
  EXPECT_FALSE(contract.zeroQuotaIsUnlimited);
  // The names are matched by position, so the order must follow the declaration of PanelFields.
  // Account id and e-mail both come from the member "email", which is why a change of case in the
  // panel's e-mail counts as another account in the tests below.
  const PanelFields expected{"email",           "email", "banned", "plan_id",      "expired_at",
                             "transfer_enable", "u",     "d",      "subscribe_url"};
  EXPECT_EQ(contract.fields, expected);
}

// Each case starts from the valid embedded contract and changes one member, so a refusal can be
// traced to that change. Paths must begin with "/api/" and continue with at least one letter,
// digit, '-', '_' or '/'. That excludes dots, '%' and '?', and with them dot segments, escapes and
// queries. The logout path may be absent, but if present it obeys the same rule, so an empty one
// is refused.
TEST(PanelContractTest, Validation) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough because the lambdas capture nothing; a change that needs
    // a local variable would not convert to it.
    void (*change)(PanelContract&);
    bool valid;
  };
  const Case kCases[] = {
      {"as embedded", [](PanelContract&) {}, true},
      {"no logout path", [](PanelContract& c) { c.logoutPath.reset(); }, true},
      {"path characters", [](PanelContract& c) { c.loginPath = "/api/v1/A-z_0/9"; }, true},
      {"bare api prefix", [](PanelContract& c) { c.loginPath = "/api/"; }, false},
      {"other prefix", [](PanelContract& c) { c.accountPath = "/apix/v1"; }, false},
      {"query in path", [](PanelContract& c) { c.accountPath = "/api/v1/info?x=1"; }, false},
      {"dot segment", [](PanelContract& c) { c.descriptorPath = "/api/../admin"; }, false},
      {"absolute URL", [](PanelContract& c) { c.descriptorPath = "https://h/api/x"; }, false},
      {"bad logout path", [](PanelContract& c) { c.logoutPath = "/api/v1/%2e"; }, false},
      {"empty logout path", [](PanelContract& c) { c.logoutPath = ""; }, false},
      {"bearer prefix", [](PanelContract& c) { c.authPrefix = "Bearer "; }, true},
      {"bearer without space", [](PanelContract& c) { c.authPrefix = "Bearer"; }, false},
      {"lower-case bearer", [](PanelContract& c) { c.authPrefix = "bearer "; }, false},
      {"milliseconds", [](PanelContract& c) { c.expiryUnit = "milliseconds"; }, false},
      {"field names unchecked", [](PanelContract& c) { c.fields.email = ""; }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoded anew for each case, so one case's change does not reach the next.
    PanelContract contract = embeddedContract();
    c.change(contract);
    Status status = contract.Validate();
    EXPECT_EQ(status.ok(), c.valid);
    if (!c.valid && !status.ok()) {
      EXPECT_EQ(CodeOf(status.error()), ErrorCode::INVALID_INPUT);
    }
  }
}

TEST(PanelContractTest, StrictDecoding) {
  // An owned copy, since the variants below are made by editing the text.
  const std::string asset(assets::embeddedAsset("adapter-contract.json").value_or(""));
  auto decode = [](const std::string& text) {
    PanelContract contract;
    Status status = DecodeStrict(text, contract, 10485760);
    return std::pair(std::move(status), contract);
  };
  // The asset's tree with `member` (of `fields` when `inFields`) taken out.
  auto without = [&](std::string_view member, bool inFields = false) {
    Result<JSONValue> tree = StrictJSON(asset, asset.size());
    // Builds a new object from the members that remain, in their original order, and leaves the
    // source tree as it was.
    auto drop = [&](const JSONValue& object) {
      JSONValue::Object members;
      for (const auto& m : object.members()) {
        if (m.first != member) members.push_back(m);
      }
      return JSONValue::object(std::move(members));
    };
    // A top-level member is dropped from the tree itself. For a field name the tree is copied
    // whole and only its "fields" object is replaced, so the rest of the contract stays valid and
    // the missing name is the single defect.
    JSONValue top = inFields ? *tree : drop(*tree);
    if (inFields) top.set("fields", drop(*tree->find("fields")));
    return EncodeJSON(top).value();
  };

  // The logout path may be left out (no server logout) or null.
  auto [missing, noLogout] = decode(without("logoutPath"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(noLogout.logoutPath.has_value());

  constexpr std::string_view kRequired[] = {"verified",
                                            "deployment",
                                            "branchCommit",
                                            "loginPath",
                                            "accountPath",
                                            "descriptorPath",
                                            "authPrefix",
                                            "expiryUnit",
                                            "activePlanAuthorizesService",
                                            "nullExpiryIsUnlimited",
                                            "zeroQuotaIsUnlimited",
                                            "fields"};
  // Decoding must not fill in a default for a missing member. A false switch or an empty prefix is
  // a legal value, so a silent default could not be told from a real setting.
  for (std::string_view member : kRequired) {
    SCOPED_TRACE(member);
    auto [status, ignored] = decode(without(member));
    // Must be ASSERT, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(CodeOf(status.error()), ErrorCode::INVALID_INPUT);
  }
  // An undeclared member, a field name missing and a path the contract refuses.
  std::string extra = asset;
  // The new member goes directly behind the opening brace. Its trailing comma is correct only
  // because the object already has members.
  extra.insert(extra.find('{') + 1, R"("extra":1,)");
  const std::string noField = without("upload", true);
  std::string badPath = asset;
  // 17 is the length of "/api/v1/user/info", so the whole path is replaced. The result is still
  // well-formed JSON with the right types; its refusal shows that decoding also applies the
  // contract's own path rule. If the asset no longer holds this path, find() returns npos and
  // replace() throws.
  badPath.replace(badPath.find("/api/v1/user/info"), 17, "/user/info");
  for (const std::string& text : {extra, noField, badPath}) {
    auto [status, ignored] = decode(text);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(CodeOf(status.error()), ErrorCode::INVALID_INPUT);
  }
}

// ---- Account normalisation ----------------------------------------------------------------

constexpr std::string_view kBaseData =
    R"({"email":"User@Example.com","banned":0,"plan_id":3,"expired_at":1767225600,)"
    R"("transfer_enable":107374182400,"u":1024,"d":2048,"plan":{"name":"Pro"}})";

// The defaults describe the base data under the embedded contract, so a case names only what
// differs. They follow from kBaseData: 1024 + 2048 gives 3072 used bytes, and 1767225600 seconds
// is the start of 2026. Changing the base data means changing these too. Designated initializers
// must keep the order of the members.
struct Expected {
  std::string_view banned = "no";
  std::string_view hasPlan = "yes";
  std::string_view expiryKind = "finite";
  std::optional<std::string_view> expiresAt = "2026-01-01T00:00:00.000Z";
  std::string_view quotaKind = "finite";
  std::optional<std::string_view> usedBytes = "3072";
  std::optional<std::string_view> quotaBytes = "107374182400";
  std::string_view trafficExhausted = "no";
  std::string_view serviceAllowed = "yes";
  std::string_view planName = "Pro";
};

class NormalizeAccountTest : public ::testing::Test {
 protected:
  NormalizeAccountTest() : contract_(embeddedContract()) {
    // The id has the exact case of the panel's e-mail, while the session's e-mail is in lower
    // case. The accepted base data thus shows that the id is compared byte for byte but the e-mail
    // without regard to case.
    session_.accountId = "User@Example.com";
    session_.email = "user@example.com";
    session_.token = "t";
    session_.generation = "g";
  }

  // The base data with the members of `edits` set and those named in `removed` taken out.
  static JSONValue data(std::string_view edits, std::initializer_list<std::string_view> removed) {
    JSONValue d = *value(kBaseData);
    // Held in a variable because the loop below walks a reference into it; a temporary would be
    // gone before the first step.
    const auto changes = value(edits);
    for (const auto& [name, v] : changes->members()) d.set(name, v);
    JSONValue::Object kept;
    // Removal runs after the edits, so a name given in both ends up absent.
    for (const auto& m : d.members()) {
      if (std::find(removed.begin(), removed.end(), m.first) == removed.end()) kept.push_back(m);
    }
    return JSONValue::object(std::move(kept));
  }

  // GoogleTest builds a new fixture for each test, so a test may change these members without
  // affecting another.
  PanelContract contract_;
  Session session_;
  // The same instant as 2025-01-31T08:00:00.000Z in the IsoTimes cases, before the expiry in the
  // base data.
  static constexpr std::int64_t kNow = 1738310400000;
};

// Input that cannot be read becomes "unknown" rather than an error. For banned, true and 1 mean
// yes, false and 0 no, and "1", 2 or absence unknown. A plan id of null or 0 means no plan, a
// positive whole number means a plan, and text, fractions, negatives or absence are unknown. A ban
// or a missing plan turns serviceAllowed to "no"; an unknown one leaves it "unknown".
TEST_F(NormalizeAccountTest, FieldMapping) {
  struct Case {
    std::string_view name;
    std::string_view edits;
    std::initializer_list<std::string_view> removed;
    // Changes the contract for one case, to show the same data under another switch: a quota of 0
    // is finite and already used up by default, but unlimited once zeroQuotaIsUnlimited is set.
    void (*contract)(PanelContract&);
    // An expiry of 0 has an unknown kind yet denies service, while other unreadable expiries leave
    // the verdict unknown. The last accepted second is 253402300799, the end of year 9999. A past
    // expiry is still "finite" and does not by itself change serviceAllowed; the time is only
    // reported in expiresAt.
    Expected expected;
  };
  auto same = [](PanelContract&) {};
  // Traffic is exhausted once used reaches the quota, not only beyond it, and then serviceAllowed
  // is "unknown", not "no". The sums must be exact: twice 9007199254740991 is 18014398509481982,
  // one below its quota of 18014398509481983, which a double cannot hold. If either upload or
  // download is unreadable there is no used count at all. An empty plan name is kept, whereas a
  // missing or non-text one gets the fallback text.
  const Case kCases[] = {
      {"active plan", "{}", {}, same, {}},
      {"banned as text 1",
       R"({"banned":"1"})",
       {},
       same,
       {.banned = "unknown", .serviceAllowed = "unknown"}},
      {"banned 1.0", R"({"banned":1.0})", {}, same, {.banned = "yes", .serviceAllowed = "no"}},
      {"banned true", R"({"banned":true})", {}, same, {.banned = "yes", .serviceAllowed = "no"}},
      {"banned false", R"({"banned":false})", {}, same, {}},
      {"banned 2", R"({"banned":2})", {}, same, {.banned = "unknown", .serviceAllowed = "unknown"}},
      {"banned absent", "{}", {"banned"}, same, {.banned = "unknown", .serviceAllowed = "unknown"}},
      {"plan null", R"({"plan_id":null})", {}, same, {.hasPlan = "no", .serviceAllowed = "no"}},
      {"plan 0", R"({"plan_id":0})", {}, same, {.hasPlan = "no", .serviceAllowed = "no"}},
      {"plan absent", "{}", {"plan_id"}, same, {.hasPlan = "unknown", .serviceAllowed = "unknown"}},
      {"plan as text",
       R"({"plan_id":"3"})",
       {},
       same,
       {.hasPlan = "unknown", .serviceAllowed = "unknown"}},
      {"plan fraction",
       R"({"plan_id":1.5})",
       {},
       same,
       {.hasPlan = "unknown", .serviceAllowed = "unknown"}},
      {"plan negative",
       R"({"plan_id":-1})",
       {},
       same,
       {.hasPlan = "unknown", .serviceAllowed = "unknown"}},
      {"plan 1e0", R"({"plan_id":1e0})", {}, same, {}},
      {"expiry null unlimited",
       R"({"expired_at":null})",
       {},
       same,
       {.expiryKind = "unlimited", .expiresAt = std::nullopt}},
      {"expiry null without the switch",
       R"({"expired_at":null})",
       {},
       [](PanelContract& c) { c.nullExpiryIsUnlimited = false; },
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "unknown"}},
      {"expiry 0",
       R"({"expired_at":0})",
       {},
       same,
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "no"}},
      {"expiry year 10000",
       R"({"expired_at":253402300800})",
       {},
       same,
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "unknown"}},
      {"expiry last second",
       R"({"expired_at":253402300799})",
       {},
       same,
       {.expiresAt = "9999-12-31T23:59:59.000Z"}},
      {"expiry in the past",
       R"({"expired_at":1})",
       {},
       same,
       {.expiresAt = "1970-01-01T00:00:01.000Z"}},
      {"expiry fraction",
       R"({"expired_at":1767225600.5})",
       {},
       same,
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "unknown"}},
      {"expiry as text",
       R"({"expired_at":"1767225600"})",
       {},
       same,
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "unknown"}},
      {"expiry negative",
       R"({"expired_at":-5})",
       {},
       same,
       {.expiryKind = "unknown", .expiresAt = std::nullopt, .serviceAllowed = "unknown"}},
      {"quota 0 is finite",
       R"({"transfer_enable":0})",
       {},
       same,
       {.quotaBytes = "0", .trafficExhausted = "yes", .serviceAllowed = "unknown"}},
      {"quota 0 unlimited by switch",
       R"({"transfer_enable":0})",
       {},
       [](PanelContract& c) { c.zeroQuotaIsUnlimited = true; },
       {.quotaKind = "unlimited", .quotaBytes = std::nullopt}},
      {"quota absent",
       "{}",
       {"transfer_enable"},
       same,
       {.quotaKind = "unknown",
        .quotaBytes = std::nullopt,
        .trafficExhausted = "unknown",
        .serviceAllowed = "unknown"}},
      {"quota as a long text",
       R"({"transfer_enable":"900000000000000000000000000000",)"
       R"("u":"899999999999999999999999999998","d":1})",
       {},
       same,
       {.usedBytes = "899999999999999999999999999999",
        .quotaBytes = "900000000000000000000000000000"}},
      {"used reaches the quota",
       R"({"transfer_enable":"900000000000000000000000000000",)"
       R"("u":"899999999999999999999999999999","d":1})",
       {},
       same,
       {.usedBytes = "900000000000000000000000000000",
        .quotaBytes = "900000000000000000000000000000",
        .trafficExhausted = "yes",
        .serviceAllowed = "unknown"}},
      {"used beyond 2^53",
       R"({"u":9007199254740991,"d":9007199254740991,)"
       R"("transfer_enable":"18014398509481983"})",
       {},
       same,
       {.usedBytes = "18014398509481982", .quotaBytes = "18014398509481983"}},
      {"upload as 012",
       R"({"u":"012"})",
       {},
       same,
       {.usedBytes = std::nullopt, .trafficExhausted = "unknown", .serviceAllowed = "unknown"}},
      {"upload 1.5",
       R"({"u":1.5})",
       {},
       same,
       {.usedBytes = std::nullopt, .trafficExhausted = "unknown", .serviceAllowed = "unknown"}},
      {"download absent",
       "{}",
       {"d"},
       same,
       {.usedBytes = std::nullopt, .trafficExhausted = "unknown", .serviceAllowed = "unknown"}},
      {"plan does not authorize",
       "{}",
       {},
       [](PanelContract& c) { c.activePlanAuthorizesService = false; },
       {.serviceAllowed = "unknown"}},
      {"no plan object", "{}", {"plan"}, same, {.planName = "当前套餐"}},
      {"plan name not text", R"({"plan":{"name":7}})", {}, same, {.planName = "当前套餐"}},
      {"plan not an object", R"({"plan":"Pro"})", {}, same, {.planName = "当前套餐"}},
      {"empty plan name", R"({"plan":{"name":""}})", {}, same, {.planName = ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so a switch turned by one case does not carry over to the following ones.
    PanelContract contract = contract_;
    c.contract(contract);
    Result<Account> account =
        NormalizeAccount(data(c.edits, c.removed), session_, contract, "primary", kNow);
    ASSERT_TRUE(account.ok()) << account.error().describe();
    const Expected& e = c.expected;
    EXPECT_EQ(account->banned, e.banned);
    EXPECT_EQ(account->hasPlan, e.hasPlan);
    EXPECT_EQ(account->expiryKind, e.expiryKind);
    EXPECT_EQ(account->expiresAt, e.expiresAt);
    EXPECT_EQ(account->quotaKind, e.quotaKind);
    EXPECT_EQ(account->usedBytes, e.usedBytes);
    EXPECT_EQ(account->quotaBytes, e.quotaBytes);
    EXPECT_EQ(account->trafficExhausted, e.trafficExhausted);
    EXPECT_EQ(account->serviceAllowed, e.serviceAllowed);
    EXPECT_EQ(account->planName, e.planName);
    // Evidence accompanies only a "yes" and names the contract's commit, so a granted service can
    // be traced to the contract it rests on. For "no" and "unknown" it must stay empty.
    EXPECT_EQ(account->authorizationEvidence,
              e.serviceAllowed == "yes"
                  ? "deployment-contract:" + contract.branchCommit + ":active-plan-and-quota"
                  : "");
  }
}

TEST_F(NormalizeAccountTest, IdentityAndRecordMembers) {
  Result<Account> account = NormalizeAccount(data("{}", {}), session_, contract_, "primary", kNow);
  ASSERT_TRUE(account.ok()) << account.error().describe();
  // The id is the session's, the e-mail as the panel wrote it.
  EXPECT_EQ(account->accountId, "User@Example.com");
  // The session holds this address in lower case, so this result proves that the panel's spelling
  // is the one kept.
  EXPECT_EQ(account->email, "User@Example.com");
  EXPECT_EQ(account->sessionStatus, "valid");
  EXPECT_EQ(account->resetAt, std::nullopt);
  // Comes from the time passed in, kNow, and not from the system clock, which keeps the result
  // repeatable.
  EXPECT_EQ(account->observedAt, "2025-01-31T08:00:00.000Z");
  EXPECT_EQ(account->sourceEndpointId, "primary");
}

// Two kinds of refusal, in contrast to the unreadable fields above. An answer that cannot be tied
// to the session's account gives CONTROL_UNAVAILABLE. A record that was built but breaks a limit
// gives INVALID_INPUT: thirty nines and 1 are valid counts on their own, but their sum has 31
// digits.
TEST_F(NormalizeAccountTest, RefusesAnotherAccountAndBrokenRecords) {
  struct Case {
    std::string_view name;
    std::string_view edits;
    std::initializer_list<std::string_view> removed;
    ErrorCode code;
  };
  // Kept in a named string because the case stores only a view of it; a temporary would be gone
  // before the loop reads it.
  const std::string longPlan = R"({"plan":{"name":")" + std::string(257, 'x') + R"("}})";
  const Case kCases[] = {
      {"e-mail absent", "{}", {"email"}, ErrorCode::CONTROL_UNAVAILABLE},
      {"e-mail not text", R"({"email":5})", {}, ErrorCode::CONTROL_UNAVAILABLE},
      {"another account", R"({"email":"other@example.com"})", {}, ErrorCode::CONTROL_UNAVAILABLE},
      // Only the id must match byte for byte; with the e-mail as id a case change is another id.
      {"id in another case", R"({"email":"user@example.com"})", {}, ErrorCode::CONTROL_UNAVAILABLE},
      {"plan name too long", longPlan, {}, ErrorCode::INVALID_INPUT},
      {"used beyond 30 digits",
       R"({"u":"999999999999999999999999999999","d":1})",
       {},
       ErrorCode::INVALID_INPUT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<Account> account =
        NormalizeAccount(data(c.edits, c.removed), session_, contract_, "primary", kNow);
    ASSERT_FALSE(account.ok());
    EXPECT_EQ(CodeOf(account.error()), c.code);
  }
}

// The id is compared as text after the JavaScript conversion, so the number 42.0 and the text "42"
// both match the session's "42", while 43 is another account. The e-mail then no longer serves as
// the id.
TEST_F(NormalizeAccountTest, AccountIdFromAnotherMember) {
  contract_.fields.accountId = "id";
  session_.accountId = "42";
  // The base data has no "id", so this edit adds the member; the later set() calls replace its
  // value in the same tree.
  JSONValue d = data(R"({"id":42.0})", {});
  EXPECT_TRUE(NormalizeAccount(d, session_, contract_, "primary", kNow).ok());
  d.set("id", JSONValue::string("42"));
  EXPECT_TRUE(NormalizeAccount(d, session_, contract_, "primary", kNow).ok());
  d.set("id", JSONValue::number("43"));
  EXPECT_EQ(CodeOf(NormalizeAccount(d, session_, contract_, "primary", kNow)),
            ErrorCode::CONTROL_UNAVAILABLE);
}

}  // namespace
}  // namespace kestrove::desktop
