// The helper's Ed25519 identity: the private key in the state directory signs every hello, the
// public key beside the helper lets the desktop client know it speaks to this helper.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/base/ed25519.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

inline constexpr std::string_view kServerKeyFile = "server-key.pk8";
inline constexpr std::string_view kServerPublicFile = "server-public.pem";

class ServerIdentity {
 public:
  // `isProtected` is the protected-file test the key file must pass before it is read.
  ServerIdentity(std::string stateDir, std::string helperDir, ProtectedFileTest isProtected);

  std::string keyPath() const { return stateDir_ + "/" + std::string(kServerKeyFile); }
  std::string publicPath() const { return helperDir_ + "/" + std::string(kServerPublicFile); }

  // The installer's step: creates the private key when there is none (PKCS#8 DER, 0600, written
  // atomically and never over an existing key) and writes the public key's PEM (0644), replacing
  // an earlier one. A key file that is there but holds no Ed25519 key (cut short, overwritten),
  // or fails the protected-file test, is replaced by a new key: no hello could ever be signed
  // with the one, and the other is not known to be ours. Call it only
  // while holding the machine-wide lock, so two processes never make two keys.
  Status ensure() KN_EXCLUDES(mu_);

  // The private key, read again on every call: the file must pass the protected-file test and
  // hold a PKCS#8 Ed25519 key, else "COMPONENTS_UNAVAILABLE" (a failed test or read is passed on).
  // The key decoded last is kept with the digest of the file's bytes, and used again while the
  // file holds the same bytes.
  Result<Ed25519PrivateKey> serverKey() const KN_EXCLUDES(keyMu_);

  // The hello signature for `challenge` ("INVALID_INPUT" when it is not a token). A key file that
  // is protected but cannot be read as a key is recreated first (with its public PEM), under the
  // identity's lock; the service holds the machine-wide lock all the while.
  Result<std::string> signHello(std::string_view challenge, std::string_view productId,
                                std::string_view buildId) KN_EXCLUDES(mu_);

 private:
  Status ensureLocked() KN_REQUIRES(mu_);

  const std::string stateDir_;
  const std::string helperDir_;
  const ProtectedFileTest isProtected_;
  Mutex mu_;
  mutable Mutex keyMu_;
  mutable std::optional<Ed25519PrivateKey> decoded_ KN_GUARDED_BY(keyMu_);
  mutable std::string decodedFrom_ KN_GUARDED_BY(keyMu_);  // SHA-256 of the file's bytes
};

}  // namespace kestrove::helper
