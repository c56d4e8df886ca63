/*
 * Runs the coordinator through restore, apply and expiry on one thread, against a fake transport,
 * a settable clock and a store on disk. A typical test publishes a resource, registers its body
 * with the transport, wraps its descriptor in a signed policy and applies that. It then compares
 * the status, rules, fingerprint and ledger with what was requested and cached. The fixture's
 * `make` builds a coordinator from the fixture's present members, so a changed build or transport
 * has to be in place before it is called. A second coordinator on the same store stands for a
 * restarted client.
 */
#include "client/desktop/core/policy/resource_coordinator.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/policy/testing/resource_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::kDayMs;
using testing::kNow;
using testing::publishResource;
using testing::smallRules;

class ResourceCoordinatorTest : public testing::ResourceFixture {};

// A missing file is a normal first start: `Restore` succeeds and the status is the baseline's, not
// the failed one.
TEST_F(ResourceCoordinatorTest, NoCacheMeansTheBaseline) {
  auto rules = make();
  EXPECT_TRUE(rules->Restore().ok());
  EXPECT_EQ(rules->Status(), kRulesStatusBaseline);
  EXPECT_EQ(rules->Rules(), baseline);
  // With no resource in force the fingerprint is the SHA-256 of the baseline's JSON encoding, so
  // it changes when the embedded rules do.
  EXPECT_EQ(rules->Fingerprint(), sha256Hex(EncodeJSON(baseline).value()).value());
}

TEST_F(ResourceCoordinatorTest, AppliesAVerifiedResourceAndKeepsItAcrossRestarts) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, resource.body);
  const std::string envelope = policyEnvelope(5, resource.descriptor);
  auto rules = make();
  int changes = 0;
  rules->OnChange([&] { ++changes; });

  ASSERT_TRUE(rules->Apply(Context::background(), envelope).ok());
  EXPECT_EQ(changes, 2);  // pending, then done
  EXPECT_EQ(rules->Status(), "规则已验证 v3");
  EXPECT_EQ(rules->Rules(), smallRules("v3"));
  EXPECT_EQ(rules->Fingerprint(), resource.descriptor.sha256);
  ASSERT_EQ(transport->requestCount(), 1u);
  // The descriptor's length is passed on as the response limit, so an oversized body can be
  // refused by the transport before the coordinator checks it.
  EXPECT_EQ(transport->requests()[0].MaxBytes, resource.descriptor.bytes);

  auto cache = store->Load();
  ASSERT_TRUE(cache.ok() && cache->has_value());
  EXPECT_EQ((*cache)->policyEnvelope, envelope);
  EXPECT_EQ((*cache)->body, resource.body);
  EXPECT_EQ((*cache)->identities,
            (std::vector<ResourceIdentity>{ResourceIdentity{"rules", resource.descriptor.sha256, 3}}));

  // A restarted client takes the cached resource without fetching.
  auto restarted = make();
  ASSERT_TRUE(restarted->Restore().ok());
  EXPECT_EQ(restarted->Status(), "规则已验证 v3");
  EXPECT_EQ(restarted->Rules(), smallRules("v3"));
  EXPECT_EQ(restarted->Identities(), (*cache)->identities);
  // Still the one request from the first coordinator, so the restored rules came from the file.
  EXPECT_EQ(transport->requestCount(), 1u);
}

// Covers two ways to meet the same descriptor: the very same envelope again, and a newer policy,
// version 6, that names the resource unchanged. Neither fetches anything.
TEST_F(ResourceCoordinatorTest, SameDescriptorIsNotFetchedAgain) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, resource.body);
  const std::string first = policyEnvelope(5, resource.descriptor);
  auto rules = make();
  ASSERT_TRUE(rules->Apply(Context::background(), first).ok());
  ASSERT_TRUE(rules->Apply(Context::background(), first).ok());
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(6, resource.descriptor)).ok());
  EXPECT_EQ(transport->requestCount(), 1u);
  EXPECT_EQ(rules->Status(), "规则已验证 v3");
  // The cached envelope stays that of policy 5 although policy 6 was applied since. The file is
  // written when the resource changes, not for each policy.
  EXPECT_EQ((*store->Load())->policyEnvelope, first);  // not rewritten
}

