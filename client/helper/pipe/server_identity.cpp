#include "client/helper/pipe/server_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "client/base/pem.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {
namespace {

// A PKCS#8 Ed25519 key is 48 bytes; anything much larger is not one.
constexpr std::size_t kKeyFileLimit = 4096;

// The key file's bytes, at most kKeyFileLimit + 1 of them, never through a symbolic link.
Result<std::string> readKeyFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return osFailure("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return osFailure("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  std::string bytes;
  std::array<char, 1024> chunk;
  while (bytes.size() <= kKeyFileLimit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("read " + path, errno);
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the failure of serverKey says the file is there and protected but holds no key: the
// one case a new key mends.
bool corruptKey(const Error& error) {
  return error.ownCode() == ErrorCode::COMPONENTS_UNAVAILABLE;
}

}  // namespace

ServerIdentity::ServerIdentity(std::string stateDir, std::string helperDir,
                               ProtectedFileTest isProtected)
    : stateDir_(std::move(stateDir)),
      helperDir_(std::move(helperDir)),
      isProtected_(std::move(isProtected)) {}

Result<Ed25519PrivateKey> ServerIdentity::serverKey() const {
  const std::string path = keyPath();
  KN_TRY(isProtected_(path));
  KN_ASSIGN_OR_RETURN(const std::string der, readKeyFile(path));
  if (der.size() > kKeyFileLimit) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  KN_ASSIGN_OR_RETURN(const std::string bytes, sha256Hex(der));
  {
    MutexLock lock(keyMu_);
    if (decoded_ && decodedFrom_ == bytes) return *decoded_;
  }
  Result<Ed25519PrivateKey> key = Ed25519PrivateKey::fromPKCS8(der);
  if (!key.ok()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  MutexLock lock(keyMu_);
  decoded_ = *key;
  decodedFrom_ = bytes;
  return key;
}

Status ServerIdentity::ensure() {
  MutexLock lock(mu_);
  return ensureLocked();
}

Status ServerIdentity::ensureLocked() {
  const std::string path = keyPath();
  if (!exists(path)) {
    KN_ASSIGN_OR_RETURN(const Ed25519PrivateKey fresh, Ed25519PrivateKey::generate());
    KN_TRY(writeFileAtomic(path, fresh.toPKCS8(), 0600, AtomicWrite::kCreateOnly));
  }
  Result<Ed25519PrivateKey> key = serverKey();
  if (!key.ok() && (corruptKey(key.error()) ||
                    key.error().ownCode() == ErrorCode::PERMISSION_REQUIRED)) {
    // A file that holds no key, or one that someone but root could have changed, signs nothing
    // trustworthy: a new key replaces it, and the public key below follows.
    KN_ASSIGN_OR_RETURN(const Ed25519PrivateKey fresh, Ed25519PrivateKey::generate());
    KN_TRY(writeFileAtomic(path, fresh.toPKCS8(), 0600, AtomicWrite::kReplace));
    key = serverKey();
  }
  if (!key.ok()) return key.error();
  const std::string pem = encodePEM("PUBLIC KEY", key->publicKey().toSPKI());
  return writeFileAtomic(publicPath(), pem, 0644);
}

Result<std::string> ServerIdentity::signHello(std::string_view challenge,
                                              std::string_view productId,
                                              std::string_view buildId) {
  if (!protocol::validToken(challenge)) return failure(ErrorCode::INVALID_INPUT);
  Result<Ed25519PrivateKey> key = serverKey();
  if (!key.ok() && corruptKey(key.error())) {
    MutexLock lock(mu_);
    // Another connection may have mended it meanwhile.
    key = serverKey();
    if (!key.ok() && corruptKey(key.error())) {
      KN_TRY(ensureLocked());
      key = serverKey();
    }
  }
  if (!key.ok()) return key.error();
  return protocol::signHelloMessage(*key, challenge, productId, buildId);
}

}  // namespace kestrove::helper
