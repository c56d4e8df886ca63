// The one accepted operator policy of the desktop client. A fetched policy envelope is verified
// (signature, payload rules, the cross-checks against this build, its time window and the
// anti-rollback mark), stored, and only then published; a refused document changes nothing,
// neither in memory nor on disk, and the policy in force stays.
//
//   auto service = NewPolicyService(build, persistInto(policyStore), conservative.AsClock());
//   Status restored = service->Restore(storedRecord);  // once, at start-up
//   Result<bool> changed = service->Accept(body);      // every policy check
//   std::optional<Policy> policy = service->Active();  // a copy, inside the policy's window only
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/http/transport.h"
#include "client/protocol/envelope.h"

namespace kestrove::desktop {

using protocol::PolicyRecord;

// The file of the accepted policy in the data directory, and its limit.
inline constexpr char kPolicyFileName[] = "policy.json";
inline constexpr std::int64_t kPolicyRecordMaxBytes = 1048576;

// The longest maintenance window.
inline constexpr std::int64_t kMaintenanceMaxMs = 86400000;

struct VerifiedPolicy {
  Policy policy;
  protocol::Watermark watermark;
  // The document is the very one the previous watermark marks.
  bool Unchanged = false;
};

// Verifies a policy envelope as of `nowMs` (Unix milliseconds) for this build: the signature by one
// of the build's `policyKeys`, the payload as a `Policy`, the build's product, environment and
// channel, the time window (an `issuedAt` at most 120 s ahead), the endpoint ids (a permutation of
// the build's, at least one left enabled), the links and the rule resource on trusted origins, the
// rule resource and maintenance window inside the policy's validity, unique node operations, and
// the anti-rollback rule against `previous`. The only error is "POLICY_INVALID".
Result<VerifiedPolicy> VerifyPolicy(std::string_view envelopeText,
                                    const std::optional<protocol::Watermark>& previous,
                                    std::int64_t nowMs, const BuildConfig& build);

class PolicyService {
 public:
  // Stores an accepted record; its error is handed back unchanged by `Accept`.
  using PersistFunc = std::function<Status(const PolicyRecord&)>;

  // Time is `clock`'s wall reading in Unix milliseconds, taken under the service's read lock, so
  // the clock must not call back into the service; it must outlive the service.
  PolicyService(BuildConfig build, PersistFunc persist, Clock& clock);
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // Takes the record kept in "policy.json", checked as of its own `notBefore` (so a policy that
  // has expired since it was stored is still held, as the anti-rollback baseline). The stored
  // watermark must be the document's own. Nothing is stored and the generation does not move.
  // "POLICY_INVALID" leaves the service as it was. Meant for start-up: once a policy is held
  // (restored or accepted) every further `Restore` is refused with "POLICY_INVALID".
  Status Restore(const PolicyRecord& record);

  // A verified document: true when it replaced the held one. The same document again is (false,
  // no error) and changes nothing. A refusal is "POLICY_INVALID"; a failed store is the store's
  // error; either leaves everything as it was. Nothing is published before it is stored.
  Result<bool> Accept(std::string_view envelopeText);

  // A copy of the held policy while now lies in [notBefore, expiresAt); nothing otherwise.
  std::optional<Policy> Active() const;
  // Copies of the held record's watermark and envelope text, inside its window or not.
  std::optional<protocol::Watermark> Watermark() const;
  std::optional<std::string> Envelope() const;
  // Counts the documents accepted in this run; a staleness token for work that waits.
  std::uint64_t Generation() const;

 private:
  struct Held {
    PolicyRecord record;
    Policy policy;
    std::int64_t notBeforeMs = 0;
    std::int64_t expiresMs = 0;
  };

  static Result<Held> held(PolicyRecord record, Policy policy);

  // Serialises `Restore` and `Accept`; taken before `mu_`.
  Mutex opMu_;
  // Readers take the shared side; the operations take the exclusive side only for the swap, so
  // readers are never held up by verification or the disk write.
  mutable SharedMutex mu_;
  const BuildConfig build_;
  const PersistFunc persist_;
  Clock& clock_;
  std::optional<Held> held_ KN_GUARDED_BY(mu_);
  std::uint64_t generation_ KN_GUARDED_BY(mu_) = 0;
};

std::shared_ptr<PolicyService> NewPolicyService(BuildConfig build,
                                                PolicyService::PersistFunc persist, Clock& clock);

// The persist callback of the controller: saves into `store` ("policy.json") with no guard,
// since an accepted policy is always current.
PolicyService::PersistFunc persistInto(std::shared_ptr<ValueStore<PolicyRecord>> store);

// The largest policy feed answer read, in bytes.
inline constexpr std::int64_t kPolicyFeedMaxBytes = 262144;

struct FetchedPolicy {
  std::string body;      // the envelope text as served, for the rule-resource coordinator
  bool changed = false;  // `Accept` took it as a new document
};

// Fetches the policy from each of `urls` in order (GET, no headers, at most 262144 bytes, judged
// as a "public" request) and hands the answer to `Accept`, up to the first URL where all three
// succeed. A failing URL is followed by the next unless `ctx` has ended. The error is the last
// attempt's ("CONTROL_UNAVAILABLE" when there are no URLs). `clock` gives the wall clock for
// judging a "retry-after".
Result<FetchedPolicy> FetchPolicy(const Context& ctx, Transport& transport,
                                  const std::vector<std::string>& urls, PolicyService& service,
                                  Clock& clock);

}  // namespace kestrove::desktop
