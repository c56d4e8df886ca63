/*
 * Keeps the session record sealed in one file and a decoded copy in memory, with a mode that
 * records which of the two can be relied on. A save encodes the record, reads it back strictly,
 * fetches the key, seals under a new nonce and replaces the file; a load runs the reverse path and
 * locks the store when an existing file cannot be opened. One mutex covers each operation from
 * start to end, so mode and memory change together.
 */
#include "client/desktop/core/storage/secure_store.h"

#include <openssl/crypto.h>

#include <utility>

#include "client/base/json_codec.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/storage/session_file.h"

namespace kestrove::desktop {
namespace {

// Overwrites a buffer that held a key or the plaintext record (the panel token) before it is
// released.
class Wiped {
 public:
  // Keeps a reference, so it must be declared after the string it covers: it is then destroyed
  // first, while the buffer still exists.
  explicit Wiped(std::string& bytes) : bytes_(bytes) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

 private:
  std::string& bytes_;
};

Error storageFailed(Error cause) {
  return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(cause));
}

}  // namespace

SecureStore::SecureStore(std::string path, std::shared_ptr<KeyProvider> provider,
                         RandomSource& random)
    : path_(std::move(path)), provider_(std::move(provider)), random_(random) {}

Result<std::string> SecureStore::key(bool create) {
  if (!provider_) return ErrSystemKeyStorageUnavailable();
  KN_ASSIGN_OR_RETURN(std::string bytes, provider_->Key(create));
  // A key of the wrong length gives a different error from unavailable storage, so a save reports
  // a failure instead of falling back to memory.
  if (bytes.size() != kSessionKeySize) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return Error::plain("invalid encryption key");
  }
  return bytes;
}

Status SecureStore::Save(const Persisted& record, const Guard& guard) {
  MutexLock lock(mu_);
  if (guard && !guard()) return NewAppError(ErrorCode::CANCELLED);
  // Refusing here, before any key is requested, keeps a file that could not be opened from being
  // overwritten.
  if (mode_ == kModeLocked) return NewAppError(ErrorCode::STORAGE_LOCKED);

  Result<std::string> encoded = EncodeJSON(record);
  if (!encoded.ok()) return storageFailed(std::move(encoded).error());
  std::string& plaintext = *encoded;
  Wiped wipePlaintext(plaintext);
  if (plaintext.size() > kSessionPlaintextLimit) return NewAppError(ErrorCode::STORAGE_FAILED);
  // What is kept, in memory or on disk, is exactly what a later load reads back.
  Persisted decoded;
  if (Status read = DecodeStrict(plaintext, decoded, kSessionPlaintextLimit); !read.ok()) {
    return storageFailed(std::move(read).error());
  }

  Result<std::string> sessionKey = key(true);
  if (!sessionKey.ok()) {
    if (isSystemKeyStorageUnavailable(sessionKey.error())) {
      mode_ = kModeMemory;
      memory_ = std::move(decoded);
      return okStatus();
    }
    return storageFailed(std::move(sessionKey).error());
  }
  Wiped wipeKey(*sessionKey);

  // Each save draws a new nonce, because AES-GCM loses its protection when a nonce is repeated
  // under the same key.
  Result<std::string> nonce = randomBytes(random_, kSessionNonceSize);
  if (!nonce.ok()) return storageFailed(std::move(nonce).error());
  Result<std::string> file = sealSessionFile(*sessionKey, *nonce, plaintext);
  if (!file.ok()) return storageFailed(std::move(file).error());

  if (Status written = AtomicWrite(path_, *file, guard); !written.ok()) {
    // A cancellation passes through with its own code, and the mode and the record in memory stay
    // as they were.
    if (CodeOf(written.error()) == ErrorCode::CANCELLED) return written;
    return storageFailed(std::move(written).error());
  }
  // The file is replaced in any case; the record in memory follows only a change still wanted.
  if (!guard || guard()) memory_ = std::move(decoded);
  mode_ = kModeEncrypted;
  return okStatus();
}

Result<std::optional<Persisted>> SecureStore::Load() {
  MutexLock lock(mu_);
  Result<std::string> file = readBounded(path_, kSessionFileLimit);
  if (!file.ok()) {
    if (!isNotExist(file.error())) return storageFailed(std::move(file).error());
    // First use on this machine makes the key now, so that the first save has one.
    Result<std::string> sessionKey = key(true);
    if (sessionKey.ok()) OPENSSL_cleanse(sessionKey->data(), sessionKey->size());
    mode_ = sessionKey.ok() ? kModeEncrypted : kModeMemory;
    return memory_;
  }

  auto lockOut = [this]() KN_REQUIRES(mu_) {
    mode_ = kModeLocked;
    return NewAppError(ErrorCode::STORAGE_LOCKED);
  };
  // No key is created for an existing file: a new random key could not open it.
  Result<std::string> sessionKey = key(false);
  if (!sessionKey.ok()) {
    mode_ = kModeLocked;
    return Error::wrap(ErrorCode::STORAGE_LOCKED, std::move(sessionKey).error());
  }
  Wiped wipeKey(*sessionKey);

  Result<std::string> plaintext = openSessionFile(*sessionKey, *file);
  if (!plaintext.ok()) return lockOut();
  Wiped wipePlaintext(*plaintext);
  Persisted record;
  if (!DecodeStrict(*plaintext, record, kSessionPlaintextLimit).ok()) return lockOut();

  memory_ = record;
  mode_ = kModeEncrypted;
  return std::optional<Persisted>(std::move(record));
}

Status SecureStore::Clear() {
  MutexLock lock(mu_);
  // The file goes first, so if removal fails the record and the mode are unchanged. Success also
  // ends the locked mode.
  if (Status removed = RemoveFile(path_); !removed.ok()) {
    return storageFailed(std::move(removed).error());
  }
  memory_.reset();
  // Clearing only looks for a key. If none exists the mode becomes "memory", and the next save may
  // create a key and return it to "encrypted".
  Result<std::string> sessionKey = key(false);
  if (sessionKey.ok()) OPENSSL_cleanse(sessionKey->data(), sessionKey->size());
  mode_ = sessionKey.ok() ? kModeEncrypted : kModeMemory;
  return okStatus();
}

std::string SecureStore::Mode() {
  MutexLock lock(mu_);
  return mode_;
}

}  // namespace kestrove::desktop
