// The encrypted session store. The session record holds the user's panel token, so it is only
// ever written sealed with AES-256-GCM (session_file.h) under a key from a `KeyProvider`:
//
//   "encrypted"  the key storage works; saves go to the file
//   "memory"     no usable key storage; the record lives in this process only and nothing is
//                written (no plain-file fallback)
//   "locked"     a file exists that cannot be opened (no key, wrong magic, too short, failed
//                authentication, invalid record); every save is refused so the file stays as it
//                is, until `Clear` (logout) or a later `Load` that succeeds
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/desktop/core/storage/key_provider.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/storage/storage.h"

namespace kestrove::desktop {

inline constexpr char kSessionFileName[] = "session.v2.enc";
inline constexpr std::size_t kSessionPlaintextLimit = 33554432;
// The plaintext limit and room for the header and the tag.
inline constexpr std::int64_t kSessionFileLimit = 33554560;

inline constexpr char kModeMemory[] = "memory";
inline constexpr char kModeEncrypted[] = "encrypted";
inline constexpr char kModeLocked[] = "locked";

// How the controller keeps its session record.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Deletes the file and forgets the record. Nothing or "STORAGE_FAILED".
  virtual Status Clear() = 0;
  // The stored record; with no file, the record a memory-mode save kept in this run, if any.
  // "STORAGE_LOCKED" or "STORAGE_FAILED" on failure.
  virtual Result<std::optional<Persisted>> Load() = 0;
  // "memory", "encrypted" or "locked".
  virtual std::string Mode() = 0;
  // Nothing, "CANCELLED", "STORAGE_LOCKED" or "STORAGE_FAILED". The guard is asked before
  // anything is done, before the file is replaced and after it was.
  virtual Status Save(const Persisted& record, const Guard& guard) = 0;
};

class SecureStore final : public SessionStore {
 public:
  // `path` is the file's full path; `provider` may be null (no key storage at all).
  SecureStore(std::string path, std::shared_ptr<KeyProvider> provider,
              RandomSource& random = osRandom());
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  Status Clear() override;
  Result<std::optional<Persisted>> Load() override;
  std::string Mode() override;
  Status Save(const Persisted& record, const Guard& guard) override;

 private:
  // The provider's key, which must be exactly 32 bytes.
  Result<std::string> key(bool create) KN_REQUIRES(mu_);

  // Held for the whole of every operation, provider and guard calls included; neither may call
  // back into the store.
  Mutex mu_;
  const std::string path_;
  const std::shared_ptr<KeyProvider> provider_;
  RandomSource& random_;
  std::string mode_ KN_GUARDED_BY(mu_) = kModeMemory;
  std::optional<Persisted> memory_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop
