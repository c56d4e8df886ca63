// Atomic file replacement for both programs: a reader of the destination sees the old file or
// the new one, never a mixture. The data is flushed before the rename and the directory after
// it. The rename is the moment of truth: once it is done the new file is in place for every
// reader, so a directory that cannot be flushed afterwards does not turn the replacement into a
// reported failure (the caller would believe the old file kept, which it no longer is).
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove {

// The parent directory of a path ("." when it has none, "/" for a name right below the root).
std::string parentDirectory(std::string_view path);

// Creates `dir` and its missing parents with `mode` (narrowed by the umask). Existing
// directories are left as they are; an existing non-directory fails. Each new directory's entry
// is flushed in its parent, so it exists after a power cut too.
Status makeDirectories(const std::string& dir, mode_t mode);

// Flushes a directory's entries (a new name, a rename) to the device. A file system that cannot
// flush directories is no failure: it keeps its entries as durable as it can anyway.
Status syncDirectory(const std::string& dir);

// Moves `source` over `destination`, replacing it, and flushes the destination's directory. Only
// the move can fail it: after the move the destination is the new file whatever the flush says.
Status replaceFile(const std::string& source, const std::string& destination);

// How the temporary file beside a destination is named.
enum class TemporaryName {
  kDecimal,  // "<destination>.<random decimal>.tmp"
  kNonce,    // "<destination>.<48 lower-case hexadecimal digits>.tmp" (24 random bytes)
};

// "<destination>.<48 lower-case hexadecimal digits from `random24`>.tmp".
std::string nonceTemporaryName(const std::string& destination,
                               std::span<const std::uint8_t, 24> random24);
// Whether `name` (a directory entry, without its directory) is the kNonce temporary name of a
// destination whose own entry is `destinationName`.
bool isNonceTemporaryOf(std::string_view destinationName, std::string_view name);
// Removes what a process that died between creating and moving a kNonce temporary file left
// beside `destination`: every regular file or symbolic link of its directory named as
// `isNonceTemporaryOf` says, and nothing else. A directory that does not exist holds none.
// Only for destinations whose writers are all stopped (or serialised with the caller).
Status removeNonceTemporaries(const std::string& destination);

enum class AtomicWriteMode {
  kReplace,     // an existing file is replaced (rename)
  kCreateOnly,  // an existing file stays: the write fails with the system's EEXIST (link)
};

// A new file that replaces `destination` only when committed. It is written beside the
// destination under a temporary name (`TemporaryName`), created exclusively with exactly `mode`;
// an uncommitted one is removed when it goes.
class AtomicFile {
 public:
  // Flushes a directory after the rename; tests give one that fails.
  using DirectorySync = std::function<Status(const std::string& dir)>;

  // Creates the missing directories of `destination` with `directoryMode` and the temporary file.
  static Result<AtomicFile> create(const std::string& destination, mode_t mode,
                                   mode_t directoryMode = 0700,
                                   TemporaryName naming = TemporaryName::kDecimal);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::string& temporaryPath() const { return temporary_; }
  Status write(std::string_view bytes);

  // Flushes and closes the new file, asks `guard` (when given) whether the replacement is still
  // wanted, then gives it the destination's name as `mode` says and flushes the directory. A
  // guard that answers no gives "CANCELLED" and leaves the destination untouched. After any
  // failure the temporary file is gone and the destination is as it was; once the new file has
  // the destination's name, the commit succeeds (a failing directory flush included).
  Status commit(const std::function<bool()>& guard = {},
                AtomicWriteMode mode = AtomicWriteMode::kReplace,
                const DirectorySync& sync = {});

 private:
  AtomicFile(std::string destination, std::string temporary, UniqueFd fd);
  Status failed(Error error);

  std::string destination_;
  std::string temporary_;
  UniqueFd fd_;
  bool done_ = false;  // moved over the destination, or removed
};

struct AtomicWriteOptions {
  mode_t mode = 0600;
  mode_t directoryMode = 0700;
  AtomicWriteMode how = AtomicWriteMode::kReplace;
  TemporaryName naming = TemporaryName::kDecimal;
  // Asked after the new content is safely on disk and before it replaces the old file.
  std::function<bool()> guard;
  // The directory flush after the rename (empty: `syncDirectory`).
  AtomicFile::DirectorySync sync;
};

// Writes `bytes` to `path` through an `AtomicFile`. Operating-system failures are plain errors
// naming the step, the file and the system's reason; a guard that answers no is "CANCELLED".
Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       const AtomicWriteOptions& options = {});
// The same with the file's mode and the default directory mode, without a guard.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       AtomicWriteMode how = AtomicWriteMode::kReplace);

}  // namespace kestrove
