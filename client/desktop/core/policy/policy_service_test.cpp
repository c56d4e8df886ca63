/*
 * Tests policy verification first as a pure function and then as part of the service that stores
 * and publishes its result. The verification tests sign a policy that passes, change one thing and
 * look at the verdict at a fixed time. The service tests run `Accept`, `Restore` and `FetchPolicy`
 * over a real file store and a fake clock, and compare snapshots of disk and memory to show that a
 * refusal changes neither. Versions carry much of the meaning: 5 is usually the held document, 4 a
 * rollback and 6 an update.
 */
#include "client/desktop/core/policy/policy_service.h"

#include <gtest/gtest.h>

#include <deque>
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
#include "client/desktop/core/common/conservative_clock.h"
#include "client/desktop/core/model/testing/test_deployment.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/policy/testing/signed_policy.h"

namespace kestrove::desktop {
namespace {

using protocol::Watermark;
using testing::kDayMs;
using testing::kHourMs;
using testing::policyPayload;
using testing::rfc3339;
using testing::signPolicy;
using testing::testPolicy;

// 2027-01-15T08:00:00Z.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Policies are compared through their JSON text, which covers the encoded fields at once; a
// missing policy gets a text that no JSON encoding can equal.
std::string encoded(const std::optional<Policy>& p) {
  return p ? EncodeJSON(*p).value() : "<none>";
}

using Keys = kestrove::testing::SigningKeysTest;

// Covers `VerifyPolicy` without a service. `verify` passes no previous watermark, so a refusal
// there comes from the signature, the payload rules or the cross-checks and not from the
// anti-rollback rule.
class VerifyPolicyTest : public Keys {
 protected:
  void SetUp() override {
    build_ = testing::policyTestBuild(key1(), key2());
    // A fatal failure in `SetUp` keeps the test body from running, so an unusable build is
    // reported here rather than as a string of refused policies.
    ASSERT_TRUE(ValidateBuild(build_).ok());
  }
  Policy base(std::int64_t version = 5) const { return testPolicy(build_, version, kNow); }
  Result<VerifiedPolicy> verify(const Policy& p, std::int64_t now = kNow) const {
    return VerifyPolicy(signPolicy(key1(), p), std::nullopt, now, build_);
  }

  BuildConfig build_;
};

TEST_F(VerifyPolicyTest, AcceptsAndMarksThePayloadAsSigned) {
  const Policy p = base(5);
  auto r = verify(p);
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->watermark.version, 5);
  // The mark hashes the signed payload bytes, not the envelope around them. That is why a document
  // signed again by another key keeps its mark.
  EXPECT_EQ(r->watermark.hash, sha256Hex(policyPayload(p)).value());
  EXPECT_FALSE(r->Unchanged);
  EXPECT_EQ(encoded(r->policy), encoded(p));

