#include "client/desktop/core/policy/policy_service.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_set>

#include "client/desktop/core/common/url.h"

namespace kestrove::desktop {
namespace {

using protocol::checkWatermark;
using protocol::kPolicyLabel;
using protocol::sameWatermark;
using protocol::signedTime;
using protocol::VerifyEnvelope;

Error refused() {
  return Error(ErrorCode::POLICY_INVALID);
}

// The ordered ids must be the build's ids, each once; the disabled ids build ids, each once,
// leaving at least one endpoint enabled.
bool endpointsMatchBuild(const PolicyEndpoints& endpoints, const BuildConfig& build) {
  std::set<std::string_view> ids;
  for (const auto& e : build.apiEndpoints) ids.insert(e.id);

  if (endpoints.orderedIds.size() != ids.size()) return false;
  std::set<std::string_view> seen;
  for (const auto& id : endpoints.orderedIds) {
    if (!ids.contains(id) || !seen.insert(id).second) return false;
  }
  std::set<std::string_view> disabled;
  for (const auto& id : endpoints.temporarilyDisabledIds) {
    if (!ids.contains(id) || !disabled.insert(id).second) return false;
  }
  return disabled.size() < ids.size();
}

bool trusted(const std::string& url, const std::vector<std::string>& origins) {
  return TrustedURL(url, origins).ok();
}

// Every check of a verified policy payload against this build and `nowMs`, the anti-rollback
// rule aside. False on the first that fails.
bool crossChecked(const Policy& policy, std::int64_t nowMs, const BuildConfig& build) {
  if (policy.productId != build.productId || policy.environment != build.environment ||
      policy.channel != build.channel) {
    return false;
  }

  auto issued = signedTime(policy.issuedAt);
  auto notBefore = signedTime(policy.notBefore);
  auto expires = signedTime(policy.expiresAt);
  if (!issued.ok() || !notBefore.ok() || !expires.ok()) return false;
  // Signed times lie within years 0 to 9999, so subtracting the tolerance cannot overflow.
  if (*issued - protocol::kIssuedAheadToleranceMs > nowMs) return false;
  if (*notBefore > nowMs || nowMs >= *expires || *issued > *notBefore) return false;

  if (!endpointsMatchBuild(policy.endpoints, build)) return false;

  for (const std::string* link : {&policy.links.website, &policy.links.renew, &policy.links.help}) {
    if (!trusted(*link, build.trustedWebOrigins)) return false;
  }

  if (const auto& resource = policy.routing.resource) {
    auto resourceExpires = signedTime(resource->expiresAt);
    if (!resourceExpires.ok()) return false;
    // A rule resource never outlives the policy that names it.
    if (nowMs >= *resourceExpires || *resourceExpires > *expires) return false;
    if (!trusted(resource->url, build.trustedResourceOrigins)) return false;
  }

  if (const auto& maintenance = policy.maintenance) {
    auto start = signedTime(maintenance->startsAt);
    auto end = signedTime(maintenance->endsAt);
    if (!start.ok() || !end.ok()) return false;
    if (*start >= *end || *end - *start > kMaintenanceMaxMs) return false;
    if (*end > *expires || *start < *notBefore) return false;
  }

  std::unordered_set<std::string_view> nodes;
  nodes.reserve(policy.nodeOperations.size());
  for (const auto& op : policy.nodeOperations) {
    if (!nodes.insert(op.nodeId).second) return false;
  }
  return true;
}

}  // namespace

Result<VerifiedPolicy> VerifyPolicy(std::string_view envelopeText,
                                    const std::optional<protocol::Watermark>& previous,
                                    std::int64_t nowMs, const BuildConfig& build) {
  auto envelope = VerifyEnvelope(envelopeText, build.policyKeys, kPolicyLabel);
  if (!envelope.ok()) return refused();

  Policy policy;
  if (!DecodeStrict(envelope->payload, policy, kPolicyMaxBytes).ok()) return refused();
  if (!crossChecked(policy, nowMs, build)) return refused();

  auto unchanged = checkWatermark(policy.policyVersion, envelope->hash, previous);
  if (!unchanged.ok()) return refused();

  VerifiedPolicy out;
  out.watermark = protocol::Watermark{policy.policyVersion, std::move(envelope->hash)};
  out.policy = std::move(policy);
  out.Unchanged = *unchanged;
  return out;
}

PolicyService::PolicyService(BuildConfig build, PersistFunc persist, Clock& clock)
    : build_(std::move(build)), persist_(std::move(persist)), clock_(clock) {}

Result<PolicyService::Held> PolicyService::held(PolicyRecord record, Policy policy) {
  auto notBefore = signedTime(policy.notBefore);
  auto expires = signedTime(policy.expiresAt);
  if (!notBefore.ok() || !expires.ok()) return refused();
  return Held{std::move(record), std::move(policy), *notBefore, *expires};
}

Status PolicyService::Restore(const PolicyRecord& record) {
  MutexLock op(opMu_);
  // A stored record is only the start-up baseline. Once a policy is held (restored or accepted),
  // taking another one would roll the watermark and the active policy back behind the
  // generation's back, so it is refused and the held policy stays.
  {
    ReaderMutexLock lock(mu_);
    if (held_) return Error::wrap(ErrorCode::POLICY_INVALID, Error::plain("a policy is already held"));
  }

  auto envelope = VerifyEnvelope(record.envelope, build_.policyKeys, kPolicyLabel);
  if (!envelope.ok()) return refused();
  Policy stored;
  if (!DecodeStrict(envelope->payload, stored, kPolicyMaxBytes).ok()) return refused();
  // The stored document is judged as of its own start of validity, so one that has expired
  // since is still restored (and stays the baseline against rollback).
  auto asOf = signedTime(stored.notBefore);
  if (!asOf.ok()) return refused();

  auto verified = VerifyPolicy(record.envelope, std::nullopt, *asOf, build_);
  if (!verified.ok() || !sameWatermark(verified->watermark, record.watermark)) return refused();

  KN_ASSIGN_OR_RETURN(Held next, held(record, std::move(verified->policy)));
  WriterMutexLock lock(mu_);
  held_ = std::move(next);
  return okStatus();
}

Result<bool> PolicyService::Accept(std::string_view envelopeText) {
  MutexLock op(opMu_);
  const std::optional<protocol::Watermark> previous = Watermark();
  const std::int64_t nowMs = clock_.wallMs();

  KN_ASSIGN_OR_RETURN(VerifiedPolicy verified, VerifyPolicy(envelopeText, previous, nowMs, build_));
  if (verified.Unchanged) return false;

  PolicyRecord record{std::string(envelopeText), verified.watermark};
  KN_ASSIGN_OR_RETURN(Held next, held(record, std::move(verified.policy)));
  if (!persist_) return NewAppError(ErrorCode::STORAGE_FAILED);
  // Nothing is published before it is on disk; a failed store leaves the watermark where it was,
  // so the next check offers the same document again.
  KN_TRY(persist_(record));

  WriterMutexLock lock(mu_);
  held_ = std::move(next);
  ++generation_;
  return true;
}

std::optional<Policy> PolicyService::Active() const {
  ReaderMutexLock lock(mu_);
  if (!held_) return std::nullopt;
  const std::int64_t nowMs = clock_.wallMs();
  if (nowMs < held_->notBeforeMs || nowMs >= held_->expiresMs) return std::nullopt;
  return held_->policy;
}

std::optional<protocol::Watermark> PolicyService::Watermark() const {
  ReaderMutexLock lock(mu_);
  if (!held_) return std::nullopt;
  return held_->record.watermark;
}

std::optional<std::string> PolicyService::Envelope() const {
  ReaderMutexLock lock(mu_);
  if (!held_) return std::nullopt;
  return held_->record.envelope;
}

std::uint64_t PolicyService::Generation() const {
  ReaderMutexLock lock(mu_);
  return generation_;
}

std::shared_ptr<PolicyService> NewPolicyService(BuildConfig build,
                                                PolicyService::PersistFunc persist, Clock& clock) {
  return std::make_shared<PolicyService>(std::move(build), std::move(persist), clock);
}

PolicyService::PersistFunc persistInto(std::shared_ptr<ValueStore<PolicyRecord>> store) {
  return [store = std::move(store)](const PolicyRecord& record) -> Status {
    if (!store) return NewAppError(ErrorCode::STORAGE_FAILED);
    return store->Save(record, nullptr);
  };
}

namespace {

Result<FetchedPolicy> fetchOne(const Context& ctx, Transport& transport, const std::string& url,
                               PolicyService& service, Clock& clock) {
  HTTPRequest request;
  request.URL = url;
  request.MaxBytes = kPolicyFeedMaxBytes;
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport.Request(ctx, request));
  KN_TRY(RequireSuccess(response.Status, response.Headers, response.Body, kRequestPublic,
                        clock.wallMs()));
  KN_ASSIGN_OR_RETURN(bool changed, service.Accept(response.Body));
  return FetchedPolicy{std::move(response.Body), changed};
}

}  // namespace

Result<FetchedPolicy> FetchPolicy(const Context& ctx, Transport& transport,
                                  const std::vector<std::string>& urls, PolicyService& service,
                                  Clock& clock) {
  Error last = NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  for (const auto& url : urls) {
    auto fetched = fetchOne(ctx, transport, url, service, clock);
    if (fetched.ok()) return fetched;
    last = std::move(fetched).error();
    if (ctx.done()) break;
  }
  return last;
}

}  // namespace kestrove::desktop
