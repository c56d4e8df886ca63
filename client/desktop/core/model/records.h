// The records the desktop client keeps about its user, in their stored and exchanged form: the
// normalised `Account`, the logged-in `Session`, one subscription node `ProxyNode`, the
// authorisation `Snapshot` built from them, the session record `Persisted` that holds all of
// these on disk, and the user's `Preferences`.
//
// Members appear in their JSON order with their JSON keys as names. Each record's `Validate` is
// run by the strict decoder after its members (innermost first) and again by every store on
// save; `Snapshot` and `Persisted` also validate what they hold, so a record built in memory gets
// the same checks (the decoder runs their `ValidateOwn`, as it has validated what they hold
// already). Every failure is "INVALID_INPUT". Text limits count code points.
//
// Lists are always present (written [] when empty); a member that may be null is a
// std::optional declared kNullable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/error_code.h"
#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// Integers in every stored or exchanged document stay within plus or minus this.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
inline constexpr std::size_t kMaxSnapshotNodes = 5000;

struct Account {
  std::string accountId;                  // 1 to 256
  std::string email;                      // validEmail
  std::string planName;                   // at most 256
  std::string sessionStatus;              // "valid", "invalid", "unknown"
  std::string serviceAllowed;             // "yes", "no", "unknown"
  std::string banned;                     // "yes", "no", "unknown"
  std::string hasPlan;                    // "yes", "no", "unknown"
  std::string trafficExhausted;           // "yes", "no", "unknown"
  std::string expiryKind;                 // "finite", "unlimited", "unknown"
  std::optional<std::string> expiresAt;   // RFC 3339; present exactly when expiryKind is finite
  std::string quotaKind;                  // "finite", "unlimited", "unknown"
  std::optional<std::string> usedBytes;   // decimal byte count
  std::optional<std::string> quotaBytes;  // decimal byte count; required when quotaKind is finite
  std::optional<std::string> resetAt;     // RFC 3339
  std::string observedAt;                 // RFC 3339
  std::string sourceEndpointId;           // 1 to 256: the API endpoint that answered
  std::string authorizationEvidence;      // at most 512; not empty when serviceAllowed is yes

  Status Validate() const;

  friend bool operator==(const Account&, const Account&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("accountId", &Account::accountId),
        jsonField("email", &Account::email),
        jsonField("planName", &Account::planName),
        jsonField("sessionStatus", &Account::sessionStatus),
        jsonField("serviceAllowed", &Account::serviceAllowed),
        jsonField("banned", &Account::banned),
        jsonField("hasPlan", &Account::hasPlan),
        jsonField("trafficExhausted", &Account::trafficExhausted),
        jsonField("expiryKind", &Account::expiryKind),
        jsonField("expiresAt", &Account::expiresAt, kNullable),
        jsonField("quotaKind", &Account::quotaKind),
        jsonField("usedBytes", &Account::usedBytes, kNullable),
        jsonField("quotaBytes", &Account::quotaBytes, kNullable),
        jsonField("resetAt", &Account::resetAt, kNullable),
        jsonField("observedAt", &Account::observedAt),
        jsonField("sourceEndpointId", &Account::sourceEndpointId),
        jsonField("authorizationEvidence", &Account::authorizationEvidence),
    };
  }
};

struct Session {
  std::string accountId;   // not empty
  std::string email;       // validEmail
  std::string token;       // at most 8192, may be empty
  std::string generation;  // not empty: a fresh UUID per login, the staleness token of results

  Status Validate() const;

  friend bool operator==(const Session&, const Session&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("accountId", &Session::accountId),
        jsonField("email", &Session::email),
        jsonField("token", &Session::token),
        jsonField("generation", &Session::generation),
    };
  }
};

// One subscription node as stored. The optional members without kNullable are left out when
// unset and may be missing when read; a set empty text is written.
struct ProxyNode {
  std::string id;  // 64 lower-case hexadecimal digits
  std::string name;
  std::string group;
  std::optional<std::string> region;
  std::int64_t order = 0;
  std::string protocol;    // "vless", "vmess", "trojan", "shadowsocks", "unsupported"
  std::string host;        // at most 253
  std::int64_t port = 0;   // 0 to 65535
  std::string credential;  // at most 2048
  std::optional<std::string> method;
  std::string transport;  // "tcp", "ws"
  std::string security;   // "tls", "reality", "none"
  std::optional<std::string> sni;
  std::optional<std::string> flow;
  std::optional<std::string> publicKey;
  std::optional<std::string> shortId;
  std::optional<std::string> fingerprint;
  std::optional<std::string> wsPath;
  std::optional<std::string> wsHost;
  bool compatible = false;
  std::optional<std::string> incompatibility;
  bool tcp = false;
  bool udp = false;
  std::string ipv6;                   // "unknown", "verified"
  std::string connectionFingerprint;  // 64 lower-case hexadecimal digits
  std::string source;

  Status Validate() const;