  // Signed by the build's other key.
  EXPECT_TRUE(VerifyPolicy(signPolicy(key2(), p, "key-2"), std::nullopt, kNow, build_).ok());
}

// Each case alters a fresh copy of an acceptable policy. Accepted cases sit next to refused ones
// at the edge of a rule, so a comparison that is off by one millisecond fails on one side or the
// other.
TEST_F(VerifyPolicyTest, CrossChecksAgainstTheBuildAndTheClock) {
  struct Case {
    const char* name;
    std::function<void(Policy&)> change;
    bool accepted;
  };
  auto at = [](std::int64_t ms) { return rfc3339(ms); };
  // These two repeat the validity window that `testPolicy` gives a policy made for `kNow`: from
  // one hour before to seven days after. If that window changes, they must change too, or the edge
  // cases below no longer lie on the edge.
  const std::int64_t expires = kNow + 7 * kDayMs;
  const std::int64_t notBefore = kNow - kHourMs;
  auto window = [&](std::int64_t start, std::int64_t end) {
    // Captures by value, because the change runs in the loop below, long after `start` and `end`
    // of this call are gone.
    return [=](Policy& p) {
      p.maintenance = Maintenance{"upgrade", rfc3339(start), rfc3339(end), {"win32", "linux"}};
    };
  };
  const std::vector<Case> cases = {
      {"product of another build", [](Policy& p) { p.productId = "other-network"; }, false},
      {"production environment", [](Policy& p) { p.environment = "production"; }, false},
      {"stable channel", [](Policy& p) { p.channel = "stable"; }, false},
      {"fails its own rules", [](Policy& p) { p.refresh.accountIntervalSec = 3600; }, false},

      {"valid from now", [&](Policy& p) { p.notBefore = p.issuedAt = at(kNow); }, true},
      {"valid from 1 ms ahead", [&](Policy& p) { p.notBefore = p.issuedAt = at(kNow + 1); }, false},
      {"expires 1 ms ahead",
       [&](Policy& p) {
         // A resource may not outlive its policy, so it is removed here; otherwise its own expiry
         // could decide the case instead of the policy's.
         p.expiresAt = at(kNow + 1);
         p.routing.resource.reset();
       },
       true},
      {"expires now",
       [&](Policy& p) {
         // The window excludes its end: with now equal to `expiresAt` the check `nowMs >=
         // *expires` already refuses.
         p.expiresAt = at(kNow);
         p.routing.resource.reset();
       },
       false},
      {"issued after it becomes valid", [&](Policy& p) { p.issuedAt = at(notBefore + 1); }, false},
      // The tolerance for an issuedAt ahead of the clock never helps a document whose validity
      // must already have begun.
      {"issued 120 s ahead", [&](Policy& p) { p.notBefore = p.issuedAt = at(kNow + 120000); },
       false},
      {"time with ten fraction digits",
       [](Policy& p) { p.expiresAt = "2027-01-20T00:00:00.0000000000Z"; }, false},
      {"times with offsets",
       [](Policy& p) {
         // 15:00 at +08:00 is 07:00 UTC, one hour before `kNow`. The expiry below is 05:00 UTC on
         // 21 January, so the window is open only if the offsets are applied.
         p.issuedAt = p.notBefore = "2027-01-15T15:00:00+08:00";  // an hour ago
         p.expiresAt = "2027-01-21T00:00:00-05:00";
       },
       true},

      {"endpoints reordered",
       [](Policy& p) {
         p.endpoints.orderedIds = {"backup", "primary"};
       },
       true},
      {"an endpoint left out", [](Policy& p) { p.endpoints.orderedIds = {"primary"}; }, false},
      {"an endpoint twice",
       [](Policy& p) {
         // Has the build's count of two ids, so comparing sizes is not enough; the repeated id has
         // to be noticed.
         p.endpoints.orderedIds = {"primary", "primary"};
       },
       false},
      {"an endpoint of no build",
       [](Policy& p) {
         // Again two ids and no repeat, which leaves membership in the build as the rule that is
         // broken.
         p.endpoints.orderedIds = {"primary", "spare"};
       },
       false},
      {"one endpoint disabled", [](Policy& p) { p.endpoints.temporarilyDisabledIds = {"backup"}; },
       true},
      {"every endpoint disabled",
       [](Policy& p) {
         // Both ids are known and appear once, but two disabled out of two leaves none enabled,
         // and `disabled.size() < ids.size()` is false.
         p.endpoints.temporarilyDisabledIds = {"backup", "primary"};
       },
       false},
      {"an endpoint disabled twice",
       [](Policy& p) {
         // Counted as distinct ids this would disable only one of two endpoints, so the repeat
         // itself must cause the refusal.
         p.endpoints.temporarilyDisabledIds = {"backup", "backup"};
       },
       false},
      {"an unknown endpoint disabled",
       [](Policy& p) { p.endpoints.temporarilyDisabledIds = {"spare"}; }, false},

      {"link on the other trusted origin",
       [](Policy& p) { p.links.help = "https://127.0.0.1:47443/help"; }, true},
      {"link written with port 443 and upper case",
       [](Policy& p) { p.links.website = "HTTPS://Kestrove.NET:443/"; }, true},
      {"website on an untrusted host",
       [](Policy& p) { p.links.website = "https://kestrove.example.net/"; }, false},
      {"renew over http", [](Policy& p) { p.links.renew = "http://kestrove.net/renew"; }, false},
      {"help on another port", [](Policy& p) { p.links.help = "https://kestrove.net:8443/"; },
       false},

      {"no rule resource", [](Policy& p) { p.routing.resource.reset(); }, true},
      {"resource ends with the policy",
       [&](Policy& p) { p.routing.resource->expiresAt = at(expires); }, true},
      {"resource ends after the policy",
       [&](Policy& p) { p.routing.resource->expiresAt = at(expires + 1); }, false},
      {"resource ends now", [&](Policy& p) { p.routing.resource->expiresAt = at(kNow); }, false},
      {"resource ends 1 ms ahead", [&](Policy& p) { p.routing.resource->expiresAt = at(kNow + 1); },
       true},
      {"resource on a web origin",
       [](Policy& p) { p.routing.resource->url = "https://kestrove.net/rules.json"; }, false},

      {"maintenance of 24 hours", window(kNow, kNow + kDayMs), true},
      {"maintenance 1 ms longer", window(kNow, kNow + kDayMs + 1), false},
      {"maintenance of no length", window(kNow, kNow), false},
      {"maintenance ending before it starts", window(kNow, kNow - 1), false},
      {"maintenance from notBefore", window(notBefore, notBefore + kHourMs), true},
      {"maintenance before notBefore", window(notBefore - 1, notBefore + kHourMs), false},
      {"maintenance up to expiry", window(expires - kHourMs, expires), true},
      {"maintenance past expiry", window(expires - kHourMs, expires + 1), false},

      {"a node operation twice", [](Policy& p) { p.nodeOperations[1].nodeId = "node-a"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps one change from leaking into the next.
    Policy p = base();
    c.change(p);
    auto r = verify(p);
    if (c.accepted) {
      EXPECT_TRUE(r.ok()) << r.error().describe();
    } else {
      EXPECT_EQ(failureCode(r), ErrorCode::POLICY_INVALID);
    }
  }
}

// The mark of version 5 is taken from a verification without a previous mark and then used as the
// baseline. Equal version and hash means unchanged, equal version with another hash is refused, a
// lower version is refused and a higher one is taken as new.
TEST_F(VerifyPolicyTest, AntiRollbackAgainstThePreviousMark) {
  const std::string v5 = signPolicy(key1(), base(5));
  const Watermark mark5 = verify(base(5))->watermark;

  auto same = VerifyPolicy(v5, mark5, kNow, build_);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Unchanged);

  // The same payload under the other key is the same document.
  auto resigned = VerifyPolicy(signPolicy(key2(), base(5), "key-2"), mark5, kNow, build_);
  ASSERT_TRUE(resigned.ok());
  EXPECT_TRUE(resigned->Unchanged);

  // The same version in other bytes, even only other white space, is refused.
  const std::string spaced = policyPayload(base(5)) + "\n";
  // The added newline leaves the decoded policy the same but alters the payload hash, so version 5
  // now names two different documents.
  EXPECT_EQ(failureCode(VerifyPolicy(
                protocol::testing::signEnvelope(key1(), "key-1", protocol::kPolicyLabel, spaced),
                mark5, kNow, build_)),
            ErrorCode::POLICY_INVALID);
  EXPECT_EQ(failureCode(VerifyPolicy(signPolicy(key1(), base(4)), mark5, kNow, build_)),
            ErrorCode::POLICY_INVALID);
  auto newer = VerifyPolicy(signPolicy(key1(), base(6)), mark5, kNow, build_);
  ASSERT_TRUE(newer.ok());
  EXPECT_FALSE(newer->Unchanged);
}

// Uses a key file and the embedded build configuration instead of generated keys, so it fails when
// the two stop belonging together.
TEST_F(VerifyPolicyTest, TestDeploymentKeyVerifiesAgainstTheEmbeddedBuild) {
  auto key = testing::privateKeyFromPEMFile(std::string(KN_TEST_KEYS_DIR) + "/policy-key-1.pem");
  ASSERT_TRUE(key.has_value());
  auto deployment = testing::embeddedBuildConfig();
  ASSERT_TRUE(deployment.has_value());
  const BuildConfig& embedded = *deployment;
  Policy p = testPolicy(embedded, 1, kNow);
  // Links and the rule resource must lie on origins the embedded build trusts, so all of them are
  // moved to its loopback origin; the signature is then not the only thing that has to fit.
  p.links = {"https://127.0.0.1:47443/", "https://127.0.0.1:47443/renew",
             "https://127.0.0.1:47443/help"};
  p.routing.resource->url = "https://127.0.0.1:47443/rules.json";
  auto r = VerifyPolicy(signPolicy(*key, p), std::nullopt, kNow, embedded);
  EXPECT_TRUE(r.ok()) << r.error().describe();
  // The test deployment's keys are not interchangeable between the feeds.
  EXPECT_EQ(failureCode(VerifyPolicy(signPolicy(*key, p), std::nullopt, kNow,
                                [&] {
                                  // Works on a copy of the build that differs only in its policy
                                  // keys. The policy accepted just above is now refused, so the
                                  // refusal comes from the keys alone.
                                  BuildConfig swapped = embedded;
                                  swapped.policyKeys = embedded.updateKeys;
                                  return swapped;
                                }())),
            ErrorCode::POLICY_INVALID);
}

// The service over a real "policy.json" store in a scratch directory, on a fake clock read
// through the conservative clock as the controller does.
class PolicyServiceTest : public Keys {
 protected:
  PolicyServiceTest()
      : clock_(kNow),
        conservative_(clock_, 0),
        store_(std::make_shared<JSONStore<PolicyRecord>>(dir_.file(kPolicyFileName),
                                                         kPolicyRecordMaxBytes)) {
    build_ = testing::policyTestBuild(key1(), key2());
    service_ = makeService();
  }

  // Every service made here starts with nothing held but shares the fixture's clock and store, so
  // a second call stands for a restart of the client. The callback reads `persistError_` and
  // `store_` when it runs, which lets a test change either under a living service.
  std::shared_ptr<PolicyService> makeService() {
    return NewPolicyService(
        build_,
        [this](const PolicyRecord& record) -> Status {
          // Counts attempts, including those that fail, so an unchanged count proves that `Accept`
          // ended before reaching the store.
          ++persistCalls_;
          if (persistError_) return *persistError_;
          return persistInto(store_)(record);
        },
        conservative_.AsClock());
  }

  Policy policy(std::int64_t version) const { return testPolicy(build_, version, kNow); }
  // Ed25519 signing is deterministic, so two calls for one version give the same text. Tests that
  // compare a whole envelope with a newly made one depend on this.
  std::string envelope(std::int64_t version) const { return signPolicy(key1(), policy(version)); }

  // Everything a refused document must leave as it was.
  struct Trusted {
    std::string file;
    std::optional<Watermark> watermark;
    std::optional<std::string> envelope;
    std::string active;
    std::uint64_t generation = 0;
  };
  // `Active` depends on the clock, so two snapshots are comparable only if time has not crossed an
  // edge of the policy's window between them.
  Trusted trusted(const PolicyService& s) const {
    return {readFile(store_->path()), s.Watermark(), s.Envelope(), encoded(s.Active()),
            s.Generation()};
  }
  void expectSame(const Trusted& a, const Trusted& b) const {
    EXPECT_EQ(a.file, b.file);
    // Fatal, because the next lines dereference both marks. It only leaves this helper, and the
    // calling test goes on.
    ASSERT_EQ(a.watermark.has_value(), b.watermark.has_value());
    if (a.watermark) {
      EXPECT_TRUE(protocol::sameWatermark(*a.watermark, *b.watermark));
    }
    EXPECT_EQ(a.envelope, b.envelope);
    EXPECT_EQ(a.active, b.active);
    EXPECT_EQ(a.generation, b.generation);
  }

  // Declaration order matters: the store takes its path from `dir_` and the conservative clock
  // wraps `clock_`. `service_` comes last and is destroyed first, so this reference to the service
  // goes before the clocks it reads.
  ScratchDir dir_;
  FakeClock clock_;
  ConservativeClock conservative_;
  std::shared_ptr<JSONStore<PolicyRecord>> store_;
  BuildConfig build_;
  int persistCalls_ = 0;
  std::optional<Error> persistError_;
  std::shared_ptr<PolicyService> service_;
};

TEST_F(PolicyServiceTest, StartsEmpty) {
  EXPECT_FALSE(service_->Active().has_value());
  EXPECT_FALSE(service_->Watermark().has_value());
  EXPECT_FALSE(service_->Envelope().has_value());
  EXPECT_EQ(service_->Generation(), 0u);
}

TEST_F(PolicyServiceTest, AcceptStoresBeforeItPublishes) {
  // The surrounding white space belongs to the envelope text and not to the signed payload, so it
  // must survive in memory and on disk while the hash stays that of the plain payload.
  const std::string text = "  " + envelope(5) + "\n";  // kept exactly as received
  // Guards against a silent pass: if the callback never ran, its expectation would never have been
  // checked.
  bool checkedDuringStore = false;
  auto service = NewPolicyService(
      build_,
      [&](const PolicyRecord& record) -> Status {
        // Nothing is visible yet, and readers are not held up by the store.
        EXPECT_FALSE(service_->Active().has_value());
        checkedDuringStore = true;
        return persistInto(store_)(record);
      },
      conservative_.AsClock());
  // The callback looks at `service_`, so the service under test has to take that place before
  // `Accept`. Otherwise the callback would query the fixture's own empty service and prove
  // nothing.
  service_ = service;

  auto changed = service->Accept(text);
  ASSERT_TRUE(changed.ok()) << changed.error().describe();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(checkedDuringStore);
  EXPECT_EQ(service->Generation(), 1u);
  EXPECT_EQ(encoded(service->Active()), encoded(policy(5)));
  EXPECT_EQ(service->Envelope(), text);
  ASSERT_TRUE(service->Watermark().has_value());
  EXPECT_EQ(service->Watermark()->version, 5);
  EXPECT_EQ(service->Watermark()->hash, sha256Hex(policyPayload(policy(5))).value());

  auto stored = store_->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->envelope, text);
  EXPECT_TRUE(protocol::sameWatermark((*stored)->watermark, *service->Watermark()));
  // The stored policy file is readable and writable by its owner only.
  EXPECT_EQ(modeOf(store_->path()), 0600u);
}

TEST_F(PolicyServiceTest, TheSameDocumentAgainChangesNothing) {
  ASSERT_TRUE(service_->Accept(envelope(5)).ok());
  // Taken after the first accept, so the comparison at the end also shows that the envelope signed
  // by key 1 was not replaced by the one signed by key 2.
  const Trusted before = trusted(*service_);

  auto again = service_->Accept(envelope(5));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  // Re-signed by the other key: still the same document; the first envelope text is kept.
  auto resigned = service_->Accept(signPolicy(key2(), policy(5), "key-2"));
  ASSERT_TRUE(resigned.ok());
  EXPECT_FALSE(*resigned);

  expectSame(before, trusted(*service_));
  EXPECT_EQ(persistCalls_, 1) << "policy.json is not rewritten";
}

TEST_F(PolicyServiceTest, RefusedDocumentsLeaveTheTrustedStateAlone) {
  ASSERT_TRUE(service_->Accept(envelope(5)).ok());
  const Trusted before = trusted(*service_);

  // Version 9 is above the held 5, so the anti-rollback rule would let it pass and the planted
  // fault has to cause the refusal. The same holds for the other version 9 documents below.
  Policy expired = policy(9);
  expired.expiresAt = rfc3339(kNow - 1);
  expired.routing.resource.reset();
  Policy foreign = policy(9);
  foreign.productId = "other-network";
  std::string forged = envelope(9);
  // The searched text is 13 characters long, so this lands on the first character of the signature
  // and flips its lowest bit, leaving the payload untouched.
  forged[forged.find("\"signature\":\"") + 13] ^= 1;

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"lower version", envelope(4)},
      {"same version, other bytes",
       protocol::testing::signEnvelope(key1(), "key-1", protocol::kPolicyLabel,
                                       " " + policyPayload(policy(5)))},
      {"expired", signPolicy(key1(), expired)},
      {"another product", signPolicy(key1(), foreign)},
      {"forged signature", forged},
      {"unknown key id", signPolicy(key1(), policy(9), "key-3")},
      {"not an envelope", "<html>maintenance</html>"},
      {"empty body", ""},
  };
  // All cases run against one service, so a refusal that altered something would show up at once
  // in its own comparison with the first snapshot.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = service_->Accept(c.text);
    EXPECT_EQ(failureCode(r), ErrorCode::POLICY_INVALID);
    expectSame(before, trusted(*service_));
  }
  // The single call is the accept of version 5; refused documents never get as far as the store.
  EXPECT_EQ(persistCalls_, 1);
}

