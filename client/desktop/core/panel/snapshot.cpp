#include "client/desktop/core/panel/snapshot.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "client/base/civil_time.h"
#include "client/base/json_codec.h"
#include "client/base/json_writer.h"
#include "client/base/sha256.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kNoExpiry = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kExpiredLongAgo = std::numeric_limits<std::int64_t>::min();

std::size_t codeIndex(ErrorCode code) {
  return static_cast<std::size_t>(code);
}

// a + b without overflow, held at the ends of the range.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? kNoExpiry : kExpiredLongAgo;
}

// The label of the snapshot's content: {"account":...,"nodes":[...]} written compactly with
// members in declaration order, unset optional node members left out and unset nullable members
// as null. Written in place so the node list is not copied.
Result<std::string> contentHash(const Account& account, const std::vector<ProxyNode>& nodes) {
  JSONWriter w;
  w.put('{');
  w.key("account");
  KN_TRY(encodeJSONValue(w, account));
  w.put(',');
  w.key("nodes");
  KN_TRY(encodeJSONValue(w, nodes));
  w.put('}');
  return sha256Hex(w.buffer());
}

bool usableNode(const ProxyNode& node) {
  return node.compatible && node.tcp && node.udp;
}

}  // namespace

RestrictionSet::RestrictionSet(std::initializer_list<ErrorCode> codes) {
  for (ErrorCode code : codes) insert(code);
}

RestrictionSet::RestrictionSet(std::span<const ErrorCode> codes) {
  for (ErrorCode code : codes) insert(code);
}

void RestrictionSet::insert(ErrorCode code) {
  if (codeIndex(code) < kErrorCodeCount) bits_[codeIndex(code)] = true;
}

bool RestrictionSet::contains(ErrorCode code) const {
  return codeIndex(code) < kErrorCodeCount && bits_[codeIndex(code)];
}

std::optional<ErrorCode> Restriction(std::int64_t now, const Account& account) {
  if (account.sessionStatus == "invalid") return ErrorCode::AUTH_INVALID;
  if (account.banned == "yes") return ErrorCode::ACCOUNT_BANNED;
  if (account.hasPlan == "no" || account.serviceAllowed == "no") return ErrorCode::NO_SERVICE;
  if (account.expiryKind == "finite" && now >= expiryMillis(account.expiresAt)) {
    return ErrorCode::ACCOUNT_EXPIRED;
  }
  if (account.trafficExhausted == "yes") return ErrorCode::QUOTA_EXHAUSTED;
  return std::nullopt;
}

std::int64_t expiryMillis(std::optional<std::string_view> expiresAt) {
  if (!expiresAt) return kNoExpiry;
  return parseUTC(*expiresAt).value_or(kExpiredLongAgo);
}

Result<Snapshot> CreateSnapshot(const BuildConfig& build, const Session& session,
                                const Account& account, ParsedNodes parsed, std::int64_t now,
                                std::int64_t maxAgeSec, std::int64_t syncNumber) {
  KN_TRY(account.Validate());
  if (maxAgeSec < kMinSnapshotAgeSec || maxAgeSec > kMaxSnapshotAgeSec) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  // Both bounds hold, so neither the product nor the difference can overflow.
  if (now < 0 || now > kMaxSafeInteger - maxAgeSec * 1000) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  if (syncNumber < 0 || syncNumber > kMaxSafeInteger) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }

  Snapshot s;
  KN_ASSIGN_OR_RETURN(s.contentHash, contentHash(account, parsed.nodes));
  s.productId = build.productId;
  s.environment = build.environment;
  s.adapterId = build.adapterId;
  s.accountId = session.accountId;
  s.sessionGeneration = session.generation;
  s.opSeq = syncNumber;
  s.account = account;
  s.nodes = std::move(parsed.nodes);
  s.fullSyncCompletedAt = now;
  s.usableUntil = std::min(expiryMillis(account.expiresAt), now + maxAgeSec * 1000);
  s.maxAgeAtCommitSec = maxAgeSec;
  s.quarantinedNodeCount = static_cast<std::int64_t>(parsed.quarantined.size());
  s.authoritativeEmpty = parsed.authoritativeEmpty;
  // A snapshot the session record would refuse (too many nodes, a malformed node) must not be
  // committed: every later save of the record would fail.
  KN_TRY(s.Validate());
  return s;
}

Snapshot TightenSnapshot(std::int64_t maxAgeSec, const Account* account, Snapshot snapshot) {
  const std::int64_t age = std::clamp<std::int64_t>(maxAgeSec, 0, kMaxSnapshotAgeSec);
  std::int64_t until =
      std::min(snapshot.usableUntil, saturatingAdd(snapshot.fullSyncCompletedAt, age * 1000));
  if (account != nullptr) until = std::min(until, expiryMillis(account->expiresAt));
  snapshot.usableUntil = until;
  return snapshot;
}

std::optional<ErrorCode> SnapshotGate(const BuildConfig& build, const Session* session,
                                      const Snapshot* snapshot, bool syncAttempted,
                                      bool clockTrusted, std::int64_t now,
                                      const RestrictionSet& restrictions) {
  if (session == nullptr || restrictions.contains(ErrorCode::AUTH_INVALID)) {
    return ErrorCode::AUTH_INVALID;
  }
  // A stored snapshot is not trusted until this run has tried to reach the operator once.
  if (!syncAttempted) return ErrorCode::CONTROL_UNAVAILABLE;
  if (!clockTrusted) return ErrorCode::CLOCK_UNTRUSTED;
  // A snapshot of another build, account or login authorises nothing.
  if (snapshot == nullptr || snapshot->productId != build.productId ||
      snapshot->environment != build.environment || snapshot->adapterId != build.adapterId ||
      snapshot->accountId != session->accountId ||
      snapshot->sessionGeneration != session->generation) {
    return ErrorCode::CONTROL_UNAVAILABLE;
  }
  for (ErrorCode sticky :
       {ErrorCode::ACCOUNT_BANNED, ErrorCode::NO_SERVICE, ErrorCode::ACCOUNT_EXPIRED,
        ErrorCode::QUOTA_EXHAUSTED, ErrorCode::NO_AUTHORIZED_NODES}) {
    if (restrictions.contains(sticky)) return sticky;
  }
  if (auto restricted = Restriction(now, snapshot->account)) return restricted;
  // Only a positive answer authorises; "unknown" does not.
  if (snapshot->account.serviceAllowed != "yes") return ErrorCode::NO_SERVICE;
  if (now >= snapshot->usableUntil) return ErrorCode::SNAPSHOT_EXPIRED;
  if (snapshot->nodes.empty()) return ErrorCode::NO_AUTHORIZED_NODES;
  if (std::any_of(snapshot->nodes.begin(), snapshot->nodes.end(), usableNode)) {
    return std::nullopt;
  }
  return ErrorCode::NO_COMPATIBLE_NODES;
}

}  // namespace kestrove::desktop
