// The routing rule set in force: the baseline embedded in the client, or a rule resource that the
// operator's signed policy names, downloaded, verified against the policy's descriptor and cached
// in "rules.json" so it survives a restart. Resources that would roll the rules back are refused:
// a version below the highest ever accepted, the same version with other content, or a known id
// with other content. The cache reaches the disk before new rules are put in force, and an apply
// that has been superseded or stopped never changes the state or the status.
//
//   auto rules = NewResourceCoordinator(baseline, store, transport, clock, build);
//   (*rules)->Restore();                        // once, at start-up
//   (*rules)->Apply(ctx, policyEnvelope);       // background task, for every accepted policy
//   protocol::Rules inForce = (*rules)->Rules();
//
// Threads: `Apply` calls may overlap; the newest wins (each claim cancels the running one).
// `opMu_` serialises `Restore` and the working phase of `Apply` and is taken before `mu_`; `mu_`
// is never held across a download, a save or a callback. Readers take `mu_` only to copy a
// pointer and a few fields.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/http/transport.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/storage/storage.h"
#include "client/protocol/rules.h"

namespace kestrove::desktop {

inline constexpr char kRulesCacheFileName[] = "rules.json";
inline constexpr std::int64_t kResourceCacheMaxBytes = 71303168;
inline constexpr std::int64_t kResourceBodyMaxBytes = 33554432;
inline constexpr std::size_t kCachedEnvelopeMaxLength = 262144;  // code points
inline constexpr std::size_t kMaxResourceIdentities = 4096;
// The longest resource id the ledger keeps, in code points. A policy's descriptor may name ids of
// up to 256; a longer one than this is refused before anything is downloaded, since its ledger
// entry could never be stored.
inline constexpr std::size_t kResourceIdMaxLength = 160;
inline constexpr Duration kResourceApplyLimit = std::chrono::seconds(12);

// The user-visible state of the rules.
inline constexpr std::string_view kRulesStatusUpdating = "规则正在更新，继续使用当前规则";
inline constexpr std::string_view kRulesStatusFailed = "新规则未验证，保留有效规则或内置规则";
inline constexpr std::string_view kRulesStatusVerified = "规则已验证 v";  // + the version
inline constexpr std::string_view kRulesStatusBaseline = "使用内置大陆分流规则";

// One resource ever accepted.
struct ResourceIdentity {
  std::string id;      // 1 to 160 code points
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t version = 0;  // 1 to 2^53 - 1

  Status Validate() const;
  friend bool operator==(const ResourceIdentity&, const ResourceIdentity&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &ResourceIdentity::id),
        jsonField("sha256", &ResourceIdentity::sha256),
        jsonField("version", &ResourceIdentity::version),
    };
  }
};

// The content of "rules.json".
struct ResourceCache {
  std::string policyEnvelope;                 // the policy the cache was made from
  std::optional<std::string> body;            // the resource byte for byte; null: no resource
  std::vector<ResourceIdentity> identities;   // the ledger; absent reads as empty

  Status Validate() const;
  friend bool operator==(const ResourceCache&, const ResourceCache&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("policyEnvelope", &ResourceCache::policyEnvelope),
        jsonField("body", &ResourceCache::body, kNullable),
        jsonField("identities", &ResourceCache::identities).withDefault("[]"),
    };
  }
};

// The store the cache is loaded from and saved through ("rules.json").
using ResourceStore = ValueStore<ResourceCache>;

// Checks a downloaded or cached body against its descriptor as of `nowMs`: the descriptor's own
// rules ("POLICY_INVALID"), its URL on the build's resource origins (that check's
// "INVALID_INPUT"), the exact length, the expiry and the digest ("POLICY_INVALID"), then the body
// as a strict rule set ("INVALID_INPUT").
Result<protocol::Rules> ValidateResource(std::string_view body, std::int64_t nowMs,
                                         const Resource& descriptor, const BuildConfig& build);

class ResourceCoordinator {
 public:
  using ChangeFunc = std::function<void()>;