// Fails the store in two ways, by an injected error and by an impossible path, and then repairs
// it. The watermark must stay at 5 throughout, or the retry of version 6 would come back as
// unchanged and never reach the disk.
TEST_F(PolicyServiceTest, AFailedStoreKeepsTheOldPolicyAndTheSameDocumentIsOfferedAgain) {
  ASSERT_TRUE(service_->Accept(envelope(5)).ok());
  const Trusted before = trusted(*service_);

  // The store's error comes back as it is.
  persistError_ = Error(ErrorCode::STORAGE_LOCKED);
  EXPECT_EQ(failureCode(service_->Accept(envelope(6))), ErrorCode::STORAGE_LOCKED);
  expectSame(before, trusted(*service_));

  // A real store failure: the data directory has become a file.
  persistError_.reset();
  const std::string blocked = dir_.file("blocked");
  { std::ofstream(blocked) << "x"; }
  // The parent of this path is a regular file, so the store cannot create its file there. The
  // running service picks up the new store because its callback reads the member on each call.
  store_ = std::make_shared<JSONStore<PolicyRecord>>(blocked + "/" + kPolicyFileName,
                                                     kPolicyRecordMaxBytes);
  EXPECT_EQ(failureCode(service_->Accept(envelope(6))), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(service_->Watermark()->version, 5);
  EXPECT_EQ(service_->Generation(), 1u);

  store_ =
      std::make_shared<JSONStore<PolicyRecord>>(dir_.file(kPolicyFileName), kPolicyRecordMaxBytes);
  auto retried = service_->Accept(envelope(6));
  ASSERT_TRUE(retried.ok());
  EXPECT_TRUE(*retried);
  // Two accepts succeeded, versions 5 and 6; the two failed attempts in between did not count.
  EXPECT_EQ(service_->Generation(), 2u);
}

TEST_F(PolicyServiceTest, WithoutAStoreNothingIsAccepted) {
  // A null callback becomes an empty `std::function`, which would throw if called. `Accept` tests
  // for it after verifying the document and before publishing, so a valid policy ends in
  // STORAGE_FAILED.
  auto service = NewPolicyService(build_, nullptr, conservative_.AsClock());
  EXPECT_EQ(failureCode(service->Accept(envelope(5))), ErrorCode::STORAGE_FAILED);
  EXPECT_FALSE(service->Watermark().has_value());
  EXPECT_EQ(service->Generation(), 0u);
}

TEST_F(PolicyServiceTest, TimeWindowOnTheClock) {
  Policy early = policy(5);
  early.issuedAt = early.notBefore = rfc3339(kNow + 1);
  const std::string text = signPolicy(key1(), early);
  EXPECT_EQ(failureCode(service_->Accept(text)), ErrorCode::POLICY_INVALID);
  // Moves the clock exactly onto `notBefore`, which is already inside the window, so the text
  // refused a moment ago is now accepted.
  clock_.advance(milliseconds(1));
  ASSERT_TRUE(service_->Accept(text).ok());
  EXPECT_TRUE(service_->Active().has_value());

  // Once expired the policy is no longer in force but stays held, and stays the baseline.
  const std::int64_t expires = *protocol::signedTime(early.expiresAt);
  // Advances to the last millisecond of validity. One more millisecond makes now equal to
  // `expiresAt`, which is outside.
  clock_.advance(milliseconds(expires - 1 - clock_.wallMs()));
  EXPECT_TRUE(service_->Active().has_value());
  clock_.advance(milliseconds(1));
  EXPECT_FALSE(service_->Active().has_value());
  EXPECT_EQ(service_->Watermark()->version, 5);
  EXPECT_EQ(service_->Envelope(), text);

  // A wall clock set back does not bring it back: the conservative clock never runs backwards.
  clock_.setWallMs(kNow);
  EXPECT_FALSE(service_->Active().has_value());
}

TEST_F(PolicyServiceTest, ActiveHandsOutACopy) {
  ASSERT_TRUE(service_->Accept(envelope(5)).ok());
  auto copy = service_->Active();
  ASSERT_TRUE(copy.has_value());
  // Changes a vector, a nested vector and an optional, so a copy that shared its parts with the
  // held policy would be noticed.
  copy->nodeOperations.clear();
  copy->endpoints.orderedIds.push_back("spare");
  copy->routing.resource.reset();
  EXPECT_EQ(encoded(service_->Active()), encoded(policy(5)));
}

TEST_F(PolicyServiceTest, RestoresAStoredPolicyThatHasSinceExpired) {
  // Accepted a week ago; stored; the client starts again today.
  const std::int64_t weekAgo = kNow - 8 * kDayMs;
  Policy old = testPolicy(build_, 5, weekAgo);
  const std::string text = signPolicy(key1(), old);
  // The mark is computed at the time the policy was valid; verifying at `kNow` would be refused
  // for expiry.
  auto verified = VerifyPolicy(text, std::nullopt, weekAgo, build_);
  ASSERT_TRUE(verified.ok());
  const PolicyRecord record{text, verified->watermark};

  // Succeeds because `Restore` judges the document at its own `notBefore` rather than by the
  // clock. `Active` still goes by the clock and returns nothing.
  ASSERT_TRUE(service_->Restore(record).ok());
  EXPECT_FALSE(service_->Active().has_value());
  EXPECT_TRUE(protocol::sameWatermark(*service_->Watermark(), record.watermark));
  EXPECT_EQ(service_->Envelope(), text);
  EXPECT_EQ(service_->Generation(), 0u);
  EXPECT_FALSE(fileExists(store_->path())) << "a restore stores nothing";

  EXPECT_EQ(failureCode(service_->Accept(envelope(4))), ErrorCode::POLICY_INVALID);
  // This version 5 is built around `kNow`, so its times, and with them its hash, differ from the
  // restored document's.
  EXPECT_EQ(failureCode(service_->Accept(envelope(5))), ErrorCode::POLICY_INVALID)
      << "same version, other document";
  auto newer = service_->Accept(envelope(6));
  ASSERT_TRUE(newer.ok());
  EXPECT_TRUE(*newer);
  EXPECT_EQ(service_->Generation(), 1u);
}

TEST_F(PolicyServiceTest, RestoreRefusesARecordThatIsNotItsDocumentsOwn) {
  const std::string text = envelope(5);
  const Watermark mark = VerifyPolicy(text, std::nullopt, kNow, build_)->watermark;
  std::string otherHash = mark.hash;
  // Replaces the first digit by one that is sure to differ and is still a hexadecimal digit, so
  // the hash keeps its form and only its value is wrong.
  otherHash[0] = otherHash[0] == 'a' ? 'b' : 'a';

  struct Case {
    const char* name;
    PolicyRecord record;
  };
  const std::vector<Case> cases = {
      {"altered hash", {text, {5, otherHash}}},
      {"hash in upper case",
       {text,
        {5,
         [&] {
           std::string h = mark.hash;
           // Only the letter case changes, and that is enough for the stored mark not to match the
           // document's own.
           for (char& c : h) c = static_cast<char>(std::toupper(c));
           return h;
         }()}}},
      {"altered version", {text, {4, mark.hash}}},
      {"envelope of another build's key", {signPolicy(key1(), policy(5), "key-3"), mark}},
      {"policy of another product",
       {[&] {
          // The signature is good, but the record is refused all the same: `Restore` runs the full
          // verification, including the checks against the build.
          Policy p = policy(5);
          p.productId = "other-network";
          return signPolicy(key1(), p);
        }(),
        mark}},
      {"no envelope", {"", mark}},
  };
  // The service is shared by all cases and must stay empty; one wrongly restored record would make
  // each later `Restore` fail for another reason, that a policy is already held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureCode(service_->Restore(c.record)), ErrorCode::POLICY_INVALID);
    EXPECT_FALSE(service_->Watermark().has_value());
    EXPECT_FALSE(service_->Envelope().has_value());
    EXPECT_FALSE(service_->Active().has_value());
  }
  // An empty service takes any valid policy, whatever its version.
  EXPECT_TRUE(service_->Accept(envelope(1)).ok());
}