TEST_F(ResourceCoordinatorTest, PolicyWithoutResourceReturnsToTheBaseline) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, resource.body);
  auto rules = make();
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor)).ok());
  // Policy 6 names no resource. That is an instruction to go back to the baseline, so it counts as
  // a success and is cached like any other change.
  const std::string none = policyEnvelope(6, std::nullopt);
  ASSERT_TRUE(rules->Apply(Context::background(), none).ok());
  EXPECT_EQ(rules->Status(), kRulesStatusBaseline);
  EXPECT_EQ(rules->Rules(), baseline);
  auto cache = store->Load();
  ASSERT_TRUE(cache.ok() && cache->has_value());
  EXPECT_EQ((*cache)->policyEnvelope, none);
  EXPECT_EQ((*cache)->body, std::nullopt);
  EXPECT_EQ((*cache)->identities.size(), 1u);  // the ledger remembers
  // Looks at the raw file because the key itself matters: decoding refuses a cache whose "body" is
  // missing, so the absent resource has to be written as an explicit null.
  auto bytes = readBounded(storePath(), kResourceCacheMaxBytes);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find("\"body\":null"), std::string::npos);
}

// With id "rules" at version 3 accepted, each offer breaks one rule and keeps the others. Version
// 2 is below the highest accepted. "other" is a new id but reuses version 3 with different
// content. Version 4 is high enough but gives the known id "rules" a new digest. The last has a
// new id and a higher version, and fails only on its 161 code points.
TEST_F(ResourceCoordinatorTest, RefusesRollbacksAndKeepsTheRulesInForce) {
  const auto accepted = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, accepted.body);
  auto rules = make();
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(5, accepted.descriptor)).ok());

  struct Case {
    const char* name;
    testing::PublishedResource offered;
  };
  const Case cases[] = {
      {"a lower version", publishResource(smallRules("v2"), "older", 2, kNow, "/older.json")},
      {"the same version with other content",
       publishResource(smallRules("other"), "other", 3, kNow, "/other.json")},
      {"a known id with other content",
       publishResource(smallRules("v4"), "rules", 4, kNow, "/v4.json")},
      {"an id longer than the ledger keeps",
       publishResource(smallRules("v5"), std::string(161, 'x'), 5, kNow, "/long.json")},
  };
  std::int64_t policyVersion = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->on(c.offered.descriptor.url.substr(26), 200, c.offered.body);
    const std::size_t before = transport->requestCount();
    EXPECT_EQ(failureCode(rules->Apply(Context::background(),
                                       policyEnvelope(policyVersion++, c.offered.descriptor))),
              ErrorCode::POLICY_INVALID);
    EXPECT_EQ(transport->requestCount(), before);  // refused before anything is fetched
    EXPECT_EQ(rules->Status(), kRulesStatusFailed);
    EXPECT_EQ(rules->Fingerprint(), accepted.descriptor.sha256);
    // Refused offers are not recorded, so each case starts from the same ledger, with version 3 as
    // its highest.
    EXPECT_EQ(rules->Identities().size(), 1u);
  }

  // An id of 160 code points (of several bytes each) is kept; a higher version passes.
  std::string id;
  // Each character takes three bytes, so the id is 480 bytes long but 160 code points. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 160; ++i) id += "\xe8\xa7\x84";  // 规
  const auto next = publishResource(smallRules("v7"), id, 7, kNow, "/v7.json");
  transport->on("/v7.json", 200, next.body);
  // Version 7 is above 3 and the id is new, so this passes even after four refusals: a failed
  // apply does not block later ones.
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(20, next.descriptor)).ok());
  EXPECT_EQ(rules->Status(), "规则已验证 v7");
  EXPECT_EQ(rules->Identities().size(), 2u);
  // New entries go to the end of the ledger, and the one for "rules" stays in front.
  EXPECT_EQ(rules->Identities().back().id, id);
}

TEST_F(ResourceCoordinatorTest, TriesTheMirrorsInOrder) {
  // The origin is added before `make`, because the coordinator keeps its own copy of the build.
  build.trustedResourceOrigins.push_back("https://mirror.kestrove.net/");
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  // Both origins use the same path, so the two answers are told apart by order: the first request
  // gets the 503 and the second the body.
  transport->on("/rules.json", 503, "busy");
  transport->on("/rules.json", 200, resource.body);
  auto rules = make();
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor)).ok());
  const auto requests = transport->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].URL, "https://rules.kestrove.net/rules.json");
  // The second address keeps the descriptor's path and changes only the origin.
  EXPECT_EQ(requests[1].URL, "https://mirror.kestrove.net/rules.json");
  EXPECT_EQ(requests[1].Method, "GET");
}

