/*
 * Decides whether accounts, sessions, nodes, snapshots, persisted records and preferences hold
 * acceptable values. Each check returns at the first broken rule with the same error, so the
 * result does not tell which member was wrong. Small helpers cover allowed words, text lengths and
 * integer ranges, and the record methods combine them with rules that tie members together. The
 * two container records validate their contents first and then call ValidateOwn, which can also be
 * run alone once the contents have been checked.
 */
#include "client/desktop/core/model/records.h"

#include <initializer_list>
#include <string_view>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"

namespace kestrove::desktop {
namespace {

Status invalid() {
  return NewAppError(ErrorCode::INVALID_INPUT);
}

// The comparison is exact, so a different letter case or an empty text is refused unless listed.
bool oneOf(std::string_view text, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (text == a) return true;
  }
  return false;
}

// `min` is 0 or 1, so a byte count reaching it is a code-point count reaching it too.
bool lengthWithin(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min) return false;
  // Code points never outnumber bytes: short texts need no counting.
  if (text.size() <= max) return true;
  // Only a text with more bytes than the limit gets here. For example, 200 characters of three
  // bytes each are 600 bytes, yet they pass a limit of 256.
  return stringLength(text) <= max;
}

bool safeInteger(std::int64_t v) {
  return v >= -kMaxSafeInteger && v <= kMaxSafeInteger;
}

bool triState(std::string_view text) {
  return oneOf(text, {"yes", "no", "unknown"});
}
bool kind(std::string_view text) {
  return oneOf(text, {"finite", "unlimited", "unknown"});
}

}  // namespace

Status Account::Validate() const {
  if (!lengthWithin(accountId, 1, 256)) return invalid();
  if (!validEmail(email)) return invalid();
  if (!lengthWithin(planName, 0, 256)) return invalid();
  if (!oneOf(sessionStatus, {"valid", "invalid", "unknown"})) return invalid();
  if (!triState(serviceAllowed) || !triState(banned) || !triState(hasPlan) ||
      !triState(trafficExhausted)) {
    return invalid();
  }
  if (!kind(expiryKind)) return invalid();
  // Optional members are checked only when set; whether they must be set is decided by the rules
  // at the end.
  if (expiresAt && !validUTC(*expiresAt)) return invalid();
  if (!kind(quotaKind)) return invalid();
  if (usedBytes && !matchesByteCount(*usedBytes)) return invalid();
  if (quotaBytes && !matchesByteCount(*quotaBytes)) return invalid();
  if (resetAt && !validUTC(*resetAt)) return invalid();
  if (!validUTC(observedAt)) return invalid();
  if (!lengthWithin(sourceEndpointId, 1, 256)) return invalid();
  if (!lengthWithin(authorizationEvidence, 0, 512)) return invalid();
  // This works in both directions: a finite expiry without a date is refused, and so is a date
  // with "unlimited" or "unknown".
  if (expiresAt.has_value() != (expiryKind == "finite")) return invalid();
  // Unlike the expiry rule, this goes one way only: an unlimited or unknown quota may still carry
  // a byte count.
  if (quotaKind == "finite" && !quotaBytes) return invalid();
  if (serviceAllowed == "yes" && authorizationEvidence.empty()) return invalid();
  return okStatus();
}

Status Session::Validate() const {
  if (accountId.empty()) return invalid();
  if (!validEmail(email)) return invalid();
  if (!lengthWithin(token, 0, 8192)) return invalid();
  if (generation.empty()) return invalid();
  return okStatus();
}

// Members are checked one by one, with no rule tying, say, security to publicKey. "unsupported"
// counts as a valid protocol, so such a node does not cause its snapshot to be refused.
Status ProxyNode::Validate() const {
  if (!matchesDigest(id)) return invalid();
  if (!lengthWithin(name, 0, 256) || !lengthWithin(group, 0, 256)) return invalid();
  if (!oneOf(protocol, {"vless", "vmess", "trojan", "shadowsocks", "unsupported"})) {
    return invalid();
  }
  if (!lengthWithin(host, 0, 253)) return invalid();
  if (port < 0 || port > 65535) return invalid();
  if (!lengthWithin(credential, 0, 2048)) return invalid();
  if (!oneOf(transport, {"tcp", "ws"})) return invalid();
  if (!oneOf(security, {"tls", "reality", "none"})) return invalid();
  if (!oneOf(ipv6, {"unknown", "verified"})) return invalid();
  if (!matchesDigest(connectionFingerprint)) return invalid();
  return okStatus();
}

Status Snapshot::Validate() const {
  KN_TRY(account.Validate());
  for (const auto& node : nodes) KN_TRY(node.Validate());
  return ValidateOwn();
}

// The usable time may reach the sync time plus the maximum age, but not pass it. A sync at
// 1765860000000 with an age of 3600 seconds allows up to 1765863600000. The age is in seconds and
// the times in milliseconds, hence the factor of 1000.
Status Snapshot::ValidateOwn() const {
  if (!safeInteger(opSeq)) return invalid();
  if (nodes.size() > kMaxSnapshotNodes) return invalid();
  if (maxAgeAtCommitSec < 600 || maxAgeAtCommitSec > 604800) return invalid();
  if (quarantinedNodeCount < 0) return invalid();
  if (!matchesDigest(contentHash)) return invalid();
  if (!safeInteger(fullSyncCompletedAt) || !safeInteger(usableUntil)) return invalid();
  // Both ranges are checked above, so the sum cannot overflow.
  if (fullSyncCompletedAt + maxAgeAtCommitSec * 1000 < usableUntil) return invalid();
  return okStatus();
}

Status Persisted::Validate() const {
  KN_TRY(session.Validate());
  if (snapshot) KN_TRY(snapshot->Validate());
  if (account) KN_TRY(account->Validate());
  return ValidateOwn();
}

Status Persisted::ValidateOwn() const {
  // The match is exact, so older and newer versions are both refused, as is a default-constructed
  // record, whose version is 0.
  if (schemaVersion != kSchemaVersion) return invalid();
  if (!safeInteger(timeUpper)) return invalid();
  for (ErrorCode code : restrictions) {
    // The cast lets one comparison cover both ends, since a negative value would turn into a very
    // large one.
    if (static_cast<std::size_t>(code) >= kErrorCodeCount) return invalid();
  }
  return okStatus();
}

Status Preferences::Validate() const {
  if (!oneOf(mode, {"rule", "global"})) return invalid();
  // No node is fine, but a node id that is set and empty is refused.
  if (nodeId && !lengthWithin(*nodeId, 1, 256)) return invalid();
  if (!oneOf(closeBehavior, {"tray", "ask"})) return invalid();
  if (!oneOf(theme, {"light", "dark", "system"})) return invalid();
  return okStatus();
}

// A plain Preferences object has empty texts and fails Validate; the three set here make it pass.
Preferences Preferences::Defaults() {
  Preferences p;
  p.mode = "rule";
  p.closeBehavior = "tray";
  p.theme = "system";
  return p;
}

}  // namespace kestrove::desktop