  // Use `NewResourceCoordinator`.
  ResourceCoordinator(protocol::Rules baseline, std::string baselineHash,
                      std::shared_ptr<ResourceStore> store, std::shared_ptr<Transport> transport,
                      Clock& clock, BuildConfig build);
  ResourceCoordinator(const ResourceCoordinator&) = delete;
  ResourceCoordinator& operator=(const ResourceCoordinator&) = delete;

  // The callback told of every change of what `Status` or `Rules` answer; empty: none.
  void OnChange(ChangeFunc callback) KN_EXCLUDES(mu_);

  // Takes the cached resource from "rules.json" when its policy and body still verify (as of the
  // policy's own start) and it has not expired. No file: nothing to restore. Any failure marks the
  // rules failed and leaves the baseline in force; nothing is written back.
  kestrove::Status Restore() KN_EXCLUDES(opMu_, mu_);

  // Brings the rules in line with a policy envelope: downloads and caches a new resource, keeps
  // the one in force when the descriptor is the same, or returns to the baseline when the policy
  // names none. "CANCELLED" when a newer `Apply` or a `Stop` overtook it, or its 12 s ran out.
  kestrove::Status Apply(const Context& ctx, std::string_view envelope) KN_EXCLUDES(opMu_, mu_);

  // A copy of the rule set in force now.
  protocol::Rules Rules() const KN_EXCLUDES(mu_);
  // The resource's digest while one is in force, else the baseline's.
  std::string Fingerprint() const KN_EXCLUDES(mu_);
  std::string Status() const KN_EXCLUDES(mu_);

  // Ends any running `Apply` (it returns "CANCELLED" without touching the state) and waits until
  // it has. Later calls still work.
  void Stop() KN_EXCLUDES(opMu_, mu_);

  // Copies of the ledger and, for tests and diagnostics, whether an apply is pending.
  std::vector<ResourceIdentity> Identities() const KN_EXCLUDES(mu_);

 private:
  struct ActiveResource {
    Resource descriptor;
    protocol::Rules rules;
    std::int64_t expiresMs = 0;
  };
  using Active = std::shared_ptr<const ActiveResource>;

  // The active resource when it is in force at `nowMs`.
  Active inForce(std::int64_t nowMs) const KN_EXCLUDES(mu_);
  kestrove::Status work(const Context& ctx, std::string_view envelope, std::uint64_t mine,
                        const std::vector<ResourceIdentity>& ledger, const Active& current)
      KN_EXCLUDES(mu_);
  bool current(std::uint64_t mine, const Context& ctx) const KN_EXCLUDES(mu_);
  kestrove::Status restoreFrom(const ResourceCache& cache, Active* active,
                               std::vector<ResourceIdentity>* ledger) const;
  void notifyChanged() KN_EXCLUDES(mu_);

  Mutex opMu_ KN_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  const BuildConfig build_;
  const protocol::Rules baseline_;
  const std::string baselineHash_;
  const std::shared_ptr<ResourceStore> store_;
  const std::shared_ptr<Transport> transport_;
  Clock& clock_;
  Active active_ KN_GUARDED_BY(mu_);
  std::uint64_t sequence_ KN_GUARDED_BY(mu_) = 0;
  std::shared_ptr<CancelSource> cancel_ KN_GUARDED_BY(mu_);
  bool pending_ KN_GUARDED_BY(mu_) = false;
  bool failed_ KN_GUARDED_BY(mu_) = false;
  ChangeFunc changed_ KN_GUARDED_BY(mu_);
  std::vector<ResourceIdentity> identities_ KN_GUARDED_BY(mu_);
};

// Validates the baseline (its error is returned) and keeps it with the hash of its canonical
// encoding. The wall clock of `clock` decides which rules are in force; its monotonic clock bounds
// each apply.
Result<std::unique_ptr<ResourceCoordinator>> NewResourceCoordinator(
    protocol::Rules baseline, std::shared_ptr<ResourceStore> store,
    std::shared_ptr<Transport> transport, Clock& clock, BuildConfig build);

}  // namespace kestrove::desktop
