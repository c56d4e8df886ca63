// One exchange with the helper over its socket: check the socket, read the helper's key, connect,
// prove the peer with a signed hello, send one request and check its reply. Every exchange opens
// its own connection, so exchanges never wait for each other.
//
// What the client trusts, and why:
// - the socket path must be a socket owned by root, and the peer's uid (SO_PEERCRED) must be 0:
//   only the service can listen there;
// - the hello reply must be signed by the key in the helper's directory, and that key file must be
//   a regular file that no one but root could have written, nor anything on the way to it, or a
//   local user could plant a key of their own and answer as the helper.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/ed25519.h"
#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::desktop {

// Where the helper is and what it must prove. The product's comes from `helperEndpoint`; tests
// point one at a server of their own.
struct HelperEndpoint {
  std::string socketPath;  // "/run/<productId>.helper.v1"
  std::string keyPath;     // "server-public.pem" in the helper's directory
  // The key's protection is checked up to this directory ("/": the whole path).
  std::string trustedRoot = "/";
  // The owner of the socket and the peer it must have; root, except in tests that run unprivileged.
  uid_t serviceUid = 0;
  std::string productId;
  std::string buildId;  // the native manifest's
};

// The product's endpoint for the application at `appRoot`.
HelperEndpoint helperEndpoint(std::string_view appRoot, std::string_view productId,
                              std::string_view buildId);

// The key file may be at most this large (bytes).
inline constexpr std::size_t kMaxKeyFileBytes = 8192;

// Time limits of one exchange, on top of the caller's context.
inline constexpr Duration kHeartbeatExchangeLimit = milliseconds(1800);
inline constexpr Duration kStageUpdateExchangeLimit = seconds(120);
inline constexpr Duration kExchangeLimit = milliseconds(11500);

class HelperPipe {
 public:
  // `clock` and `random` must outlive the pipe.
  HelperPipe(HelperEndpoint endpoint, Clock& clock, RandomSource& random);

  // One exchange of `request` (its action and members; the envelope is filled in here). The reply
  // when the helper answered "ok"; the helper's code when it is one of the client's codes, else
  // "COMPONENTS_UNAVAILABLE"; for every failure on the way (socket, key, hello, framing, checks of
  // the reply) "CANCELLED" when the exchange's context has ended, else "COMPONENTS_UNAVAILABLE".
  [[nodiscard]] Result<protocol::Response> exchange(const Context& ctx, protocol::Request request);

  const HelperEndpoint& endpoint() const { return endpoint_; }

 private:
  Result<protocol::Response> run(const Context& call, protocol::Request& request);
  // The verifier of `key`: the one kept from an earlier exchange while the key file still holds
  // that key, else a new one, kept from now on.
  Ed25519Verifier verifierFor(const Ed25519PublicKey& key) KN_EXCLUDES(verifierMu_);

  const HelperEndpoint endpoint_;
  Clock& clock_;
  RandomSource& random_;
  // Every exchange reads, checks and parses the key file again; what is kept is only OpenSSL's
  // key object and verifying context for the key it held last, whose look-ups in OpenSSL's
  // providers would otherwise be repeated at every heartbeat.
  Mutex verifierMu_;
  std::optional<Ed25519Verifier> verifier_ KN_GUARDED_BY(verifierMu_);
};

// The exchange's limit for `action`.
Duration exchangeLimit(protocol::Action action);

// The checks before dialling, each "COMPONENTS_UNAVAILABLE" on failure (exposed for tests).
[[nodiscard]] Status checkHelperSocket(const std::string& path, uid_t owner);
[[nodiscard]] Result<Ed25519PublicKey> readHelperKey(const std::string& path,
                                                     const std::string& trustedRoot);

}  // namespace kestrove::desktop
