// The session-key provider: keeps the session store's 32-byte key in the user's credential store
// and hands out copies of it.
//
// Stored form (kept stable, so that keys written by one build are read by the next): one generic
// entry whose target name is "<service>:session-key" and whose user name is "session-key",
// holding the key as padded standard base64 (44 characters).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/desktop/core/storage/key_provider.h"

namespace kestrove::desktop {

// The per-user credential store: one secret text per target name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret text of the entry named `target`. `ErrKeychainItemMissing` only when the entry is
  // known not to exist; any other error when the store cannot be used or the entry cannot be
  // opened (no store running, a locked keyring, an unlock the user dismissed, a time-out).
  virtual Result<std::string> Read(const std::string& target, const std::string& user) = 0;
  // Creates the entry, or replaces the one of that target name.
  virtual Status Write(const std::string& target, const std::string& user,
                       const std::string& secret) = 0;
};

// "keychain item missing": the entry does not exist. Never leaves the provider.
Error ErrKeychainItemMissing();
bool isKeychainItemMissing(const Error& err);

// The entry "<service>:<account>" decoded as strict padded standard base64.
Result<std::string> readSystemSecret(CredentialStore& store, const std::string& service,
                                     const std::string& account);
// Writes `bytes` as padded standard base64 under "<service>:<account>".
Status writeSystemSecret(CredentialStore& store, const std::string& service,
                         const std::string& account, const std::string& bytes);

class systemKeyProvider final : public KeyProvider {
 public:
  // `service` is the build's application id.
  systemKeyProvider(std::string service, std::shared_ptr<CredentialStore> store,
                    RandomSource& random = osRandom());
  ~systemKeyProvider() override;
  systemKeyProvider(const systemKeyProvider&) = delete;
  systemKeyProvider& operator=(const systemKeyProvider&) = delete;

  // The cached key; else the stored one; else, with `create` and only when the entry is absent,
  // a new random key written to the store. Trouble with the store, or a stored text that is not
  // strict base64, gives `ErrSystemKeyStorageUnavailable`; a readable entry of another length
  // gives "STORAGE_LOCKED" and is left as it is.
  Result<std::string> Key(bool create) override;

 private:
  // Held across the whole call, store access included, so two first calls never make two keys.
  Mutex mu_;
  const std::string service_;
  const std::shared_ptr<CredentialStore> store_;
  RandomSource& random_;
  std::string cached_ KN_GUARDED_BY(mu_);
};

// Time limits of the system credential store. Every call to the store's service is bounded, so
// a hung service cannot hang start-up; an unlock prompt waits for a person and gets longer.
struct SystemCredentialStoreOptions {
  std::chrono::milliseconds callTimeout{5000};
  std::chrono::milliseconds unlockTimeout{60000};
};

// The operating system's credential store for this user (secret_linux.cpp on Linux).
std::shared_ptr<CredentialStore> NewSystemCredentialStore(
    SystemCredentialStoreOptions options = {});

}  // namespace kestrove::desktop