  friend bool operator==(const ProxyNode&, const ProxyNode&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &ProxyNode::id),
        jsonField("name", &ProxyNode::name),
        jsonField("group", &ProxyNode::group),
        jsonField("region", &ProxyNode::region, kNullable),
        jsonField("order", &ProxyNode::order),
        jsonField("protocol", &ProxyNode::protocol),
        jsonField("host", &ProxyNode::host),
        jsonField("port", &ProxyNode::port),
        jsonField("credential", &ProxyNode::credential),
        jsonField("method", &ProxyNode::method, kOmitEmpty),
        jsonField("transport", &ProxyNode::transport),
        jsonField("security", &ProxyNode::security),
        jsonField("sni", &ProxyNode::sni, kOmitEmpty),
        jsonField("flow", &ProxyNode::flow, kOmitEmpty),
        jsonField("publicKey", &ProxyNode::publicKey, kOmitEmpty),
        jsonField("shortId", &ProxyNode::shortId, kOmitEmpty),
        jsonField("fingerprint", &ProxyNode::fingerprint, kOmitEmpty),
        jsonField("wsPath", &ProxyNode::wsPath, kOmitEmpty),
        jsonField("wsHost", &ProxyNode::wsHost, kOmitEmpty),
        jsonField("compatible", &ProxyNode::compatible),
        jsonField("incompatibility", &ProxyNode::incompatibility, kNullable),
        jsonField("tcp", &ProxyNode::tcp),
        jsonField("udp", &ProxyNode::udp),
        jsonField("ipv6", &ProxyNode::ipv6),
        jsonField("connectionFingerprint", &ProxyNode::connectionFingerprint),
        jsonField("source", &ProxyNode::source),
    };
  }
};

// The authorisation snapshot. The identity members are compared with the build and the session
// by the connect gate, not here.
struct Snapshot {
  std::string productId;
  std::string environment;
  std::string adapterId;
  std::string accountId;
  std::string sessionGeneration;
  std::int64_t opSeq = 0;  // safe-integer range
  Account account;
  std::vector<ProxyNode> nodes;           // at most 5000
  std::int64_t fullSyncCompletedAt = 0;   // Unix ms, safe-integer range
  std::int64_t usableUntil = 0;           // Unix ms, safe-integer range, within the max age
  std::int64_t maxAgeAtCommitSec = 0;     // 600 to 604800
  std::int64_t quarantinedNodeCount = 0;  // 0 or more
  bool authoritativeEmpty = false;
  std::string contentHash;  // 64 lower-case hexadecimal digits

  // The account and every node, then the snapshot's own members.
  Status Validate() const;
  // The snapshot's own members only (the decoder has validated the account and the nodes).
  Status ValidateOwn() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("productId", &Snapshot::productId),
        jsonField("environment", &Snapshot::environment),
        jsonField("adapterId", &Snapshot::adapterId),
        jsonField("accountId", &Snapshot::accountId),
        jsonField("sessionGeneration", &Snapshot::sessionGeneration),
        jsonField("opSeq", &Snapshot::opSeq),
        jsonField("account", &Snapshot::account),
        jsonField("nodes", &Snapshot::nodes),
        jsonField("fullSyncCompletedAt", &Snapshot::fullSyncCompletedAt),
        jsonField("usableUntil", &Snapshot::usableUntil),
        jsonField("maxAgeAtCommitSec", &Snapshot::maxAgeAtCommitSec),
        jsonField("quarantinedNodeCount", &Snapshot::quarantinedNodeCount),
        jsonField("authoritativeEmpty", &Snapshot::authoritativeEmpty),
        jsonField("contentHash", &Snapshot::contentHash),
    };
  }
};

// The session record. Restrictions travel as error-code names; a name outside the table is
// refused when read.
struct Persisted {
  std::int64_t schemaVersion = 0;  // exactly 1
  std::string productId;           // compared with the build by the controller
  std::string environment;         // likewise
  Session session;
  std::optional<Snapshot> snapshot;
  std::optional<Account> account;
  std::vector<ErrorCode> restrictions;
  std::int64_t timeUpper = 0;  // Unix ms, safe-integer range: the conservative clock's high mark

  static constexpr std::int64_t kSchemaVersion = 1;

  // The session, snapshot and account, then the record's own members.
  Status Validate() const;
  // The record's own members only (the decoder has validated the others).
  Status ValidateOwn() const;

  friend bool operator==(const Persisted&, const Persisted&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &Persisted::schemaVersion),
        jsonField("productId", &Persisted::productId),
        jsonField("environment", &Persisted::environment),
        jsonField("session", &Persisted::session),
        jsonField("snapshot", &Persisted::snapshot, kNullable),
        jsonField("account", &Persisted::account, kNullable),
        jsonField("restrictions", &Persisted::restrictions),
        jsonField("timeUpper", &Persisted::timeUpper),
    };
  }
};

struct Preferences {
  std::string mode;                   // "rule", "global"
  std::optional<std::string> nodeId;  // 1 to 256 when set; unset for automatic choice
  bool autoConnect = false;
  bool launchAtLogin = false;
  std::string closeBehavior;  // "tray", "ask"
  std::string theme;          // "light", "dark", "system"

  Status Validate() const;

  // Rule mode, no node, auto-connect and launch at login off, "tray", "system".
  static Preferences Defaults();

  friend bool operator==(const Preferences&, const Preferences&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("mode", &Preferences::mode),
        jsonField("nodeId", &Preferences::nodeId, kNullable),
        jsonField("autoConnect", &Preferences::autoConnect),
        jsonField("launchAtLogin", &Preferences::launchAtLogin),
        jsonField("closeBehavior", &Preferences::closeBehavior),
        jsonField("theme", &Preferences::theme),
    };
  }
};

}  // namespace kestrove::desktop