TEST_F(PolicyServiceTest, RestoreAfterRestartFromTheStore) {
  ASSERT_TRUE(service_->Accept(envelope(7)).ok());

  // Starts without a policy even though the file holds version 7: the constructor reads nothing,
  // and the caller has to load the record and pass it to `Restore`.
  auto restarted = makeService();
  auto stored = store_->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  ASSERT_TRUE(restarted->Restore(**stored).ok());
  EXPECT_EQ(encoded(restarted->Active()), encoded(service_->Active()));
  EXPECT_EQ(restarted->Envelope(), service_->Envelope());
  // The generation counts accepts within one run and is not part of the record, so it starts again
  // at zero.
  EXPECT_EQ(restarted->Generation(), 0u);
}

TEST_F(PolicyServiceTest, RestoreIsRefusedOnceAPolicyIsHeld) {
  // A valid stored record of an older version, as a late or repeated start-up would offer it.
  const std::string older = envelope(5);
  // The record is valid in itself, so an empty service would take it. What refuses it below is the
  // policy already held.
  const PolicyRecord olderRecord{older, VerifyPolicy(older, std::nullopt, kNow, build_)->watermark};

  ASSERT_TRUE(service_->Accept(envelope(7)).ok());
  const Trusted accepted = trusted(*service_);
  EXPECT_EQ(failureCode(service_->Restore(olderRecord)), ErrorCode::POLICY_INVALID);
  expectSame(accepted, trusted(*service_));
  EXPECT_EQ(service_->Watermark()->version, 7);
  EXPECT_EQ(service_->Generation(), 1u);
  // The baseline did not move back: the older document is still refused.
  EXPECT_EQ(failureCode(service_->Accept(older)), ErrorCode::POLICY_INVALID);

  // A restored policy is held as well: a second restore does not replace it.
  auto restarted = makeService();
  // Loads what the accept of version 7 wrote, then offers the older record to a service whose
  // policy came from a restore instead of an accept.
  ASSERT_TRUE(restarted->Restore(**store_->Load()).ok());
  EXPECT_EQ(failureCode(restarted->Restore(olderRecord)), ErrorCode::POLICY_INVALID);
  EXPECT_EQ(restarted->Watermark()->version, 7);
  EXPECT_EQ(restarted->Envelope(), service_->Envelope());
}

