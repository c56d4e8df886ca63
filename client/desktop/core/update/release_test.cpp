/*
 * Checks how release indexes are verified, selected from, installed from, stored and fetched,
 * mostly by signing small index variants with test keys and comparing the resulting error code.
 * Verification turns an envelope into an index plus a watermark, its sequence and payload hash,
 * and that watermark is the input that later verifications and restores are held to. The
 * selection, artifact and gate tests work on plain indexes and files without any signature. The
 * feed tests join the steps: a fetched body is accepted, saved and only then published, and a
 * restart restores the watermark from the saved record. Time comes from a fixed instant or a fake
 * clock, so expiry limits can be tested to the millisecond.
 */
#include "client/desktop/core/update/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/pem.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/signing_keys.h"
#include "client/desktop/core/model/testing/test_deployment.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

using protocol::Watermark;
using testing::kDayMs;
using testing::kHourMs;
using testing::releasePayload;
using testing::rfc3339;
using testing::signRelease;
using testing::testArtifact;
using testing::testIndex;

// 2027-01-15T08:00:00Z.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Typed as an optional so that it compares directly with the result of failureCode and can share a
// conditional expression with std::nullopt, as the table tests do with their accepted flag.
constexpr std::optional<ErrorCode> kRefused = ErrorCode::UPDATE_VERIFY_FAILED;

// Fixture shared by the verification and feed tests. The build it prepares takes both signing keys
// as update keys, under the ids key-1 and key-2, so a test can re-sign the same payload with a
// second valid key.
class Keys : public kestrove::testing::SigningKeysTest {
 protected:
  // The build itself must pass validation first; otherwise a refused index could be the fault of
  // the configuration and not of the change under test.
  void SetUp() override {
    build_ = testing::releaseTestBuild(key1(), key2());
    ASSERT_TRUE(ValidateBuild(build_).ok());
  }
  // Returns a new index on each call, so a case may alter it freely. Two calls with the same
  // sequence give the same payload bytes, which the tests for unchanged documents depend on.
  ReleaseIndex base(std::int64_t sequence = 5) const { return testIndex(build_, sequence, kNow); }

  BuildConfig build_;
};

using VerifyReleaseTest = Keys;

// The watermark is taken from the document: its version is the release sequence, here 5, and its
// hash is the SHA-256 of the payload bytes, not of the surrounding envelope. With no earlier
// watermark to compare with, Unchanged is false.
TEST_F(VerifyReleaseTest, AcceptsAndMarksThePayloadAsSigned) {
  const ReleaseIndex index = base(5);
  auto r = VerifyRelease(signRelease(key1(), index), std::nullopt, kNow, build_);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->index, index);
  EXPECT_EQ(r->watermark.version, 5);
  EXPECT_EQ(r->watermark.hash, sha256Hex(releasePayload(index)).value());
  EXPECT_FALSE(r->Unchanged);
  // Either build key verifies.
  EXPECT_TRUE(VerifyRelease(signRelease(key2(), index, "key-2"), std::nullopt, kNow, build_).ok());
}

// Faults of signature, key id, label and parsing all come back as the same code, so callers cannot
// tell them apart by code.
TEST_F(VerifyReleaseTest, EnvelopeFaultsAreUpdateFailures) {
  const std::string payload = releasePayload(base());
  BuildConfig policyKeyed = build_;
  // The keys are copied to the policy side before the update side is cleared. The result knows
  // key-1, but only for policies, which shows that a release signature is looked up among the
  // update keys alone.
  policyKeyed.policyKeys = build_.updateKeys;
  policyKeyed.updateKeys = {};
  struct Case {
    const char* name;
    std::string text;
    const BuildConfig* build;
  };
  // Each row has one fault and is otherwise well formed. The row for the policy feed carries a
  // valid signature by a known key over the right payload, and only its label differs. The last
  // row signs two JSON documents back to back, so its signature holds and the strict parser has to
  // refuse it.
  const std::vector<Case> cases = {
      {"signed for the policy feed",
       protocol::testing::signEnvelope(key1(), "key-1", protocol::kPolicyLabel, payload), &build_},
      {"unknown key id", signRelease(key1(), base(), "key-3"), &build_},
      {"signed by the other key", signRelease(key2(), base(), "key-1"), &build_},
      {"key only among the policy keys", signRelease(key1(), base()), &policyKeyed},
      {"not an envelope", "{}", &build_},
      {"payload not strict JSON",
       protocol::testing::signEnvelope(key1(), "key-1", protocol::kReleaseLabel, payload + payload),
       &build_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureCode(VerifyRelease(c.text, std::nullopt, kNow, *c.build)), kRefused);
  }
}

// One row of a table: change edits a fresh index before it is signed. The signature therefore
// covers the edited payload, and a refusal comes from the payload rules and not from a broken
// signature.
struct IndexCase {
  const char* name;
  std::function<void(ReleaseIndex&)> change;
  bool accepted;
};