// Each case gets past the checks before the one it aims at, which shows in the code returned: the
// transport's limit, then the exact length, then the digest, then the decoding as a rule set.
TEST_F(ResourceCoordinatorTest, RefusesBodiesThatDoNotMatchTheirDescriptor) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  std::string otherHash = resource.body;
  // Turns the first "v3" into "w3". The length stays the same, so only the digest can give the
  // change away.
  otherHash[otherHash.find("v3")] = 'w';
  auto notRules = resource;
  // Blanks of the same length, paired below with their own digest, so both length and digest match
  // and only the strict decoding refuses them, with INVALID_INPUT instead of POLICY_INVALID.
  notRules.body = std::string(resource.body.size(), ' ');
  struct Case {
    const char* name;
    std::string served;
    Resource descriptor;
    ErrorCode code;
  };
  Resource forNotRules = resource.descriptor;
  forNotRules.sha256 = sha256Hex(notRules.body).value();
  const Case cases[] = {
      {"one byte longer (the transport refuses it)", resource.body + " ", resource.descriptor,
       ErrorCode::CONTROL_UNAVAILABLE},
      {"one byte shorter", resource.body.substr(1), resource.descriptor,
       ErrorCode::POLICY_INVALID},
      {"another hash", otherHash, resource.descriptor, ErrorCode::POLICY_INVALID},
      {"not a rule set", notRules.body, forNotRules, ErrorCode::INVALID_INPUT},
  };
  std::int64_t version = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so no answer registered for an earlier one can be served. It
    // must be assigned before `make`, which hands it to the coordinator.
    auto fresh = std::make_shared<testing::FakeTransport>();
    transport = fresh;
    fresh->on("/rules.json", 200, c.served);
    auto rules = make();
    EXPECT_EQ(failureCode(rules->Apply(Context::background(),
                                       policyEnvelope(version++, c.descriptor))),
              c.code);
    EXPECT_EQ(rules->Status(), kRulesStatusFailed);
    EXPECT_EQ(rules->Rules(), baseline);
    EXPECT_TRUE(rules->Identities().empty());
  }
  EXPECT_FALSE(store->Load()->has_value());  // nothing was ever cached
}

// Nothing is applied or restored between the clock steps. The readers compare the expiry with the
// clock on each call, so the rules change back on their own.
TEST_F(ResourceCoordinatorTest, AnExpiredResourceFallsBackToTheBaseline) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, resource.body);
  auto rules = make();
  ASSERT_TRUE(rules->Apply(Context::background(), policyEnvelope(5, resource.descriptor)).ok());
  // The resource expires one day after kNow. One millisecond before that it is still in force.
  clock.advance(std::chrono::milliseconds(kDayMs - 1));
  EXPECT_EQ(rules->Fingerprint(), resource.descriptor.sha256);
  clock.advance(std::chrono::milliseconds(1));  // at expiresAt: no longer in force
  EXPECT_EQ(rules->Fingerprint(), sha256Hex(EncodeJSON(baseline).value()).value());
  EXPECT_EQ(rules->Status(), kRulesStatusBaseline);
  EXPECT_EQ(rules->Rules(), baseline);

  // Restored after expiry: the baseline, but the ledger keeps the entry.
  auto restarted = make();
  // An expired cache is not an error: `Restore` succeeds and shows the baseline status. Keeping
  // the ledger means that expiry does not open the way to an older version.
  ASSERT_TRUE(restarted->Restore().ok());
  EXPECT_EQ(restarted->Status(), kRulesStatusBaseline);
  EXPECT_EQ(restarted->Identities().size(), 1u);
}