TEST_F(PolicyServiceTest, FetchTriesEachFeedInOrder) {
  using testing::FakeTransport;
  const std::vector<std::string> urls = {"https://a.kestrove.net/policy",
                                         "https://b.kestrove.net/policy",
                                         "https://c.kestrove.net/policy"};
  CancelSource source(Context::background());

  FakeTransport transport;
  // A 500 answer fails `RequireSuccess` before the body reaches `Accept`, and the loop moves on to
  // the second URL.
  transport.push(FakeTransport::response(500, "busy"));
  transport.push(FakeTransport::response(200, envelope(5)));
  auto fetched = FetchPolicy(source.context(), transport, urls, *service_, clock_);
  ASSERT_TRUE(fetched.ok()) << fetched.error().describe();
  EXPECT_TRUE(fetched->changed);
  EXPECT_EQ(fetched->body, envelope(5));
  const auto requests = transport.requests();
  // Two requests for three URLs: the first success ends the loop, and the third feed is not asked.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].URL, urls[1]);
  EXPECT_EQ(requests[1].Method, "");
  EXPECT_TRUE(requests[1].Headers.empty());
  EXPECT_EQ(requests[1].MaxBytes, kPolicyFeedMaxBytes);

  // The same document again: success, nothing new.
  FakeTransport again;
  again.push(FakeTransport::response(200, envelope(5)));
  fetched = FetchPolicy(source.context(), again, urls, *service_, clock_);
  ASSERT_TRUE(fetched.ok());
  EXPECT_FALSE(fetched->changed);
  // An unchanged document is a success as well, so the remaining feeds are left alone.
  EXPECT_EQ(again.requestCount(), 1u);

  // A refused document counts as a failed feed; the last failure is the answer.
  FakeTransport failing;
  // Three different failures in a row: a rollback refused by the service, a transport error and a
  // 429. The answer is RATE_LIMITED because each failure replaces the one before it.
  failing.push(FakeTransport::response(200, envelope(4)));
  failing.push(Error(ErrorCode::CONTROL_UNAVAILABLE));
  failing.push(FakeTransport::response(429));
  fetched = FetchPolicy(source.context(), failing, urls, *service_, clock_);
  EXPECT_EQ(failureCode(fetched), ErrorCode::RATE_LIMITED);
  EXPECT_EQ(failing.requestCount(), 3u);
  EXPECT_EQ(service_->Watermark()->version, 5);

  // With no URLs the loop body never runs, and the error set before it is returned.
  EXPECT_EQ(failureCode(FetchPolicy(source.context(), failing, {}, *service_, clock_)),
            ErrorCode::CONTROL_UNAVAILABLE);
}

TEST_F(PolicyServiceTest, FetchStopsWhenItsContextEnds) {
  using testing::FakeTransport;
  CancelSource source(Context::background());
  FakeTransport transport;
  transport.push(Error(ErrorCode::CONTROL_UNAVAILABLE));
  // This answer would be accepted if a second request were made, so the empty watermark at the end
  // shows that the loop really stopped.
  transport.push(FakeTransport::response(200, envelope(5)));
  transport.onRequest = [&](const Context&, const HTTPRequest&) {
    // Cancels while the first request is under way. `FetchPolicy` looks at the context only after
    // a failed attempt, so it keeps that attempt's error and does not try the second URL.
    source.cancel();
    return std::optional<FakeTransport::Answer>();
  };
  auto fetched = FetchPolicy(source.context(), transport,
                             {"https://a.kestrove.net/policy", "https://b.kestrove.net/policy"},
                             *service_, clock_);
  EXPECT_EQ(failureCode(fetched), ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_EQ(transport.requestCount(), 1u);
  EXPECT_FALSE(service_->Watermark().has_value());
}

}  // namespace
}  // namespace kestrove::desktop