TEST_F(VerifyReleaseTest, PayloadRulesAndCrossChecks) {
  // The id is built from the target, for example kn-win32x64nsis, so an added artifact does not
  // collide with the ones in the base index. A refusal then points to the combination of platform,
  // arch and format.
  auto artifact = [](const char* platform, const char* arch, const char* format) {
    protocol::Artifact a = testArtifact(std::string("kn-") + platform + arch + format, "2.0.0");
    a.platform = platform;
    a.arch = arch;
    a.format = format;
    return a;
  };
  // The rows fix what an index may list: win32 takes nsis but not zip, darwin takes dmg but not
  // nsis, and linux arm64 is not a target. An empty artifact list is valid, since an index may
  // have nothing to offer. A url has to be https and on one of the build's trusted origins.
  const std::vector<IndexCase> cases = {
      {"as built", [](ReleaseIndex&) {}, true},
      {"other product", [](ReleaseIndex& i) { i.productId = "kestrove-other"; }, false},
      {"other environment", [](ReleaseIndex& i) { i.environment = "production"; }, false},
      {"other channel", [](ReleaseIndex& i) { i.channel = "stable"; }, false},
      {"schema 2", [](ReleaseIndex& i) { i.schemaVersion = 2; }, false},
      {"an invalid artifact", [](ReleaseIndex& i) { i.artifacts[0].helperProtocol = 2; }, false},
      {"no artifacts", [](ReleaseIndex& i) { i.artifacts.clear(); }, true},
      {"repeated id",
       [](ReleaseIndex& i) {
         // The standard library defines push_back for an element of the same vector even when the
         // storage has to grow, so no separate copy is needed here.
         i.artifacts.push_back(i.artifacts[0]);
         i.artifacts[1].version = "1.4.0";
       },
       false},
      {"url on another host",
       [](ReleaseIndex& i) { i.artifacts[0].url = "https://evil.kestrove.org/kn.deb"; }, false},
      {"url over http",
       [](ReleaseIndex& i) { i.artifacts[0].url = "http://updates.kestrove.net/kn.deb"; }, false},
      {"url on the other trusted origin",
       [](ReleaseIndex& i) { i.artifacts[0].url = "https://127.0.0.1:47443/kn.deb"; }, true},
      {"win32 nsis",
       [&](ReleaseIndex& i) { i.artifacts.push_back(artifact("win32", "x64", "nsis")); }, true},
      {"win32 zip",
       [&](ReleaseIndex& i) { i.artifacts.push_back(artifact("win32", "x64", "zip")); }, false},
      {"linux arm64",
       [&](ReleaseIndex& i) { i.artifacts.push_back(artifact("linux", "arm64", "deb")); }, false},
      {"darwin dmg",
       [&](ReleaseIndex& i) { i.artifacts.push_back(artifact("darwin", "arm64", "dmg")); }, true},
      {"darwin nsis",
       [&](ReleaseIndex& i) { i.artifacts.push_back(artifact("darwin", "x64", "nsis")); }, false},
      {"withdrawn ids need not be listed",
       [](ReleaseIndex& i) {
         i.withdrawnIds = {"kn-0.9.0", "kn-1.3.0"};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseIndex index = base();
    c.change(index);
    auto r = VerifyRelease(signRelease(key1(), index), std::nullopt, kNow, build_);
    EXPECT_EQ(failureCode(r), c.accepted ? std::nullopt : kRefused);
  }
}

TEST_F(VerifyReleaseTest, UndeclaredMembersAreRefused) {
  std::string payload = releasePayload(base());
  // Position 1 is just after the opening brace, so the payload stays valid JSON with one extra
  // first member. It is signed after the insertion, which leaves the unknown member as the only
  // reason to refuse.
  payload.insert(1, "\"notes\":\"x\",");
  EXPECT_EQ(failureCode(VerifyRelease(
                protocol::testing::signEnvelope(key1(), "key-1", protocol::kReleaseLabel, payload),
                std::nullopt, kNow, build_)),
            kRefused);
}

TEST_F(VerifyReleaseTest, TimeWindowToTheMillisecond) {
  // Two limits with different ends: issuedAt may lie up to 120000 ms ahead, that value included,
  // while expiresAt must be strictly later than now. The offset rows show that instants are
  // compared and not text: 16:00:00.001+08:00 is 08:00:00.001 UTC, 1 ms after kNow, and without
  // the fraction it equals kNow and has expired.
  const std::vector<IndexCase> cases = {
      {"issued two minutes ahead", [](ReleaseIndex& i) { i.issuedAt = rfc3339(kNow + 120000); },
       true},
      {"issued two minutes and 1 ms ahead",
       [](ReleaseIndex& i) { i.issuedAt = rfc3339(kNow + 120001); }, false},
      {"expires now", [](ReleaseIndex& i) { i.expiresAt = rfc3339(kNow); }, false},
      {"expires in 1 ms", [](ReleaseIndex& i) { i.expiresAt = rfc3339(kNow + 1); }, true},
      {"issued at expiry",
       [](ReleaseIndex& i) {
         // One minute ahead is inside the two-minute allowance and the expiry is still to come, so
         // this row fails only because issue and expiry are the same instant.
         i.issuedAt = rfc3339(kNow + 60000);
         i.expiresAt = rfc3339(kNow + 60000);
       },
       false},
      {"issued after expiry",
       [](ReleaseIndex& i) {
         // Both times pass their own comparison with the clock, being 60 and 30 seconds ahead;
         // what is refused is their order.
         i.issuedAt = rfc3339(kNow + 60000);
         i.expiresAt = rfc3339(kNow + 30000);
       },
       false},
      {"offset zone", [](ReleaseIndex& i) { i.expiresAt = "2027-01-15T16:00:00.001+08:00"; }, true},
      {"offset zone, expired", [](ReleaseIndex& i) { i.expiresAt = "2027-01-15T16:00:00+08:00"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseIndex index = base();
    c.change(index);
    EXPECT_EQ(failureCode(VerifyRelease(signRelease(key1(), index), std::nullopt, kNow, build_)),
              c.accepted ? std::nullopt : kRefused);
  }
}

// Against a watermark of sequence 5 there are three outcomes: a higher sequence is accepted as
// new, the same sequence with the same payload hash is accepted as unchanged, and everything else
// is refused.
TEST_F(VerifyReleaseTest, AntiRollbackBySequence) {
  const std::string held = signRelease(key1(), base(5));
  auto first = VerifyRelease(held, std::nullopt, kNow, build_);
  ASSERT_TRUE(first.ok());
  const Watermark mark5 = first->watermark;

  auto again = VerifyRelease(held, mark5, kNow, build_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Unchanged);
  // The same bytes under the other key are the same document.
  auto resigned = VerifyRelease(signRelease(key2(), base(5), "key-2"), mark5, kNow, build_);
  ASSERT_TRUE(resigned.ok());
  EXPECT_TRUE(resigned->Unchanged);

  // The same sequence with other bytes, even only white space, and a lower one are refused.
  EXPECT_EQ(
      failureCode(VerifyRelease(protocol::testing::signEnvelope(key1(), "key-1", protocol::kReleaseLabel,
                                                           releasePayload(base(5)) + " "),
                           mark5, kNow, build_)),
      kRefused);
  // A correctly signed index that reuses sequence 5 for different content. Accepting it would let
  // two clients at the same sequence hold different releases, so a changed index needs a new
  // sequence.
  ReleaseIndex other = base(5);
  other.artifacts[0].version = "1.3.1";
  EXPECT_EQ(failureCode(VerifyRelease(signRelease(key1(), other), mark5, kNow, build_)), kRefused);
  EXPECT_EQ(failureCode(VerifyRelease(signRelease(key1(), base(4)), mark5, kNow, build_)), kRefused);

  auto newer = VerifyRelease(signRelease(key1(), base(6)), mark5, kNow, build_);
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(newer->Unchanged);
  EXPECT_EQ(newer->watermark.version, 6);
}

// Restoring takes no clock argument. A client that was off for a month must still get its old
// position back, or it would accept sequences below the one it had already reached.
TEST_F(VerifyReleaseTest, StoredWatermarkIsCheckedAsOfTheIndexOwnIssue) {
  // Issued and expired long before the clock: the stored mark still counts.
  ReleaseIndex old = testIndex(build_, 3, kNow - 30 * kDayMs);
  const std::string text = signRelease(key1(), old);
  // This first verification runs at the index's own issue time, because by kNow the index has
  // expired and would be refused.
  auto verified = VerifyRelease(text, std::nullopt, kNow - 30 * kDayMs, build_);
  ASSERT_TRUE(verified.ok());
  const PolicyRecord record{text, verified->watermark};
  auto mark = RestoreReleaseWatermark(record, build_);
  ASSERT_TRUE(mark.ok());
  EXPECT_TRUE(protocol::sameWatermark(*mark, verified->watermark));

  PolicyRecord otherHash = record;
  // Swaps the first hex digit for one that is sure to differ: 0 becomes 1 and any other digit
  // becomes 0. The hash stays well formed, so the refusal comes from comparing it with the
  // payload.
  otherHash.watermark.hash[0] = otherHash.watermark.hash[0] == '0' ? '1' : '0';
  PolicyRecord otherVersion = record;
  otherVersion.watermark.version = 4;
  PolicyRecord notSigned = record;
  notSigned.envelope = signRelease(key1(), old, "key-3");
  BuildConfig moved = build_;
  // This build differs from build_ only in its trusted origins. The signature still verifies, so
  // refusing the unchanged record shows that the artifact urls are checked again on restore.
  moved.trustedUpdateOrigins = {"https://127.0.0.1:47443/"};
  for (const auto* r : {&otherHash, &otherVersion, &notSigned}) {
    EXPECT_EQ(failureCode(RestoreReleaseWatermark(*r, build_)), kRefused);
  }
  // The stored index must still suit the build.
  EXPECT_EQ(failureCode(RestoreReleaseWatermark(record, moved)), kRefused);
}

// Ties the key file used by the test deployment to the configuration embedded in the program. It
// fails when one of the two is replaced without the other.
TEST_F(VerifyReleaseTest, TestDeploymentKeyVerifiesAgainstTheEmbeddedBuild) {
  auto key = testing::privateKeyFromPEMFile(std::string(KN_TEST_KEYS_DIR) + "/update-key-1.pem");
  ASSERT_TRUE(key.has_value());
  auto deployment = testing::embeddedBuildConfig();
  ASSERT_TRUE(deployment.has_value());
  const BuildConfig& embedded = *deployment;
  ReleaseIndex index = testIndex(embedded, 1, kNow);
  // The url has to lie on an origin that the embedded configuration trusts, which need not be the
  // one testIndex puts there.
  index.artifacts[0].url = "https://127.0.0.1:47443/kn-1.3.0.deb";
  auto r = VerifyRelease(signRelease(*key, index), std::nullopt, kNow, embedded);
  EXPECT_TRUE(r.ok()) << r.error().describe();
  BuildConfig swapped = embedded;
  // With the policy keys in the place of the update keys the same envelope must fail; if it
  // passed, the deployment would be using one key for both roles.
  swapped.updateKeys = embedded.policyKeys;
  EXPECT_EQ(failureCode(VerifyRelease(signRelease(*key, index), std::nullopt, kNow, swapped)), kRefused);
}

// ---- SelectUpdate ---------------------------------------------------------------------------

std::vector<std::string> idsOf(const std::vector<UpdateCandidate>& candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c.artifact.id);
  return ids;
}

// Fills in the artifacts and leaves the other fields at their defaults. That is enough here
// because SelectUpdate is given an already parsed index and checks neither signature nor expiry.
ReleaseIndex selectionIndex(std::vector<protocol::Artifact> artifacts) {
  ReleaseIndex index;
  index.artifacts = std::move(artifacts);
  return index;
}

// Stands for a system that meets every minimum. Passing nullptr in its place is a different case,
// in which nothing is offered.
const OSCheck kAnyOS = [](std::string_view) { return true; };

TEST(SelectUpdate, NewerVersionsNewestFirstIndexOrderAmongEquals) {
  const ReleaseIndex index = selectionIndex({
      testArtifact("same", "0.2.1"),
      testArtifact("beta", "0.2.2-beta.1"),
      testArtifact("final-a", "0.2.2"),
      testArtifact("older", "0.1.9"),
      testArtifact("final-b", "v0.2.2+build.9"),
      testArtifact("unparsable", "0.3"),
  });
  // With 0.2.1 installed, equal and older versions drop out, and so does 0.3, which lacks a third
  // part. The beta ranks above 0.2.1 but below 0.2.2. The leading v and the build suffix do not
  // count in the order, so final-a and final-b are equal and keep their index order.
  auto offers = SelectUpdate("linux", "x64", "0.2.1", kAnyOS, index);
  EXPECT_EQ(idsOf(offers), (std::vector<std::string>{"final-a", "final-b", "beta"}));
  ASSERT_FALSE(offers.empty());
  EXPECT_EQ(offers[0].version.patch, 2);
  EXPECT_EQ(offers[0].artifact, index.artifacts[2]);
  // The current version is read with the same syntax.
  EXPECT_EQ(idsOf(SelectUpdate("linux", "x64", " v0.2.2-beta.1 ", kAnyOS, index)),
            (std::vector<std::string>{"final-a", "final-b"}));
}

TEST(SelectUpdate, OnlyThisTargetNotWithdrawnAndNothingWithoutAnOSCheck) {
  auto at = [](const char* id, const char* platform, const char* arch, const char* format) {
    protocol::Artifact a = testArtifact(id, "2.0.0");
    a.platform = platform;
    a.arch = arch;
    a.format = format;
    return a;
  };
  ReleaseIndex index = selectionIndex({
      at("win", "win32", "x64", "nsis"),
      at("mac-dmg", "darwin", "arm64", "dmg"),
      at("mac-zip", "darwin", "arm64", "zip"),
      at("mac-x64", "darwin", "x64", "zip"),
      at("deb", "linux", "x64", "deb"),
      at("pulled", "linux", "x64", "deb"),
  });
  // A withdrawn id removes its artifact from the offers even though it is still listed, and an id
  // that matches no artifact has no effect.
  index.withdrawnIds = {"pulled", "not-listed"};
  // The constants name the target this program is built for. The expected result is the deb
  // package, so this check holds only for a linux x64 build.
  EXPECT_EQ(idsOf(SelectUpdate(kUpdatePlatform, kUpdateArch, "1.0.0", kAnyOS, index)),
            (std::vector<std::string>{"deb"}));
  // The index may list a dmg for darwin, as the payload rules allow, but only the zip is offered
  // as an update.
  EXPECT_EQ(idsOf(SelectUpdate("darwin", "arm64", "1.0.0", kAnyOS, index)),
            (std::vector<std::string>{"mac-zip"}));
  EXPECT_EQ(idsOf(SelectUpdate("win32", "x64", "1.0.0", kAnyOS, index)),
            (std::vector<std::string>{"win"}));
  // Platform names are compared exactly, so a capital letter is enough to match nothing.
  EXPECT_EQ(idsOf(SelectUpdate("Linux", "x64", "1.0.0", kAnyOS, index)),
            std::vector<std::string>{});
  // Both calls give up rather than guess: without a system check the minimum cannot be judged, and
  // without a readable current version nothing can be called newer.
  EXPECT_TRUE(SelectUpdate("linux", "x64", "1.0.0", nullptr, index).empty());
  EXPECT_TRUE(SelectUpdate("linux", "x64", "1.0", kAnyOS, index).empty());
}

TEST(SelectUpdate, TheSystemIsAskedLastAndOnlyAboutOtherwiseFittingArtifacts) {
  protocol::Artifact older = testArtifact("older", "0.9.0");
  older.minimumOS = "asked-older";
  protocol::Artifact foreign = testArtifact("foreign", "2.0.0");
  foreign.platform = "win32";
  foreign.format = "nsis";
  foreign.minimumOS = "asked-foreign";
  protocol::Artifact tooNew = testArtifact("too-new", "3.0.0");
  tooNew.minimumOS = "13";
  protocol::Artifact fits = testArtifact("fits", "2.0.0");
  fits.minimumOS = "12";
  const ReleaseIndex index = selectionIndex({older, foreign, tooNew, fits});

  std::vector<std::string> asked;
  // Records each question before answering it as a system at version 12.8. The minimum is copied
  // into a string because the view may not outlive the call.
  const OSCheck debian12 = [&](std::string_view minimum) {
    asked.emplace_back(minimum);
    return OSVersionAtLeast("12.8", minimum);
  };
  EXPECT_EQ(idsOf(SelectUpdate("linux", "x64", "1.0.0", debian12, index)),
            (std::vector<std::string>{"fits"}));
  // The older and the foreign artifact never reach the system check. Version 12.8 is below 13, so
  // too-new is dropped, and it is above 12, so fits is the one offer left.
  EXPECT_EQ(asked, (std::vector<std::string>{"13", "12"}));
}

TEST(OSVersionAtLeast, PartByPartWithMissingPartsAsZero) {
  struct Case {
    const char* version;
    const char* minimum;
    bool atLeast;
  };
  // Parts are compared as numbers and from the left, so 9 is below 10, 010 counts as ten, and 12.1
  // beats 12.0.9 at the second part. Parts too long for 64 bits must still be compared. Text that
  // is not one to four groups of digits joined by dots gives false on either side, so an
  // unreadable minimum blocks the update instead of allowing it.
  constexpr Case cases[] = {
      {"10.0.22631", "10.0.19045", true},
      {"10.0.17763", "10.0.19045", false},
      {"10.0.19045", "10.0.19045.1", false},
      {"10.0.19045.0", "10.0.19045", true},
      {"10.0.19045", "10.0.19045", true},
      {"12", "12.0.0.0", true},
      {"12.1", "12.0.9", true},
      {"9", "10", false},
      {"010", "9", true},
      {"99999999999999999999999", "99999999999999999999998", true},
      {"10.0.19045", "10.0.19045a", false},
      {"10.0.19045", "10.0.x", false},
      {"10.0.19045", "", false},
      {"", "1", false},
      {"1.2.3.4.5", "1", false},
      {"1", "1.2.3.4.5", false},
      {"1.", "1", false},
      {"1..2", "1", false},
      {" 12", "12", false},
      {"12", "+12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " >= " + c.minimum);
    EXPECT_EQ(OSVersionAtLeast(c.version, c.minimum), c.atLeast);
  }
}

// ---- VerifyArtifact -------------------------------------------------------------------------

class VerifyArtifactTest : public ::testing::Test {
 protected:
  // The stream is a temporary that is flushed and closed at the end of its statement, so the
  // content is complete on disk before the path is returned. Binary mode keeps the bytes as given.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Takes size and digest from the content itself, so the artifact matches a file with these
  // bytes, and each case can then break one side of the match.
  static protocol::Artifact describing(const std::string& content) {
    protocol::Artifact a = testArtifact("kn", "1.0.0");
    a.bytes = static_cast<std::int64_t>(content.size());
    a.sha256 = sha256Hex(content).value();
    return a;
  }

  ScratchDir dir_;
};

TEST_F(VerifyArtifactTest, ExactlyTheSizeAndDigest) {
  const std::string content(200000, 'k');
  const protocol::Artifact a = describing(content);
  EXPECT_EQ(failureCode(VerifyArtifact(write("exact.deb", content), a)), std::nullopt);

  protocol::Artifact upper = a;
  // The file is right and only the spelling of the digest changes, so the declared digest has to
  // be lower-case hex. The cast to unsigned char is needed because toupper is undefined for
  // negative values other than EOF.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  protocol::Artifact zero = a;
  zero.bytes = 0;
  protocol::Artifact huge = a;
  huge.bytes = protocol::kMaxArtifactBytes + 1;
  struct Case {
    const char* name;
    std::string path;
    const protocol::Artifact* artifact;
  };
  // The rows with other lengths differ in size and digest, while the row of 200000 other bytes can
  // be caught by the digest alone. A path that cannot be read as a regular file ends in the same
  // code as wrong content.
  const std::vector<Case> cases = {
      {"one byte longer", write("longer.deb", content + "k"), &a},
      {"one byte shorter", write("shorter.deb", content.substr(1)), &a},
      {"same size, other bytes", write("other.deb", std::string(200000, 'x')), &a},
      {"empty", write("empty.deb", ""), &a},
      {"upper-case digest", write("upper.deb", content), &upper},
      {"zero bytes declared", write("zero.deb", content), &zero},
      {"over the size limit", write("huge.deb", content), &huge},
      {"missing", dir_.file("missing.deb"), &a},
      {"a directory", dir_.path(), &a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureCode(VerifyArtifact(c.path, *c.artifact)), kRefused);
  }
}

TEST_F(VerifyArtifactTest, APipeInPlaceOfTheFileIsRefusedWithoutWaiting) {
  const std::string path = dir_.file("fifo.deb");
  // Nobody opens the pipe for writing, and on POSIX a plain blocking open for reading would then
  // wait forever. A regression here shows as a test that hangs, not as a failed comparison.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(failureCode(VerifyArtifact(path, describing("x"))), kRefused);
}

// ---- InstallationGate -----------------------------------------------------------------------

TEST(InstallationGate, TheReleaseFirstThenTheConnection) {
  ReleaseIndex index;
  index.expiresAt = rfc3339(kNow + kDayMs);
  index.artifacts = {testArtifact("kn-1.3.0", "1.3.0"), testArtifact("kn-1.2.0", "1.2.0")};
  index.withdrawnIds = {"kn-1.2.0"};
  const protocol::Artifact chosen = index.artifacts[0];
  protocol::Artifact otherDigest = chosen;
  // The id still matches the index, so this case shows that the gate compares more than the id: an
  // artifact whose digest differs from the listed one is not installed.
  otherDigest.sha256 = std::string(64, 'c');
  protocol::Artifact unknown = testArtifact("kn-1.4.0", "1.4.0");
  ReleaseIndex expired = index;
  expired.expiresAt = rfc3339(kNow);
  ReleaseIndex unreadable = index;
  unreadable.expiresAt = "soon";

  struct Case {
    const char* name;
    const ReleaseIndex* index;
    const protocol::Artifact* artifact;
    bool disconnected;
    std::optional<ErrorCode> code;
  };
  // The rows that are still connected and also have a bad release fix the order of the checks.
  // They must report the release fault, and the network code appears only when the release is in
  // order and the connection alone stands in the way. The pointers refer to the locals above, so
  // index must not be changed once the table is built.
  const std::vector<Case> cases = {
      {"open", &index, &chosen, true, std::nullopt},
      {"still connected", &index, &chosen, false, ErrorCode::NETWORK_RECOVERY_REQUIRED},
      {"expired, connected", &expired, &chosen, false, kRefused},
      {"unreadable expiry", &unreadable, &chosen, true, kRefused},
      {"withdrawn, connected", &index, &index.artifacts[1], false, kRefused},
      {"other digest", &index, &otherDigest, false, kRefused},
      {"not in the index", &index, &unknown, true, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureCode(InstallationGate(kNow, c.disconnected, *c.artifact, *c.index)), c.code);
  }
}

// ---- ReleaseFeed ----------------------------------------------------------------------------

// A store that fails or records what the feed held while it was saving.
class ProbeStore final : public ValueStore<PolicyRecord> {
 public:
  explicit ProbeStore(std::shared_ptr<ValueStore<PolicyRecord>> inner) : inner_(std::move(inner)) {}
  Result<std::optional<PolicyRecord>> Load() override { return inner_->Load(); }
  // The hook runs first, then the simulated failure, then the real save. A hook can thus look at
  // the feed or cancel a context before the guard is asked, and a simulated failure never touches
  // the file.
  Status Save(const PolicyRecord& value, const Guard& guard) override {
    if (onSave) onSave();
    if (fail) return NewAppError(ErrorCode::STORAGE_FAILED);
    return inner_->Save(value, guard);
  }
  bool fail = false;
  std::function<void()> onSave;

 private:
  std::shared_ptr<ValueStore<PolicyRecord>> inner_;
};

// Adds a feed that saves through the probe store into a real file. Tests that go through file_
// bypass the probe, so they can read or plant a record without setting off the hook or the
// simulated failure.
class ReleaseFeedTest : public Keys {
 protected:
  void SetUp() override {
    // Has to run first, because the feed created below is given the build that it fills in.
    Keys::SetUp();
    file_ = std::make_shared<JSONStore<PolicyRecord>>(dir_.file(kReleaseIndexFileName),
                                                      kReleaseRecordMaxBytes);
    store_ = std::make_shared<ProbeStore>(file_);
    feed_ = newFeed();
  }
  // A second feed over the same store and clock plays the part of the client after a restart: it
  // shares the file but none of the first feed's memory.
  std::unique_ptr<ReleaseFeed> newFeed() {
    return std::make_unique<ReleaseFeed>(build_, store_, clock_);
  }
  std::string onDisk() const { return readFile(dir_.file(kReleaseIndexFileName)); }

  // Everything the feed holds, written out for comparison.
  static std::string held(const ReleaseFeed& feed) {
    // Each absent part leaves its own marker, so two feeds that lack different parts never give
    // the same text.
    std::string out;
    auto mark = feed.Watermark();
    out += mark ? EncodeJSON(*mark).value() : "<no mark>";
    auto index = feed.Index();
    out += index ? EncodeJSON(*index).value() : "<no index>";
    out += feed.Envelope().value_or("<no envelope>");
    return out;
  }

  // Declared before the stores and the feed, so it is destroyed after them and the directory
  // outlives everything that uses it.
  ScratchDir dir_;
  std::shared_ptr<JSONStore<PolicyRecord>> file_;
  std::shared_ptr<ProbeStore> store_;
  std::unique_ptr<ReleaseFeed> feed_;
  FakeClock clock_{kNow};
};

TEST_F(ReleaseFeedTest, AnAcceptedIndexIsStoredBeforeItIsPublished) {
  EXPECT_EQ(held(*feed_), "<no mark><no index><no envelope>");
  const std::string body = signRelease(key1(), base(5));
  bool savedWhileEmpty = false;
  // The hook calls the feed's readers from inside Accept and on the same thread, so Accept must
  // not save while holding a non-recursive lock that those readers take. The flag starts as false,
  // so a hook that never runs fails the test too.
  store_->onSave = [&] { savedWhileEmpty = !feed_->Watermark() && !feed_->Index(); };

  auto accepted = feed_->Accept(body, nullptr);
  ASSERT_TRUE(accepted.ok()) << accepted.error().describe();
  EXPECT_TRUE(savedWhileEmpty);
  EXPECT_EQ(feed_->Index(), base(5));
  EXPECT_EQ(feed_->Envelope(), body);
  ASSERT_TRUE(feed_->Watermark().has_value());
  EXPECT_TRUE(protocol::sameWatermark(*feed_->Watermark(), accepted->watermark));

  auto stored = file_->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->envelope, body);  // exactly as received
  EXPECT_TRUE(protocol::sameWatermark((*stored)->watermark, accepted->watermark));
  // The file is exactly the encoded record, with nothing before or after it.
  EXPECT_EQ(onDisk(), EncodeJSON(PolicyRecord{body, accepted->watermark}).value());
}

TEST_F(ReleaseFeedTest, RefusedDocumentsChangeNothingOnDiskOrInMemory) {
  ASSERT_TRUE(feed_->Accept(signRelease(key1(), base(5)), nullptr).ok());
  const std::string disk = onDisk();
  const std::string memory = held(*feed_);

  ReleaseIndex sameSequence = base(5);
  sameSequence.artifacts[0].version = "1.3.1";
  // This index and the foreign one use sequence 6, above the held 5, so they are refused for
  // expiry and product and not for their sequence.
  ReleaseIndex expired = base(6);
  expired.expiresAt = rfc3339(kNow);
  ReleaseIndex foreign = base(6);
  foreign.productId = "kestrove-other";
  const std::vector<std::pair<const char*, std::string>> refusedDocs = {
      {"lower sequence", signRelease(key1(), base(4))},
      {"same sequence, other bytes", signRelease(key1(), sameSequence)},
      {"unknown key", signRelease(key1(), base(6), "key-9")},
      {"expired", signRelease(key1(), expired)},
      {"other product", signRelease(key1(), foreign)},
      {"garbage", "not json"},
  };
  int saves = 0;
  // Set only after the first index was accepted, so it counts saves caused by refused documents.
  // None may happen: verification ends before the store is touched.
  store_->onSave = [&] { ++saves; };
  for (const auto& [name, body] : refusedDocs) {
    SCOPED_TRACE(name);
    EXPECT_EQ(failureCode(feed_->Accept(body, nullptr)), kRefused);
    EXPECT_EQ(onDisk(), disk);
    EXPECT_EQ(held(*feed_), memory);
  }
  EXPECT_EQ(saves, 0);
}

TEST_F(ReleaseFeedTest, AFailedOrCancelledStoreChangesNothing) {
  ASSERT_TRUE(feed_->Accept(signRelease(key1(), base(5)), nullptr).ok());
  const std::string disk = onDisk();
  const std::string memory = held(*feed_);
  const std::string newer = signRelease(key1(), base(6));

  store_->fail = true;
  // A storage fault keeps its own code and is not reported as a verification failure, so the
  // caller can tell a bad disk from a bad document.
  EXPECT_EQ(failureCode(feed_->Accept(newer, nullptr)), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(onDisk(), disk);
  EXPECT_EQ(held(*feed_), memory);

  store_->fail = false;
  // A guard that returns false stops the save. The document itself was valid, which is why the
  // result is a cancellation and not a refusal.
  EXPECT_EQ(failureCode(feed_->Accept(newer, [] { return false; })), ErrorCode::CANCELLED);
  EXPECT_EQ(onDisk(), disk);
  EXPECT_EQ(held(*feed_), memory);
  // The record has to be the only file in the directory, so an abandoned save may not leave a
  // temporary file behind.
  EXPECT_EQ(listDir(dir_.path()), std::set<std::string>{kReleaseIndexFileName});

  // The watermark did not move, so the same document is taken on the next check.
  auto accepted = feed_->Accept(newer, [] { return true; });
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->watermark.version, 6);
  EXPECT_EQ(feed_->Envelope(), newer);
}

TEST_F(ReleaseFeedTest, TheSameIndexAgainIsUnchangedAndKeepsTheNewestEnvelope) {
  ASSERT_TRUE(feed_->Accept(signRelease(key1(), base(5)), nullptr).ok());
  const std::string resigned = signRelease(key2(), base(5), "key-2");
  // The payload hash is the same, so the watermark stays where it is, but the envelope text
  // differs. Unchanged therefore does not mean that nothing is saved.
  auto again = feed_->Accept(resigned, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Unchanged);
  // The helper is handed the envelope the client holds, so disk and memory follow the body.
  EXPECT_EQ(feed_->Envelope(), resigned);
  EXPECT_EQ(file_->Load().value()->envelope, resigned);
}

TEST_F(ReleaseFeedTest, RestoreTakesTheStoredWatermarkOnly) {
  // Having no file is the normal state of a first start and not an error; the feed simply begins
  // without a watermark.
  EXPECT_EQ(failureCode(feed_->Restore()), std::nullopt);  // no file yet
  EXPECT_FALSE(feed_->Watermark().has_value());

  ASSERT_TRUE(feed_->Accept(signRelease(key1(), base(5)), nullptr).ok());
  // A week and a day later the stored index has expired; it still holds the feed's position.
  clock_.setWallMs(kNow + 8 * kDayMs);
  auto restarted = newFeed();
  ASSERT_EQ(failureCode(restarted->Restore()), std::nullopt);
  EXPECT_EQ(restarted->Watermark()->version, 5);
  EXPECT_FALSE(restarted->Index().has_value());
  EXPECT_FALSE(restarted->Envelope().has_value());

  // Both documents are issued at the moved clock, so neither has expired and only the sequence
  // decides: 4 is below the restored 5 and 6 is above it.
  ReleaseIndex older = testIndex(build_, 4, clock_.wallMs());
  ReleaseIndex newer = testIndex(build_, 6, clock_.wallMs());
  EXPECT_EQ(failureCode(restarted->Accept(signRelease(key1(), older), nullptr)), kRefused);
  EXPECT_TRUE(restarted->Accept(signRelease(key1(), newer), nullptr).ok());

  // Drops the index and its envelope but keeps the watermark, so forgetting a release does not
  // reopen the way to older ones.
  restarted->ForgetIndex();
  EXPECT_FALSE(restarted->Index().has_value());
  EXPECT_FALSE(restarted->Envelope().has_value());
  EXPECT_EQ(restarted->Watermark()->version, 6);
}

TEST_F(ReleaseFeedTest, AStoredRecordThatDoesNotVerifyIsNotTrusted) {
  const std::string body = signRelease(key1(), base(5));
  auto verified = VerifyRelease(body, std::nullopt, kNow, build_);
  ASSERT_TRUE(verified.ok());
  Watermark altered = verified->watermark;
  altered.hash[0] = altered.hash[0] == 'a' ? 'b' : 'a';
  // Saved through file_ to plant a record the feed would not write itself: the envelope is valid,
  // but the watermark beside it has another hash.
  ASSERT_TRUE(file_->Save(PolicyRecord{body, altered}, nullptr).ok());
  const std::string disk = onDisk();

  EXPECT_EQ(failureCode(feed_->Restore()), kRefused);
  EXPECT_EQ(held(*feed_), "<no mark><no index><no envelope>");
  EXPECT_EQ(onDisk(), disk);  // left for inspection, never repaired
  // With no trusted mark any valid index is taken, whatever its sequence.
  EXPECT_TRUE(feed_->Accept(signRelease(key1(), base(2)), nullptr).ok());

  // Cuts the file off in the middle of a JSON object. Restore reports it with the same code as a
  // record that fails verification and leaves the feed without a watermark.
  std::ofstream(dir_.file(kReleaseIndexFileName), std::ios::trunc) << "{\"envelope\":";
  auto restarted = newFeed();
  EXPECT_EQ(failureCode(restarted->Restore()), kRefused);
  EXPECT_FALSE(restarted->Watermark().has_value());
}

TEST_F(ReleaseFeedTest, FetchTakesTheFirstFeedThatServesAnAcceptableIndex) {
  testing::FakeTransport transport;
  const std::vector<std::string> urls = {"https://a.kestrove.net/one", "https://b.kestrove.net/two",
                                         "https://c.kestrove.net/three"};
  const std::string body = signRelease(key1(), base(5));
  transport.on("/one", 503, "");
  transport.on("/two", 200, body);
  CancelSource source(Context::background());

  auto fetched = FetchRelease(source.context(), transport, urls, *feed_, clock_);
  ASSERT_TRUE(fetched.ok()) << fetched.error().describe();
  EXPECT_EQ(fetched->body, body);
  EXPECT_EQ(fetched->release.watermark.version, 5);
  EXPECT_EQ(feed_->Envelope(), body);
  EXPECT_EQ(file_->Load().value()->envelope, body);
  const auto requests = transport.requests();
  // The first feed answers 503 and the second one serves an acceptable index, so the third is
  // never asked.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].URL, urls[1]);
  EXPECT_EQ(requests[1].Method, "");
  EXPECT_TRUE(requests[1].Headers.empty());
  EXPECT_EQ(requests[1].MaxBytes, kReleaseFeedMaxBytes);

  // A refused index counts as a failed feed; every failure ends as one code.
  const std::string disk = onDisk();
  const std::string memory = held(*feed_);
  transport.on("/older", 200, signRelease(key1(), base(4)));
  transport.on("/limited", 429, "");
  const std::vector<std::string> failing = {
      "https://a.kestrove.net/one", "https://b.kestrove.net/older",
      "https://c.kestrove.net/limited", "https://d.kestrove.net/nothing"};
  EXPECT_EQ(failureCode(FetchRelease(source.context(), transport, failing, *feed_, clock_)),
            kRefused);
  // Two requests from the first fetch and four from this one. Each feed in the list is tried once,
  // and a refused index, an error status or an unknown path does not end the round early.
  EXPECT_EQ(transport.requestCount(), 6u);
  EXPECT_EQ(onDisk(), disk);
  EXPECT_EQ(held(*feed_), memory);
  EXPECT_EQ(failureCode(FetchRelease(source.context(), transport, {}, *feed_, clock_)), kRefused);
}

TEST_F(ReleaseFeedTest, FetchEndsWithItsContextAndStoresNothingThen) {
  testing::FakeTransport transport;
  transport.on("/one", 200, signRelease(key1(), base(5)));
  CancelSource source(Context::background());
  source.cancel();
  // The context ended before the call, so no feed is contacted. The caller still sees the update
  // code and not the cancellation code that Accept gives for a stopped save.
  EXPECT_EQ(failureCode(FetchRelease(source.context(), transport,
                                     {"https://a.kestrove.net/one", "https://b.kestrove.net/one"},
                                     *feed_, clock_)),
            kRefused);
  EXPECT_EQ(transport.requestCount(), 0u);
  EXPECT_FALSE(feed_->Watermark().has_value());
  EXPECT_FALSE(fileExists(dir_.file(kReleaseIndexFileName)));

  // A check given up while its answer is being stored leaves the old state.
  CancelSource ending(Context::background());
  // Cancels after the answer has been verified but before the real save, the last moment at which
  // giving up can still count. The cancelled context has to reach the store's guard, so that
  // nothing is written and nothing is published.
  store_->onSave = [&] { ending.cancel(); };
  EXPECT_EQ(failureCode(FetchRelease(ending.context(), transport, {"https://a.kestrove.net/one"},
                                     *feed_, clock_)),
            kRefused);
  EXPECT_FALSE(feed_->Watermark().has_value());
  EXPECT_FALSE(fileExists(dir_.file(kReleaseIndexFileName)));
}

}  // namespace
}  // namespace kestrove::desktop
