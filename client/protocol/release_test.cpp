/*
 * Pins down the version parser, the version order, the client's record rules, the allowed release
 * targets and the JSON form that both readers share. Most tests walk a table and name the current
 * row in a trace. The record tables start each row from a freshly built valid record, apply one
 * change and compare the resulting error code, where no code means accepted. A limit is mostly
 * probed from both sides, so a bound moved by one makes a row fail. The last record test carries
 * one text through the client's reader and then the helper's to show where they differ.
 */
#include "client/protocol/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/base/testing/error_codes.h"

namespace kestrove::protocol {
namespace {

// One text and what parsing it should give. The numbers and identifiers are compared only when the
// text is expected to parse; refused rows fill them with zeros and an empty list.
struct VersionCase {
  const char* text;
  bool parses;
  std::int64_t major, minor, patch;
  std::vector<std::string> pre;
};

// The accepted rows come first, then the refused ones. In "1.0.0--" the first dash opens the
// pre-release and the second is its whole identifier. 9007199254740992 is one above the limit but
// still fits 64 bits, while the long run of nines overflows them, so both ways of refusing a large
// number are covered.
TEST(ParseReleaseVersion, SemanticVersionsWithAnOptionalV) {
  const std::string maxSafe = "9007199254740991";
  const std::vector<VersionCase> cases = {
      {"1.2.3", true, 1, 2, 3, {}},
      {"v1.2.3", true, 1, 2, 3, {}},
      {" 1.2.3", true, 1, 2, 3, {}},
      {"1.2.3 ", true, 1, 2, 3, {}},
      {"\u00a0\ufeff1.2.3\u3000\n", true, 1, 2, 3, {}},  // JavaScript white space
      {"0.0.0", true, 0, 0, 0, {}},
      {"1.2.3+build.7", true, 1, 2, 3, {}},
      {"1.2.3-rc.1+build-7.x", true, 1, 2, 3, {"rc", "1"}},
      {"1.0.0-alpha-1.0.x-y", true, 1, 0, 0, {"alpha-1", "0", "x-y"}},
      {"1.0.0-0a.01b", true, 1, 0, 0, {"0a", "01b"}},  // not only digits: zeros are fine
      {"1.0.0--", true, 1, 0, 0, {"-"}},
      {"9007199254740991.0.0", true, 9007199254740991, 0, 0, {}},
      {"01.2.3", false, 0, 0, 0, {}},
      {"1.02.3", false, 0, 0, 0, {}},
      {"1.2", false, 0, 0, 0, {}},
      {"1.2.3.4", false, 0, 0, 0, {}},
      {"1.2.3-01", false, 0, 0, 0, {}},
      {"1.2.3-", false, 0, 0, 0, {}},
      {"1.2.3+", false, 0, 0, 0, {}},
      {"1.2.3-a..b", false, 0, 0, 0, {}},
      {"1.2.3-a.", false, 0, 0, 0, {}},
      {"1.2.3+a_b", false, 0, 0, 0, {}},
      {"1.2.3-é", false, 0, 0, 0, {}},
      {"V1.2.3", false, 0, 0, 0, {}},
      {"vv1.2.3", false, 0, 0, 0, {}},
      {"v 1.2.3", false, 0, 0, 0, {}},
      {"1 .2.3", false, 0, 0, 0, {}},
      {"1.2.3\u0085", false, 0, 0, 0, {}},  // not JavaScript white space
      {"+1.2.3", false, 0, 0, 0, {}},
      {"1..3", false, 0, 0, 0, {}},
      {".1.2.3", false, 0, 0, 0, {}},
      {"9007199254740992.0.0", false, 0, 0, 0, {}},
      {"1.99999999999999999999.0", false, 0, 0, 0, {}},
      {"", false, 0, 0, 0, {}},
      {"   ", false, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    // The rows share the same assertions, so the text in the trace is what tells a failing row
    // from the others.
    SCOPED_TRACE(c.text);
    auto v = parseReleaseVersion(c.text);
    // A wrong outcome ends the whole test here, so the comparisons below run only for rows that
    // were meant to parse.
    ASSERT_EQ(v.has_value(), c.parses);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
  }
}

// "1.2.3" is five code points, so 251 spaces make exactly 256. With 252 the text is refused
// although trimming would leave a valid version.
TEST(ParseReleaseVersion, LengthCountsCodePointsBeforeTrimming) {
  const std::string version = "1.2.3";
  // 256 code points in all, spaces included, parse; one more does not.
  EXPECT_TRUE(parseReleaseVersion(std::string(251, ' ') + version).has_value());
  EXPECT_FALSE(parseReleaseVersion(std::string(252, ' ') + version).has_value());
  // U+3000 is three bytes but one code point.
  std::string wide;
  // The 251 wide spaces and the version are 758 bytes but 256 code points, so a limit that counted
  // bytes would refuse this text.
  for (int i = 0; i < 251; ++i) wide += "\u3000";
  EXPECT_TRUE(parseReleaseVersion(wide + version).has_value());
  EXPECT_FALSE(parseReleaseVersion(wide + "\u3000" + version).has_value());
}

// Parses both texts and compares them. A text that does not parse gives 2, a value the comparison
// never returns, so the caller's expectation fails as well and no empty result is read.
int compare(const char* a, const char* b) {
  auto x = parseReleaseVersion(a);
  auto y = parseReleaseVersion(b);
  EXPECT_TRUE(x.has_value()) << a;
  EXPECT_TRUE(y.has_value()) << b;
  if (!x || !y) return 2;
  return compareReleaseVersion(*x, *y);
}

// The position in the list is the expected rank, so a new version must be inserted where it
// belongs. "1.0.0-2" before "1.0.0-10" holds only when digits compare as numbers, since comparing
// bytes would put "10" first.
TEST(CompareReleaseVersion, SemanticVersioningPrecedence) {
  const std::vector<const char*> ascending = {
      "0.2.1",
      "0.2.2-beta.1",
      "0.2.2",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "9007199254740991.0.0",
  };
  // Each pair is compared in both directions and each version with itself, which checks that
  // swapping the arguments flips the sign and that equal input gives 0.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(ascending[i], ascending[j]), expected);
    }
  }
}

TEST(CompareReleaseVersion, EqualPrecedence) {
  // Build metadata and the leading "v" are dropped while parsing, so neither can influence the
  // rank.
  EXPECT_EQ(compare("1.2.3+build.7", "1.2.3"), 0);
  EXPECT_EQ(compare("v1.2.3", "1.2.3+other"), 0);
  EXPECT_EQ(compare("1.2.3-rc.1+a", "1.2.3-rc.1+b"), 0);
  // Non-numeric identifiers compare by bytes: upper case before lower case.
  EXPECT_EQ(compare("1.0.0-Beta", "1.0.0-alpha"), -1);
  // Numeric identifiers compare by value as doubles: these two are the same double.
  EXPECT_EQ(compare("1.0.0-9007199254740993", "1.0.0-9007199254740992"), 0);
  // The first identifiers tie as doubles, and the comparison must go on to the next ones, where
  // "b" ranks above "a".
  EXPECT_EQ(compare("1.0.0-9007199254740993.b", "1.0.0-9007199254740992.a"), 1);
  // 10^240 - 1 and 10^240 are one double.
  const std::string huge = "1.0.0-" + std::string(240, '9');
  // The two texts are 246 and 247 characters long, so they stay under the parser's limit of 256
  // while their numbers are far beyond 64 bits.
  const std::string huger = "1.0.0-1" + std::string(240, '0');
  EXPECT_EQ(compare(huge.c_str(), huger.c_str()), 0);
  // Even a number of 240 digits ranks below an identifier with letters.
  EXPECT_EQ(compare(huge.c_str(), "1.0.0-alpha"), -1);
}

// An artifact that passes every rule; the cases below break one member each.
Artifact goodArtifact() {
  Artifact a;
  a.id = "kestrove-network_1.3.0-linux.x64";
  a.version = "1.3.0";
  a.platform = "linux";
  a.arch = "x64";
  a.format = "deb";
  a.minimumOS = "12";
  a.url = "https://updates.kestrove.net/kestrove-network_1.3.0_amd64.deb";
  a.bytes = 1024;
  // The digest rule looks at form alone, so one hex digit repeated 64 times is enough.
  a.sha256 = std::string(64, 'a');
  a.unpackedBytes = 4096;
  // Zero is the lowest value allowed here, while the two sizes above must be at least 1.
  a.backupBytes = 0;
  a.coreVersion = "25.1.30";
  a.coreSha256 = std::string(64, '0');
  a.helperProtocol = 1;
  a.signatureIdentity = "CN=Kestrove";
  return a;
}

// A valid index that also sits on some edges, so the unchanged row of the table already covers
// them.
ReleaseIndex goodIndex() {
  ReleaseIndex i;
  i.schemaVersion = 1;
  i.productId = "kestrove-network";
  i.environment = "production";
  i.channel = "stable";
  i.issuedAt = "2027-01-15T08:00:00Z";
  // Nine fraction digits and a numeric offset show that the time reader takes more than whole
  // seconds in UTC.
  i.expiresAt = "2027-01-22T08:00:00.123456789+08:00";
  i.releaseSequence = 7;
  i.artifacts = {goodArtifact()};
  // The shortest and the longest withdrawn id that are accepted, 0 and 160 code points.
  i.withdrawnIds = {"", std::string(160, 'x')};
  return i;
}

// A named change to a valid artifact and whether the result should still be accepted.
struct ArtifactCase {
  const char* name;
  std::function<void(Artifact&)> change;
  bool valid;
};

// Rows that change only the platform to "win32" or "darwin" keep the "deb" format and stay valid,
// because validation judges members one at a time. Turning it into a check of combinations would
// break them.
TEST(ArtifactValidate, EveryMemberRule) {
  const std::vector<ArtifactCase> cases = {
      {"as built", [](Artifact&) {}, true},
      {"id of 160", [](Artifact& a) { a.id = std::string(160, 'A'); }, true},
      {"id of 161", [](Artifact& a) { a.id = std::string(161, 'A'); }, false},
      {"empty id", [](Artifact& a) { a.id.clear(); }, false},
      {"id with a slash", [](Artifact& a) { a.id = "a/b"; }, false},
      {"id with a space", [](Artifact& a) { a.id = "a b"; }, false},
      {"version with v", [](Artifact& a) { a.version = "v1.3.0"; }, true},
      {"bad version", [](Artifact& a) { a.version = "1.3"; }, false},
      {"platform win32", [](Artifact& a) { a.platform = "win32"; }, true},
      {"platform darwin", [](Artifact& a) { a.platform = "darwin"; }, true},
      {"platform windows", [](Artifact& a) { a.platform = "windows"; }, false},
      {"arch arm64", [](Artifact& a) { a.arch = "arm64"; }, true},
      {"arch amd64", [](Artifact& a) { a.arch = "amd64"; }, false},
      {"format zip", [](Artifact& a) { a.format = "zip"; }, true},
      {"format rpm", [](Artifact& a) { a.format = "rpm"; }, false},
      {"empty minimumOS", [](Artifact& a) { a.minimumOS.clear(); }, false},
      {"minimumOS of 100", [](Artifact& a) { a.minimumOS = std::string(100, '1'); }, true},
      {"minimumOS of 101", [](Artifact& a) { a.minimumOS = std::string(101, '1'); }, false},
      {"url of another scheme", [](Artifact& a) { a.url = "ftp://host/file"; }, true},
      {"url without scheme", [](Artifact& a) { a.url = "//host/file"; }, false},
      {"url without host", [](Artifact& a) { a.url = "file:///tmp/x"; }, false},
      {"url with a control byte", [](Artifact& a) { a.url = "https://h/\x01"; }, false},
      {"bytes 0", [](Artifact& a) { a.bytes = 0; }, false},
      {"bytes 2 GiB", [](Artifact& a) { a.bytes = 2147483648; }, true},
      {"bytes 2 GiB + 1", [](Artifact& a) { a.bytes = 2147483649; }, false},
      {"upper-case digest", [](Artifact& a) { a.sha256 = std::string(64, 'A'); }, false},
      {"short digest", [](Artifact& a) { a.sha256 = std::string(63, 'a'); }, false},
      {"unpackedBytes 0", [](Artifact& a) { a.unpackedBytes = 0; }, false},
      {"unpackedBytes 2^53", [](Artifact& a) { a.unpackedBytes = 9007199254740992; }, false},
      {"backupBytes -1", [](Artifact& a) { a.backupBytes = -1; }, false},
      {"backupBytes max", [](Artifact& a) { a.backupBytes = 9007199254740991; }, true},
      {"empty coreVersion", [](Artifact& a) { a.coreVersion.clear(); }, false},
      {"coreVersion of 65", [](Artifact& a) { a.coreVersion = std::string(65, '1'); }, false},
      {"bad coreSha256", [](Artifact& a) { a.coreSha256 = std::string(64, 'g'); }, false},
      {"helperProtocol 2", [](Artifact& a) { a.helperProtocol = 2; }, false},
      {"empty signatureIdentity", [](Artifact& a) { a.signatureIdentity.clear(); }, false},
      {"signatureIdentity of 256 code points",
       [](Artifact& a) {
         // Cleared first because the loop appends; otherwise the text from the valid artifact
         // would count towards the 256.
         a.signatureIdentity.clear();
         // Each "é" is two bytes, so the result is 512 bytes but 256 code points and must pass.
         for (int i = 0; i < 256; ++i) a.signatureIdentity += "\u00e9";
       },
       true},
      {"signatureIdentity of 257", [](Artifact& a) { a.signatureIdentity = std::string(257, 's'); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row keeps one change from leaking into the next.
    Artifact a = goodArtifact();
    c.change(a);
    // Refused rows must give this exact code, so a rule that failed with another one would be
    // noticed.
    EXPECT_EQ(failureCode(a.Validate()),
              c.valid ? std::nullopt : std::optional(ErrorCode::UPDATE_VERIFY_FAILED));
  }
}

// The same arrangement as for artifacts, with the change applied to a whole index.
struct IndexCase {
  const char* name;
  std::function<void(ReleaseIndex&)> change;
  bool valid;
};

// "2027-02-30T08:00:00Z" has the right shape but names no real day, so the row needs a reader that
// checks the calendar. The row with no artifacts shows that an empty feed is valid.
TEST(ReleaseIndexValidate, EveryMemberRule) {
  const std::vector<IndexCase> cases = {
      {"as built", [](ReleaseIndex&) {}, true},
      {"schema 2", [](ReleaseIndex& i) { i.schemaVersion = 2; }, false},
      {"environment test", [](ReleaseIndex& i) { i.environment = "test"; }, true},
      {"environment staging", [](ReleaseIndex& i) { i.environment = "staging"; }, false},
      {"channel test", [](ReleaseIndex& i) { i.channel = "test"; }, true},
      {"channel beta", [](ReleaseIndex& i) { i.channel = "beta"; }, false},
      {"issuedAt without zone", [](ReleaseIndex& i) { i.issuedAt = "2027-01-15T08:00:00"; }, false},
      {"expiresAt on 30 February", [](ReleaseIndex& i) { i.expiresAt = "2027-02-30T08:00:00Z"; },
       false},
      {"sequence 0", [](ReleaseIndex& i) { i.releaseSequence = 0; }, false},
      {"sequence 2^53 - 1", [](ReleaseIndex& i) { i.releaseSequence = 9007199254740991; }, true},
      {"sequence 2^53", [](ReleaseIndex& i) { i.releaseSequence = 9007199254740992; }, false},
      {"no artifacts", [](ReleaseIndex& i) { i.artifacts.clear(); }, true},
      {"32 artifacts", [](ReleaseIndex& i) { i.artifacts.assign(32, goodArtifact()); }, true},
      {"33 artifacts", [](ReleaseIndex& i) { i.artifacts.assign(33, goodArtifact()); }, false},
      {"1024 withdrawn", [](ReleaseIndex& i) { i.withdrawnIds.assign(1024, "x"); }, true},
      {"1025 withdrawn", [](ReleaseIndex& i) { i.withdrawnIds.assign(1025, "x"); }, false},
      {"withdrawn id of 161", [](ReleaseIndex& i) { i.withdrawnIds = {std::string(161, 'x')}; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseIndex i = goodIndex();
    c.change(i);
    EXPECT_EQ(failureCode(i.Validate()),
              c.valid ? std::nullopt : std::optional(ErrorCode::UPDATE_VERIFY_FAILED));
  }
}

// The steps build on each other: the first decode fills the client's record, the refused one must
// leave it alone, and the helper then reads the same refused text.
TEST(ReleaseIndexRecord, ClientReaderValidatesTheHelperReaderDoesNot) {
  ReleaseIndex index = goodIndex();
  const std::string text = EncodeJSON(index).value();
  ReleaseIndex back;
  ASSERT_TRUE(DecodeStrict(text, back, 262144).ok());
  // The comparison covers each member, those of the nested artifact included, so a member lost on
  // the way through JSON shows up here.
  EXPECT_EQ(back, index);

  // Members in their declared order, as the helper's job file repeats them.
  EXPECT_EQ(text.find("{\"schemaVersion\":1,\"productId\""), 0u);
  EXPECT_NE(text.find("{\"id\":\"kestrove-network_1.3.0-linux.x64\",\"version\":\"1.3.0\","
                      "\"platform\":\"linux\",\"arch\":\"x64\",\"format\":\"deb\","
                      "\"minimumOS\":\"12\",\"url\":"),
            std::string::npos);
  // The closing brace is part of the expected text, so a member added after signatureIdentity
  // makes this fail.
  EXPECT_NE(text.find("\"coreSha256\":\"" + std::string(64, '0') +
                      "\",\"helperProtocol\":1,\"signatureIdentity\":\"CN=Kestrove\"}"),
            std::string::npos);

  // A nested artifact's rule stops the client's decode with its own code; the target is kept.
  index.artifacts[0].helperProtocol = 2;
  // Encoding does not apply the client's rules, which is how a text that its reader must refuse
  // can be made here.
  const std::string bad = EncodeJSON(index).value();
  EXPECT_EQ(failureCode(DecodeStrict(bad, back, 262144)), ErrorCode::UPDATE_VERIFY_FAILED);
  // The refused text carried 2, so still finding 1 proves that the earlier record was not partly
  // overwritten.
  EXPECT_EQ(back.artifacts[0].helperProtocol, 1);

  // The helper's record has the same members and leaves every judgement to the helper.
  HelperReleaseIndex helper;
  ASSERT_TRUE(DecodeStrict(bad, helper, 262144).ok());
  ASSERT_EQ(helper.artifacts.size(), 1u);
  EXPECT_EQ(helper.artifacts[0].helperProtocol, 2);
  // Encoding the helper's record again must give the same bytes, so neither a value nor the order
  // of members may change.
  EXPECT_EQ(EncodeJSON(helper).value(), bad);
}

// Several refused rows use parts that are each known, such as "linux" with "arm64" and "deb", so
// only the combination can be the reason. The rows with "ia32" and "freebsd" cover values that are
// unknown altogether.
TEST(AllowedReleaseTarget, OnlyTheKnownCombinations) {
  struct Case {
    const char* platform;
    const char* arch;
    const char* format;
    bool allowed;
  };
  constexpr Case cases[] = {
      {"win32", "x64", "nsis", true},    {"win32", "arm64", "nsis", false},
      {"win32", "x64", "zip", false},    {"linux", "x64", "deb", true},
      {"linux", "arm64", "deb", false},  {"linux", "x64", "zip", false},
      {"darwin", "x64", "dmg", true},    {"darwin", "arm64", "zip", true},
      {"darwin", "arm64", "deb", false}, {"darwin", "ia32", "zip", false},
      {"freebsd", "x64", "zip", false},
  };
  for (const auto& c : cases) {
    // The rows have no name of their own, so the three parts joined by slashes identify a failing
    // one.
    SCOPED_TRACE(std::string(c.platform) + "/" + c.arch + "/" + c.format);
    EXPECT_EQ(allowedReleaseTarget(c.platform, c.arch, c.format), c.allowed);
  }
}

}  // namespace
}  // namespace kestrove::protocol
