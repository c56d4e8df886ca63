/*
 * Compares version pairs directly from a table, then puts signed release envelopes through
 * verification at one fixed time. The fixture gives each test a new key, a build made for it and a
 * scratch state directory; a case takes an index, may alter it, signs it and submits the envelope.
 * Refusals share one error code, so it cannot tell which rule refused, and a case therefore alters
 * one thing in an otherwise acceptable release. Anti-rollback cases write the watermark into the
 * state directory first, as verification reads it from there.
 */
#include "client/helper/update/release_check.h"

#include <gtest/gtest.h>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/records/json.h"
#include "client/helper/update/testing/signed_update.h"

namespace kestrove::helper {
namespace {

using desktop::ScratchDir;

using testing::signUpdate;
using testing::updateArtifact;
using testing::updateIndex;

// Milliseconds, given both to the index builder and to the verification, so the time window cases
// do not depend on the machine's clock.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::optional<ErrorCode> kRefused = ErrorCode::UPDATE_VERIFY_FAILED;

TEST(NewerVersionTest, OrdersReleasesAsTheHelperReadsThem) {
  struct Case {
    const char* a;
    const char* b;
    // False covers both "not newer" and "not a version": "v0.3.0" would outrank "0.2.1" if its "v"
    // were tolerated.
    bool newer;
  };
  // Numeric pre-release parts compare as numbers, so alpha.10 outranks alpha.2, and rank below
  // words, so "1" is under "alpha". An empty pre-release counts as none: "1.0.0-" and "1.0.0" are
  // equal, yet "1.0.1-" still outranks "1.0.0". The last row needs a comparison that skips leading
  // zeros and survives a number beyond a signed 64-bit integer.
  constexpr Case kCases[] = {
      {"0.2.1", "0.2.1", false},
      {"0.2.2-rc.1", "0.2.1", true},
      {"0.2.1-rc.1", "0.2.1", false},
      {"0.2.1", "0.2.1-rc.1", true},
      {"v0.3.0", "0.2.1", false},
      {"0.3", "0.2.1", false},
      {"0.3.0+build.7", "0.2.1", true},
      {"1.0.0-alpha.10", "1.0.0-alpha.2", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-1", "1.0.0-alpha", false},
      {"1.0.0-", "1.0.0", false},
      {"1.0.0", "1.0.0-", false},
      {"1.0.1-", "1.0.0", true},
      {"1000000.0.0", "999999.9.9", true},
      {"1000001.0.0", "0.2.1", false},
      {"001.002.003", "1.2.2", true},
      {"1.2.3.4", "1.2.3", false},
      {"1..3", "1.0.0", false},
      {"1.0.0-0099999999999999999999", "1.0.0-100", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newerVersion(c.a, c.b), c.newer);
  }
}

class VerifiedReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key comes first because the build is made from it.
    key_ = Ed25519PrivateKey::generate().value();
    build_ = testing::updateTestBuild(*key_);
  }

  protocol::HelperReleaseIndex index(std::int64_t sequence = 5) const {
    return updateIndex(build_, sequence, kNow, updateArtifact("package"));
  }
  Result<VerifiedUpdate> verify(const std::string& envelope, std::string_view id = "kn-0.3.0") {
    return verifiedRelease(envelope, id, build_, state_.path(), kNow);
  }
  // The ASSERT leaves only this helper when the write fails; the calling test carries on.
  void writeMark(std::int64_t version, std::string hash) {
    ASSERT_TRUE(atomicJSON(state_.file("release-watermark.json"),
                           ReleaseWatermark{version, std::move(hash)})
                    .ok());
  }

  // Starts without a watermark, so a test that writes none exercises a first update.
  ScratchDir state_;
  std::optional<Ed25519PrivateKey> key_;
  Build build_;
};

TEST_F(VerifiedReleaseTest, AcceptsTheBuildsOwnRelease) {
  const auto i = index(5);
  auto r = verify(signUpdate(*key_, i));
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->sequence, 5);
  // Holds only if encoding the index again gives exactly the bytes that were signed.
  EXPECT_EQ(r->payloadHash, sha256Hex(EncodeJSON(i).value()).value());
  EXPECT_EQ(r->artifact, i.artifacts[0]);
}