TEST_F(ResourceCoordinatorTest, UnusableCachesFailTheRestore) {
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  const std::string envelope = policyEnvelope(5, resource.descriptor);
  struct Case {
    const char* name;
    ResourceCache cache;
    ErrorCode code;
  };
  // This entry agrees with the descriptor, so the duplicate case below is refused for the
  // repetition alone, even though the two entries are equal.
  const ResourceIdentity entry{"rules", resource.descriptor.sha256, 3};
  const Case cases[] = {
      {"foreign envelope", {"{\"keyId\":\"key-1\",\"payload\":\"e30\",\"signature\":\"x\"}",
                            resource.body, {}},
       ErrorCode::POLICY_INVALID},
      {"body that does not match", {envelope, resource.body + " ", {}}, ErrorCode::POLICY_INVALID},
      {"duplicate ledger ids", {envelope, resource.body, {entry, entry}},
       ErrorCode::POLICY_INVALID},
      {"ledger entry with other content",
       {envelope, resource.body, {ResourceIdentity{"rules", std::string(64, 'f'), 3}}}, ErrorCode::POLICY_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The save must succeed for each of these caches, so the refusal comes from `Restore` and not
    // from the store.
    ASSERT_TRUE(store->Save(c.cache, Guard()).ok());
    auto rules = make();
    EXPECT_EQ(failureCode(rules->Restore()), c.code);
    EXPECT_EQ(rules->Status(), kRulesStatusFailed);
    EXPECT_EQ(rules->Rules(), baseline);
    // Nothing is taken over in part: the ledger stays empty even where the envelope itself
    // verifies.
    EXPECT_TRUE(rules->Identities().empty());
  }

  // Written past the store, since the store could not produce a file that is not JSON. The failure
  // now comes from loading, hence STORAGE_FAILED and not POLICY_INVALID.
  ASSERT_TRUE(AtomicWrite(storePath(), "{not json", Guard()).ok());
  auto rules = make();
  EXPECT_EQ(failureCode(rules->Restore()), ErrorCode::STORAGE_FAILED);
  EXPECT_EQ(rules->Status(), kRulesStatusFailed);

  // The next successful apply replaces the file and clears the failure.
  transport->on("/rules.json", 200, resource.body);
  // Uses the coordinator whose restore has just failed, so a damaged cache costs one download and
  // not the ability to update.
  ASSERT_TRUE(rules->Apply(Context::background(), envelope).ok());
  EXPECT_EQ(rules->Status(), "规则已验证 v3");
}

// The download and the checks succeed and only the save fails. Because the cache is written before
// the rules are put in force, the baseline and the empty ledger must be untouched; otherwise the
// client would run rules that a restart could not bring back.
TEST_F(ResourceCoordinatorTest, AFailedSaveChangesNothing) {
  class FailingStore final : public ResourceStore {
   public:
    // Answers like a store whose file does not exist yet.
    Result<std::optional<ResourceCache>> Load() override { return std::optional<ResourceCache>(); }
    kestrove::Status Save(const ResourceCache&, const Guard&) override {
      return NewAppError(ErrorCode::STORAGE_FAILED);
    }
  };
  const auto resource = publishResource(smallRules("v3"), "rules", 3, kNow);
  transport->on("/rules.json", 200, resource.body);
  auto rules = NewResourceCoordinator(baseline, std::make_shared<FailingStore>(), transport, clock,
                                      build);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(failureCode((*rules)->Apply(Context::background(),
                                        policyEnvelope(5, resource.descriptor))),
            ErrorCode::STORAGE_FAILED);
  EXPECT_EQ((*rules)->Rules(), baseline);
  EXPECT_TRUE((*rules)->Identities().empty());
  EXPECT_EQ((*rules)->Status(), kRulesStatusFailed);
}

TEST_F(ResourceCoordinatorTest, RefusesAnInvalidPolicyOrBaseline) {
  auto rules = make();
  // An envelope without its fields is refused as an invalid policy, and the user sees the failed
  // status although no resource was ever named.
  EXPECT_EQ(failureCode(rules->Apply(Context::background(), "{}")), ErrorCode::POLICY_INVALID);
  EXPECT_EQ(rules->Status(), kRulesStatusFailed);

  protocol::Rules broken = baseline;
  broken.schemaVersion = 1;
  // The baseline is validated by the factory, so a bad one gives an error in place of a
  // coordinator.
  EXPECT_EQ(failureCode(NewResourceCoordinator(broken, store, transport, clock, build)),
            ErrorCode::INVALID_INPUT);
}

// Tests the records by themselves, without a coordinator. The pairs sit on both sides of a limit:
// 160 and 161 code points, and versions 2^53 - 1 and 2^53, the first being the largest of the
// integers that a JSON reader using doubles can tell apart from its neighbours.
TEST(ResourceRecordsTest, IdentityAndCacheLimits) {
  const std::string digest(64, 'a');
  std::string id160;
  for (int i = 0; i < 160; ++i) id160 += "\xe8\xa7\x84";
  struct Case {
    const char* name;
    ResourceIdentity identity;
    bool valid;
  };
  const Case cases[] = {
      {"plain", {"rules", digest, 1}, true},
      {"160 code points", {id160, digest, 9007199254740991}, true},
      {"161 code points", {id160 + "x", digest, 1}, false},
      {"empty id", {"", digest, 1}, false},
      {"upper-case digest", {"rules", std::string(64, 'A'), 1}, false},
      {"version 0", {"rules", digest, 0}, false},
      {"version 2^53", {"rules", digest, 9007199254740992}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.identity.Validate().ok(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(failureCode(c.identity.Validate()), ErrorCode::INVALID_INPUT);
    }
  }

  ResourceCache cache;
  cache.identities.assign(4097, {"rules", digest, 1});
  EXPECT_EQ(failureCode(cache.Validate()), ErrorCode::INVALID_INPUT);
  // An absent ledger reads as empty; the body may be null but not missing.
  ResourceCache decoded;
  ASSERT_TRUE(DecodeStrict(R"({"policyEnvelope":"e","body":null})", decoded, 1024).ok());
  EXPECT_TRUE(decoded.identities.empty());
  // Only "identities" has a default. "body" is nullable, which allows the value null but still
  // requires the key, so a cut-down file is not mistaken for one without a resource.
  EXPECT_EQ(failureCode(DecodeStrict(R"({"policyEnvelope":"e"})", decoded, 1024)),
            ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove::desktop
