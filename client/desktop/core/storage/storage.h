// Files of the client's data directory. Every write goes through `AtomicWrite`, so a reader sees
// the old content or the new one, never a mixture, and a completed write survives a power loss;
// every read goes through `readBounded`, so no file can make the client read more than it asked
// for. `JSONStore` keeps one typed record in one file on top of both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {

// Asked at the last moment, after the new content is safely on disk and before it replaces the
// old file: whether the change is still wanted. An empty guard always answers yes.
using Guard = std::function<bool()>;

// Writes `bytes` to `path` by way of a new owner-only temporary file beside it, flushed to the
// device and then renamed over the target; the directory is flushed too, so the rename itself is
// durable. Missing directories are created with owner-only permissions. A guard that answers no
// gives "CANCELLED" and leaves the target untouched. Platform failures come back as plain errors
// (describing the step, the path and the system's reason); no temporary file is left behind by a
// failed or cancelled write.
Status AtomicWrite(const std::string& path, std::string_view bytes, const Guard& guard);

// The whole file, when it holds at most `limit` bytes. A file that cannot be opened gives the
// plain platform error (test it with `isNotExist`); a read failure, a file longer than `limit`
// and anything that is not a regular file give "STORAGE_FAILED".
Result<std::string> readBounded(const std::string& path, std::int64_t limit);

// Deletes `path`; a file that does not exist is no failure. The directory is flushed afterwards,
// so a deleted file (a logged-out session) does not come back after a power loss.
Status RemoveFile(const std::string& path);

// Whether `err` (or an error it wraps) says that a file or directory does not exist.
bool isNotExist(const Error& err);

// One typed record kept in one file: what the preferences, the policy and release records and
// the rule cache are loaded from and saved through.
template <typename T>
class ValueStore {
 public:
  virtual ~ValueStore() = default;
  // The record, or nothing when the file does not exist; "STORAGE_FAILED" when it cannot be read
  // or does not hold a valid record.
  virtual Result<std::optional<T>> Load() = 0;
  // Nothing, "CANCELLED" (the guard said no; the old file is kept) or "STORAGE_FAILED".
  virtual Status Save(const T& value, const Guard& guard) = 0;
};

// A `ValueStore` over one JSON file. It writes only what the strict reader accepts back: the
// canonical encoding is decoded again (every `Validate` included) before anything reaches the
// disk, and the same byte limit holds for writing and reading. The store keeps no copy of the
// record; each `Load` reads the file anew. `Save` and `Load` of one store are serialised; the
// guard runs under that lock, so it must not use the same store.
template <typename T>
class JSONStore final : public ValueStore<T> {
 public:
  JSONStore(std::string path, std::int64_t maxBytes)
      : path_(std::move(path)), maxBytes_(maxBytes) {}
  JSONStore(const JSONStore&) = delete;
  JSONStore& operator=(const JSONStore&) = delete;

  Status Save(const T& value, const Guard& guard) override {
    MutexLock lock(mu_);
    Result<std::string> encoded = EncodeJSON(value);
    if (!encoded.ok()) return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(encoded).error());
    if (!withinLimit(encoded->size())) return NewAppError(ErrorCode::STORAGE_FAILED);
    // Data the reader would refuse never reaches the disk.
    T readBack{};
    if (Status decoded = DecodeStrict(*encoded, readBack, limit()); !decoded.ok()) {
      return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(decoded).error());
    }
    Status written = AtomicWrite(path_, *encoded, guard);
    if (written.ok()) return written;
    if (CodeOf(written.error()) == ErrorCode::CANCELLED) return written;
    return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(written).error());
  }

  Result<std::optional<T>> Load() override {
    MutexLock lock(mu_);
    Result<std::string> bytes = readBounded(path_, maxBytes_);
    if (!bytes.ok()) {
      if (isNotExist(bytes.error())) return std::optional<T>();
      return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(bytes).error());
    }
    T value{};
    if (Status decoded = DecodeStrict(*bytes, value, limit()); !decoded.ok()) {
      return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(decoded).error());
    }
    return std::optional<T>(std::move(value));
  }

  const std::string& path() const { return path_; }

 private:
  bool withinLimit(std::size_t size) const {
    return maxBytes_ >= 0 &&
           static_cast<std::uint64_t>(size) <= static_cast<std::uint64_t>(maxBytes_);
  }
  std::size_t limit() const { return maxBytes_ < 0 ? 0 : static_cast<std::size_t>(maxBytes_); }

  // Serialises `Save` and `Load`: what it guards is the file, not a member.
  Mutex mu_;
  const std::string path_;
  const std::int64_t maxBytes_;
};

}  // namespace kestrove::desktop