TEST_F(VerifiedReleaseTest, RefusesWhatIsNotThisBuildsRelease) {
  struct Case {
    const char* name;
    // Runs before signing, so the signature is valid and the refusal comes from the content.
    std::function<void(protocol::HelperReleaseIndex&)> change;
  };
  // Limits are probed just past the edge: 2,147,483,649 bytes is one more than kMaxUpdateBytes.
  // "Listed twice" repeats an identical entry, so even agreeing duplicates are refused.
  const Case cases[] = {
      {"another platform", [](auto& i) { i.artifacts[0].platform = "win32"; }},
      {"another architecture", [](auto& i) { i.artifacts[0].arch = "arm64"; }},
      {"another format", [](auto& i) { i.artifacts[0].format = "nsis"; }},
      {"the helper's own version", [](auto& i) { i.artifacts[0].version = "0.2.1"; }},
      {"an older version", [](auto& i) { i.artifacts[0].version = "0.2.0"; }},
      {"another helper protocol", [](auto& i) { i.artifacts[0].helperProtocol = 2; }},
      {"an upper-case digest",
       [](auto& i) { i.artifacts[0].sha256 = std::string(64, 'A'); }},
      {"an empty file", [](auto& i) { i.artifacts[0].bytes = 0; }},
      {"a file over 2 GiB", [](auto& i) { i.artifacts[0].bytes = 2'147'483'649; }},
      {"no unpacked size", [](auto& i) { i.artifacts[0].unpackedBytes = 0; }},
      {"an untrusted origin",
       [](auto& i) { i.artifacts[0].url = "https://evil.example/kn.deb"; }},
      {"user information",
       [](auto& i) { i.artifacts[0].url = "https://a@updates.kestrove.net/kn.deb"; }},
      {"no signature identity", [](auto& i) { i.artifacts[0].signatureIdentity = ""; }},
      {"withdrawn", [](auto& i) { i.withdrawnIds = {"kn-0.3.0"}; }},
      {"listed twice", [](auto& i) { i.artifacts.push_back(i.artifacts[0]); }},
      {"another product", [](auto& i) { i.productId = "other"; }},
      {"another channel", [](auto& i) { i.channel = "stable"; }},
      {"schema 2", [](auto& i) { i.schemaVersion = 2; }},
      {"sequence 0", [](auto& i) { i.releaseSequence = 0; }},
      {"expired", [](auto& i) { i.expiresAt = testing::rfc3339(kNow - 1000); }},
      {"issued 121 s ahead", [](auto& i) { i.issuedAt = testing::rfc3339(kNow + 121'000); }},
      {"unreadable time", [](auto& i) { i.issuedAt = "yesterday"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new index for each row, so no change carries over into the next.
    auto i = index();
    c.change(i);
    EXPECT_EQ(failureCode(verify(signUpdate(*key_, i))), kRefused);
  }
  // Issued 119 s ahead is still fine.
  auto soon = index();
  // With the 121 s row above, this places the tolerated clock difference between 119 and 121
  // seconds.
  soon.issuedAt = testing::rfc3339(kNow + 119'000);
  EXPECT_TRUE(verify(signUpdate(*key_, soon)).ok());
  // An artifact the index does not list.
  EXPECT_EQ(failureCode(verify(signUpdate(*key_, index()), "kn-9.9.9")), kRefused);
}

TEST_F(VerifiedReleaseTest, RefusesEnvelopesNotSignedByTheBuildsKey) {
  // The three envelopes below share this payload and differ in one part each: the key, the key id,
  // then the label.
  const std::string payload = EncodeJSON(index()).value();
  const auto stranger = Ed25519PrivateKey::generate().value();
  EXPECT_EQ(failureCode(verify(protocol::testing::signEnvelope(stranger, "key-1",
                                                               protocol::kReleaseLabel, payload))),
            kRefused);
  EXPECT_EQ(failureCode(verify(protocol::testing::signEnvelope(*key_, "key-2",
                                                               protocol::kReleaseLabel, payload))),
            kRefused);
  // A policy signature is no release signature.
  EXPECT_EQ(failureCode(verify(protocol::testing::signEnvelope(*key_, "key-1",
                                                               protocol::kPolicyLabel, payload))),
            kRefused);
  // Too long to be read at all.
  std::string padded = signUpdate(*key_, index());
  // The spaces go in before the last character. An envelope of 1,000 bytes gains 261,145 of them
  // and ends at 262,145, one above kReleaseEnvelopeLimit.
  padded.insert(padded.size() - 1, std::string(262'145 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 262'145u);
  EXPECT_EQ(failureCode(verify(padded)), kRefused);
}

TEST_F(VerifiedReleaseTest, AnOlderOrOtherReleaseOfTheSameSequenceNeverPasses) {
  const std::string five = signUpdate(*key_, index(5));
  const std::string fiveHash = sha256Hex(EncodeJSON(index(5)).value()).value();
  // Records sequence 5 with the hash of the payload in `five`, as staging that release would.
  writeMark(5, fiveHash);
  // The very release staged before passes again.
  EXPECT_TRUE(verify(five).ok());
  // Another payload under the same sequence does not.
  auto other = index(5);
  // The expiry is still ahead of kNow, so the differing payload hash is what refuses it, not the
  // time window.
  other.expiresAt = testing::rfc3339(kNow + 2 * testing::kHourMs);
  EXPECT_EQ(failureCode(verify(signUpdate(*key_, other))), kRefused);
  // A newer one passes; an older one does not.
  EXPECT_TRUE(verify(signUpdate(*key_, index(6))).ok());
  // Verification does not move the watermark: after 6 has passed it still stands at 5, and 4 is
  // below that.
  EXPECT_EQ(failureCode(verify(signUpdate(*key_, index(4)))), kRefused);
  // An unreadable watermark refuses everything.
  ASSERT_TRUE(writeFileAtomic(state_.file("release-watermark.json"), "{").ok());
  // The same envelope passed above, so only the damaged file can refuse it; damage is not treated
  // like an absent watermark.
  EXPECT_EQ(failureCode(verify(five)), kRefused);
}

}  // namespace
}  // namespace kestrove::helper
