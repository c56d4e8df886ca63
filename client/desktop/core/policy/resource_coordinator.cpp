/*
 * Puts the rules resource named by a signed policy in force, and answers with a built-in baseline
 * whenever no unexpired resource is. Restore rebuilds the state from the store, while Apply
 * verifies an envelope, fetches and checks the body, saves it and only then publishes it to
 * readers. opMu_ lets one Restore or Apply run at a time and is taken before mu_, which guards the
 * shared fields for short moments and is not held during network or store work. A sequence number,
 * raised by Apply and Stop, tells a running operation that it has been overtaken and must not
 * publish.
 */
#include "client/desktop/core/policy/resource_coordinator.h"

#include <algorithm>
#include <set>
#include <utility>

#include "client/base/sha256.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/common/url.h"
#include "client/desktop/core/policy/policy_service.h"
#include "client/protocol/envelope.h"

namespace kestrove::desktop {
namespace {

using protocol::signedTime;


Error refused() { return NewAppError(ErrorCode::POLICY_INVALID); }

// Compares the whole descriptor, so a change of expiry or URL alone makes it a different resource
// that is fetched and checked again.
bool sameDescriptor(const Resource& a, const Resource& b) {
  return a.id == b.id && a.version == b.version && a.url == b.url && a.sha256 == b.sha256 &&
         a.bytes == b.bytes && a.expiresAt == b.expiresAt;
}

// The ledger's verdict on a new resource: an id never changes content, and no resource rolls the
// highest accepted version back or replaces it with other content at the same version.
Status ledgerAdmits(const std::vector<ResourceIdentity>& ledger, const Resource& descriptor) {
  if (stringLength(descriptor.id) > kResourceIdMaxLength) return refused();
  // With a highest entry at version 7 and digest A, version 6 is refused, version 7 with digest B
  // is refused, and version 7 with digest A passes even under a new id. An empty ledger sets no
  // lower bound.
  const ResourceIdentity* highest = nullptr;
  bool known = false;
  for (const ResourceIdentity& entry : ledger) {
    if (entry.id == descriptor.id) {
      if (entry.sha256 != descriptor.sha256) return refused();
      known = true;
    }
    if (highest == nullptr || entry.version > highest->version) highest = &entry;
  }
  if (highest != nullptr) {
    if (descriptor.version < highest->version) return refused();
    if (descriptor.version == highest->version && descriptor.sha256 != highest->sha256) {
      return refused();
    }
  }
  // A known id replaces its own entry later, so only a new id needs a free place in a full ledger.
  if (!known && ledger.size() >= kMaxResourceIdentities) return refused();
  return okStatus();
}

}  // namespace

Status ResourceIdentity::Validate() const {
  const std::size_t length = stringLength(id);
  if (length < 1 || length > kResourceIdMaxLength || !matchesDigest(sha256) || version < 1 ||
      version > kMaxSafeInteger) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  return okStatus();
}

Status ResourceCache::Validate() const {
  // A text has no more code points than bytes, so only a long one needs counting.
  const auto longerThan = [](const std::string& text, std::size_t limit) {
    return text.size() > limit && stringLength(text) > limit;
  };
  if (longerThan(policyEnvelope, kCachedEnvelopeMaxLength) ||
      (body && longerThan(*body, static_cast<std::size_t>(kResourceBodyMaxBytes))) ||
      identities.size() > kMaxResourceIdentities) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  for (const ResourceIdentity& identity : identities) KN_TRY(identity.Validate());
  return okStatus();
}

// Goes from cheap to costly: descriptor, origin, expiry and size, then the digest, so the decoder
// only sees bytes that match the signed descriptor. The caller chooses nowMs; restoreFrom passes
// the policy's start of validity, work passes the present time.
Result<protocol::Rules> ValidateResource(std::string_view body, std::int64_t nowMs,
                                         const Resource& descriptor, const BuildConfig& build) {
  if (!descriptor.Validate().ok()) return refused();
  KN_TRY(TrustedURL(descriptor.url, build.trustedResourceOrigins));
  Result<std::int64_t> expires = signedTime(descriptor.expiresAt);
  // The size must match exactly, and a resource is already expired in the millisecond equal to its
  // expiry.
  if (!expires.ok() || body.size() != static_cast<std::uint64_t>(descriptor.bytes) ||
      body.size() > static_cast<std::uint64_t>(kResourceBodyMaxBytes) || nowMs >= *expires) {
    return refused();
  }
  Result<std::string> digest = sha256Hex(body);
  if (!digest.ok() || *digest != descriptor.sha256) return refused();
  protocol::Rules rules;
  if (Status decoded = DecodeStrict(body, rules, static_cast<std::size_t>(kResourceBodyMaxBytes));
      !decoded.ok()) {
    return Error::wrap(ErrorCode::INVALID_INPUT, std::move(decoded).error());
  }
  return rules;
}

ResourceCoordinator::ResourceCoordinator(protocol::Rules baseline, std::string baselineHash,
                                         std::shared_ptr<ResourceStore> store,
                                         std::shared_ptr<Transport> transport, Clock& clock,
                                         BuildConfig build)
    : build_(std::move(build)),
      baseline_(std::move(baseline)),
      baselineHash_(std::move(baselineHash)),
      store_(std::move(store)),
      transport_(std::move(transport)),
      clock_(clock) {}

Result<std::unique_ptr<ResourceCoordinator>> NewResourceCoordinator(
    protocol::Rules baseline, std::shared_ptr<ResourceStore> store,
    std::shared_ptr<Transport> transport, Clock& clock, BuildConfig build) {
  KN_TRY(baseline.Validate());
  // The baseline has no descriptor to supply a digest, so its fingerprint is the hash of its
  // encoding. This must happen before baseline is moved from below.
  KN_ASSIGN_OR_RETURN(std::string encoded, EncodeJSON(baseline));
  KN_ASSIGN_OR_RETURN(std::string hash, sha256Hex(encoded));
  return std::make_unique<ResourceCoordinator>(std::move(baseline), std::move(hash),
                                               std::move(store), std::move(transport), clock,
                                               std::move(build));
}

void ResourceCoordinator::OnChange(ChangeFunc callback) {
  MutexLock lock(mu_);
  changed_ = std::move(callback);
}

// Copies the callback under mu_ and calls it after release, so the callback may itself call
// Status, Rules or OnChange, which take mu_.
void ResourceCoordinator::notifyChanged() {
  ChangeFunc callback;
  {
    MutexLock lock(mu_);
    callback = changed_;
  }
  if (callback) callback();
}

// Writes only to the caller's locals, so a refusal halfway leaves the coordinator's state as it
// was.
kestrove::Status ResourceCoordinator::restoreFrom(const ResourceCache& cache, Active* active,
                                        std::vector<ResourceIdentity>* ledger) const {
  // The envelope is verified twice: here to learn its notBefore from a payload whose signature
  // holds, then by VerifyPolicy with that time as the present.
  KN_ASSIGN_OR_RETURN(protocol::VerifiedEnvelope envelope,
                      protocol::VerifyEnvelope(cache.policyEnvelope, build_.policyKeys,
                                               protocol::kPolicyLabel));
  Policy stored;
  if (!DecodeStrict(envelope.payload, stored, kPolicyMaxBytes).ok()) return refused();
  // The cached policy is judged as of its own start of validity, however old it is.
  Result<std::int64_t> asOf = signedTime(stored.notBefore);
  if (!asOf.ok()) return refused();
  KN_ASSIGN_OR_RETURN(VerifiedPolicy verified,
                      VerifyPolicy(cache.policyEnvelope, std::nullopt, *asOf, build_));

  std::set<std::string_view> ids;
  // Work keeps ids unique, and the lookup below stops at the first match, so a repeated id makes
  // the whole cache refused.
  for (const ResourceIdentity& entry : cache.identities) {
    if (!ids.insert(entry.id).second) return refused();
  }
  *ledger = cache.identities;

  const std::optional<Resource>& descriptor = verified.policy.routing.resource;
  // Without a resource or a body there is nothing to put in force, but the ledger is still
  // restored and goes on blocking rollbacks.
  if (!descriptor || !cache.body) return okStatus();
  KN_ASSIGN_OR_RETURN(protocol::Rules rules,
                      ValidateResource(*cache.body, *asOf, *descriptor, build_));
  auto entry = std::find_if(ledger->begin(), ledger->end(),
                            [&](const ResourceIdentity& e) { return e.id == descriptor->id; });
  if (entry != ledger->end()) {
    if (entry->sha256 != descriptor->sha256) return refused();
  } else {
    // A ledger that lacks the cached resource's id gains it here, within the same limits as a new
    // one.
    if (ledger->size() >= kMaxResourceIdentities ||
        stringLength(descriptor->id) > kResourceIdMaxLength) {
      return refused();
    }
    ledger->push_back({descriptor->id, descriptor->sha256, descriptor->version});
  }
  // ValidateResource has read the expiry already.
  const std::int64_t expires = signedTime(descriptor->expiresAt).valueOr(0);
  // The body was judged as of notBefore, so an expired one gets this far. It then counts in the
  // ledger only, and readers get the baseline.
  if (clock_.wallMs() < expires) {
    *active = std::make_shared<const ActiveResource>(
        ActiveResource{*descriptor, std::move(rules), expires});
  }
  return okStatus();
}

kestrove::Status ResourceCoordinator::Restore() {
  MutexLock op(opMu_);
  // The lambda gathers the early returns into one result, so each failure reaches the failed_ mark
  // below. Its lock on mu_ ends with it, before mu_ is taken again.
  kestrove::Status result = [&]() -> kestrove::Status {
    KN_ASSIGN_OR_RETURN(std::optional<ResourceCache> cache, store_->Load());
    if (!cache) return okStatus();
    Active active;
    std::vector<ResourceIdentity> ledger;
    KN_TRY(restoreFrom(*cache, &active, &ledger));
    MutexLock lock(mu_);
    active_ = std::move(active);
    identities_ = std::move(ledger);
    failed_ = false;
    return okStatus();
  }();
  if (!result.ok()) {
    MutexLock lock(mu_);
    failed_ = true;
  }
  return result;
}

// Takes mu_, so it must not be called with mu_ held; work repeats the same test inline where it
// already has the lock.
bool ResourceCoordinator::current(std::uint64_t mine, const Context& ctx) const {
  MutexLock lock(mu_);
  return sequence_ == mine && !ctx.done();
}

kestrove::Status ResourceCoordinator::Apply(const Context& ctx, std::string_view envelope) {
  std::uint64_t mine = 0;
  {
    MutexLock lock(mu_);
    // Cancelling before waiting for opMu_ lets the running Apply give up early instead of holding
    // up the newer one.
    if (cancel_) cancel_->cancel();
    mine = ++sequence_;
    pending_ = true;
  }
  notifyChanged();

  MutexLock op(opMu_);
  auto working = std::make_shared<CancelSource>(ctx, clock_, kResourceApplyLimit);
  std::vector<ResourceIdentity> ledger;
  Active snapshot;
  {
    MutexLock lock(mu_);
    // A later Apply or Stop may have come while this one waited for opMu_. pending_ is then theirs
    // to settle, so it is left alone.
    if (sequence_ != mine) return NewAppError(ErrorCode::CANCELLED);
    cancel_ = working;
    ledger = identities_;
    snapshot = active_;
  }

  // Runs without mu_, so readers are not blocked during the download. The copies stay accurate
  // because only holders of opMu_ change identities_ and active_.
  kestrove::Status result = work(working->context(), envelope, mine, ledger, snapshot);

  bool stillMine = false;
  {
    MutexLock lock(mu_);
    // If this call took number 5 and another has since taken 6, the outcome of 5 must not touch
    // the flags or drop the newer call's cancel source.
    if (sequence_ == mine) {
      stillMine = true;
      failed_ = !result.ok();
      pending_ = false;
      cancel_.reset();
    }
  }
  // Released before the notice, so a callback that leads to Stop or Apply does not wait for a lock
  // its own thread holds.
  op.unlock();
  if (stillMine) notifyChanged();
  return result;
}

kestrove::Status ResourceCoordinator::work(const Context& ctx, std::string_view envelope, std::uint64_t mine,
                                 const std::vector<ResourceIdentity>& ledger,
                                 const Active& snapshot) {
  const auto isCurrent = [this, mine, ctx] { return current(mine, ctx); };
  const auto cancelled = [] { return NewAppError(ErrorCode::CANCELLED); };

  KN_ASSIGN_OR_RETURN(VerifiedPolicy verified,
                      VerifyPolicy(envelope, std::nullopt, clock_.wallMs(), build_));
  const std::optional<Resource>& descriptor = verified.policy.routing.resource;

  if (!descriptor) {
    // Saving comes before publishing, so a failed save leaves the rules in force unchanged. The
    // ledger is kept although no resource remains, so a later policy cannot bring back an older
    // version.
    KN_TRY(store_->Save(ResourceCache{std::string(envelope), std::nullopt, ledger}, isCurrent));
    MutexLock lock(mu_);
    // Tested under the same lock as the write below, so no newer Apply or Stop can slip in
    // between.
    if (sequence_ != mine || ctx.done()) return cancelled();
    active_.reset();
    return okStatus();
  }

  if (snapshot && sameDescriptor(snapshot->descriptor, *descriptor)) {
    // The rules in force already are this resource: nothing to fetch, and the cache keeps the
    // envelope it was made from.
    MutexLock lock(mu_);
    if (sequence_ != mine || ctx.done()) return cancelled();
    return okStatus();
  }

  KN_TRY(ledgerAdmits(ledger, *descriptor));

  std::optional<std::string> body;
  // Returned as it stands if there is no URL to try; otherwise the latest failure replaces it.
  kestrove::Status lastError = NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  for (const std::string& url : MirrorURLs(descriptor->url, build_.trustedResourceOrigins)) {
    HTTPRequest request;
    request.URL = url;
    request.Method = "GET";
    request.MaxBytes = descriptor->bytes;
    Result<HTTPResponse> response = transport_->Request(ctx, request);
    if (response.ok()) {
      kestrove::Status judged = RequireSuccess(response->Status, response->Headers, response->Body,
                                     kRequestPublic, clock_.wallMs());
      if (judged.ok()) {
        body = std::move(response->Body);
        break;
      }
      lastError = std::move(judged);
    } else {
      lastError = std::move(response).error();
    }
    // Once the context has ended, the remaining mirrors are not tried.
    if (ctx.done()) break;
  }
  if (!body) return lastError;
  if (!isCurrent()) return cancelled();

  // The clock is read again because the download takes time, and the resource may have expired
  // meanwhile.
  KN_ASSIGN_OR_RETURN(protocol::Rules rules,
                      ValidateResource(*body, clock_.wallMs(), *descriptor, build_));
  const std::int64_t expires = signedTime(descriptor->expiresAt).valueOr(0);

  std::vector<ResourceIdentity> next;
  next.reserve(ledger.size() + 1);
  // Drops the old entry of this id before adding the new one, which keeps ids unique as
  // restoreFrom demands. With a at 3 and b at 5, accepting a at 6 gives b at 5, a at 6.
  for (const ResourceIdentity& entry : ledger) {
    if (entry.id != descriptor->id) next.push_back(entry);
  }
  next.push_back({descriptor->id, descriptor->sha256, descriptor->version});

  // next is copied into the cache, not moved, because identities_ takes it after the save.
  KN_TRY(store_->Save(ResourceCache{std::string(envelope), std::move(body), next}, isCurrent));
  auto active =
      std::make_shared<const ActiveResource>(ActiveResource{*descriptor, std::move(rules), expires});
  MutexLock lock(mu_);
  if (sequence_ != mine || ctx.done()) return cancelled();
  active_ = std::move(active);
  identities_ = std::move(next);
  return okStatus();
}

void ResourceCoordinator::Stop() {
  {
    MutexLock lock(mu_);
    // Raising the number makes a running or waiting Apply return without publishing. That Apply
    // then no longer clears pending_, so it is cleared here.
    ++sequence_;
    if (cancel_) cancel_->cancel();
    pending_ = false;
  }
  MutexLock op(opMu_);  // waits for a running Restore or Apply
}

// Expiry is tested at each read, with no timer. The shared pointer keeps the rules alive for the
// reader even if active_ is replaced meanwhile.
ResourceCoordinator::Active ResourceCoordinator::inForce(std::int64_t nowMs) const {
  MutexLock lock(mu_);
  if (active_ && nowMs < active_->expiresMs) return active_;
  return nullptr;
}

protocol::Rules ResourceCoordinator::Rules() const {
  const std::int64_t now = clock_.wallMs();
  Active active = inForce(now);
  return active ? active->rules : baseline_;
}

// Uses the same expiry test as Rules, so both turn to the baseline in the same millisecond.
std::string ResourceCoordinator::Fingerprint() const {
  const std::int64_t now = clock_.wallMs();
  Active active = inForce(now);
  return active ? active->descriptor.sha256 : baselineHash_;
}

std::string ResourceCoordinator::Status() const {
  const std::int64_t now = clock_.wallMs();
  MutexLock lock(mu_);
  // The order sets the precedence: an update hides a failure, and a failure hides a resource still
  // in force. After a failed Apply, Rules can thus return the earlier resource while this reports
  // failure.
  if (pending_) return std::string(kRulesStatusUpdating);
  if (failed_) return std::string(kRulesStatusFailed);
  if (active_ && now < active_->expiresMs) {
    return std::string(kRulesStatusVerified) + std::to_string(active_->descriptor.version);
  }
  return std::string(kRulesStatusBaseline);
}

std::vector<ResourceIdentity> ResourceCoordinator::Identities() const {
  MutexLock lock(mu_);
  return identities_;
}

}  // namespace kestrove::desktop
