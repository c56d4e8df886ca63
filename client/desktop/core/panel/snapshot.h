// The authorisation snapshot and the connect gate. Whether the user may connect is decided
// offline, from the account and node list of the last successful full sync, bound to the build,
// the account and the login that produced them, and usable only until a deadline.
//
// Everything here is a pure function of its inputs: the controller calls the gate and
// `TightenSnapshot` under its own lock with copies of its state; the sync task calls
// `Restriction` and `CreateSnapshot` on its own data. Only `CreateSnapshot` can fail.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "client/base/error_code.h"
#include "client/base/result.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/panel/subscription.h"

namespace kestrove::desktop {

// The bounds of a snapshot's maximum age, in seconds.
inline constexpr std::int64_t kMinSnapshotAgeSec = 600;
inline constexpr std::int64_t kMaxSnapshotAgeSec = 604800;

// The sticky restrictions: codes the sync reported for the current login, which keep the gate
// closed until a committed snapshot, a login or a logout clears them.
class RestrictionSet {
 public:
  RestrictionSet() = default;
  RestrictionSet(std::initializer_list<ErrorCode> codes);
  // From the session record's list; codes outside the table are ignored.
  explicit RestrictionSet(std::span<const ErrorCode> codes);

  void insert(ErrorCode code);
  bool contains(ErrorCode code) const;
  bool empty() const { return bits_.none(); }
  void clear() { bits_.reset(); }

  friend bool operator==(const RestrictionSet&, const RestrictionSet&) = default;

 private:
  std::bitset<kErrorCodeCount> bits_;
};

// The first reason why `account` may not be served at `now` (Unix ms), in this order: session
// invalid ("AUTH_INVALID"), banned ("ACCOUNT_BANNED"), no plan or service refused
// ("NO_SERVICE"), a finite expiry at or before now ("ACCOUNT_EXPIRED"), traffic used up
// ("QUOTA_EXHAUSTED"). "unknown" never restricts. Nothing when the account may be served.
std::optional<ErrorCode> Restriction(std::int64_t now, const Account& account);

// The expiry as Unix milliseconds, any fraction below a millisecond dropped (rounded towards the
// past). No expiry gives the largest value; a text that is not a date-time `validUTC` accepts
// gives the smallest, so an unreadable expiry counts as expired long ago.
std::int64_t expiryMillis(std::optional<std::string_view> expiresAt);

// The snapshot at the end of a full sync made at `now` (Unix ms) by sync number `syncNumber`,
// usable until the account expires or `maxAgeSec` has passed, whichever comes first.
// The account's own error when it breaks its record rules; "INVALID_INPUT" for a maximum age
// outside 600..604800, a negative now, a deadline beyond the safe-integer range, a sync number
// outside 0..2^53-1, or nodes the snapshot record cannot hold. The result always validates.
Result<Snapshot> CreateSnapshot(const BuildConfig& build, const Session& session,
                                const Account& account, ParsedNodes parsed, std::int64_t now,
                                std::int64_t maxAgeSec, std::int64_t syncNumber);

// `snapshot` with its deadline lowered to what `maxAgeSec` (clamped to 0..604800) allows from
// the sync time, and to `account`'s expiry when one is given. The deadline never rises.
Snapshot TightenSnapshot(std::int64_t maxAgeSec, const Account* account, Snapshot snapshot);

// Whether a connection may start now: nothing when the gate is open, otherwise the code that
// explains why not. `session` and `snapshot` may be null (none). `syncAttempted` is whether a
// sync has been attempted since start-up; `clockTrusted` and `now` come from the conservative
// clock. Maintenance windows and node operations are the caller's to apply.
std::optional<ErrorCode> SnapshotGate(const BuildConfig& build, const Session* session,
                                      const Snapshot* snapshot, bool syncAttempted,
                                      bool clockTrusted, std::int64_t now,
                                      const RestrictionSet& restrictions);

}  // namespace kestrove::desktop
