/*
 * Turns the text entries of a CredentialStore into one cached 32-byte key. A key request tries the
 * cache, then reads and decodes the entry, and only when the entry is absent and creation is
 * allowed does it draw random bytes and store them. The missing-entry error steers that last step
 * and is replaced before the result reaches the caller.
 */
#include "client/desktop/secret.h"

#include <openssl/crypto.h>

#include <string_view>
#include <utility>

#include "client/base/encoding.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

constexpr std::string_view kItemMissing = "keychain item missing";
constexpr std::string_view kSessionKeyAccount = "session-key";
constexpr std::size_t kKeySize = 32;

// clear() alone would leave the bytes in the buffer; OPENSSL_cleanse overwrites them in a way the
// optimiser does not drop. It covers size() bytes, so wipe before shortening a string.
void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

Error ErrKeychainItemMissing() {
  return Error::plain(std::string(kItemMissing));
}

bool isKeychainItemMissing(const Error& err) {
  // Walking the causes finds the error under any wrapping; the code check keeps a coded error with
  // the same text from matching.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->ownCode() && e->message() == kItemMissing) return true;
  }
  return false;
}

Result<std::string> readSystemSecret(CredentialStore& store, const std::string& service,
                                     const std::string& account) {
  KN_ASSIGN_OR_RETURN(std::string text, store.Read(service + ":" + account, account));
  Result<std::string> bytes = base64Decode(text, Base64Form::Standard);
  // Wiped before the result is checked, so the failure path drops the text too.
  wipe(text);
  if (!bytes.ok()) return Error::wrap("stored secret is not base64", std::move(bytes).error());
  return bytes;
}

Status writeSystemSecret(CredentialStore& store, const std::string& service,
                         const std::string& account, const std::string& bytes) {
  std::string text = base64Encode(bytes, Base64Form::Standard);
  Status written = store.Write(service + ":" + account, account, text);
  wipe(text);
  return written;
}

systemKeyProvider::systemKeyProvider(std::string service, std::shared_ptr<CredentialStore> store,
                                     RandomSource& random)
    : service_(std::move(service)), store_(std::move(store)), random_(random) {}

systemKeyProvider::~systemKeyProvider() {
  wipe(cached_);
}

Result<std::string> systemKeyProvider::Key(bool create) {
  MutexLock lock(mu_);
  // The length doubles as the loaded flag: cached_ stays empty until a call has fully succeeded.
  if (cached_.size() == kKeySize) return std::string(cached_);
  if (!store_) return ErrSystemKeyStorageUnavailable();

  const std::string account(kSessionKeyAccount);
  Result<std::string> candidate = readSystemSecret(*store_, service_, account);
  // Only an entry known to be absent is created; a locked or unreachable store never is, or the
  // new key would orphan the session file sealed under the old one.
  if (!candidate.ok() && isKeychainItemMissing(candidate.error()) && create) {
    candidate = randomBytes(random_, kKeySize);
    if (candidate.ok()) {
      if (Status written = writeSystemSecret(*store_, service_, account, *candidate);
          !written.ok()) {
        // A key that could not be stored is neither returned nor cached, so nothing gets sealed
        // under a key the store does not hold.
        wipe(*candidate);
        candidate = std::move(written).error();
      }
    }
  }
  if (!candidate.ok()) {
    if (isKeychainItemMissing(candidate.error())) return ErrSystemKeyStorageUnavailable();
    return Error::wrap(ErrSystemKeyStorageUnavailable().message(), std::move(candidate).error());
  }
  if (candidate->size() != kKeySize) {
    wipe(*candidate);
    return NewAppError(ErrorCode::STORAGE_LOCKED);
  }
  cached_ = *candidate;
  return candidate;
}

}  // namespace kestrove::desktop
