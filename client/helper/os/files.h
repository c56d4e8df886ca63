// Files of the helper: atomic writes and copies (a reader sees the old file or the new one, never
// part of either, also across a power cut), moves with write-through, and file digests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/atomic_file.h"
#include "client/base/result.h"

namespace kestrove::helper {

// Files larger than this are not digested.
inline constexpr std::uint64_t kDigestFileLimit = 2'147'483'648;

// Directories, moves and atomic writes are the shared ones (client/base/atomic_file.h): every
// write creates "<path>.<nonce>.tmp" (48 lower-case hexadecimal digits) exclusively with the mode
// asked for, flushes it, moves it over `path` and flushes the directory; on every failure the
// temporary file is removed and `path` is untouched. A helper that died between the creation
// and the move leaves the temporary file; `removeNonceTemporaries` of the target removes it.
using kestrove::makeDirectories;
using kestrove::parentDirectory;
using kestrove::removeNonceTemporaries;
using kestrove::replaceFile;

enum class AtomicWrite {
  kReplace,     // an existing file is replaced
  kCreateOnly,  // an existing file stays: the write fails with the system's EEXIST
};

// Writes `bytes` to `path` atomically with exactly `mode` (missing directories 0700).
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                       AtomicWrite how = AtomicWrite::kReplace);

// Reads at most `limit` bytes of `path` (one byte more is read, so that a longer file can be
// told). An opening failure is returned as it comes and, when `openErrno` is given, its errno is
// stored there (0 otherwise), so a missing file can be recognised.
Result<std::string> readFilePrefix(const std::string& path, std::size_t limit,
                                   int* openErrno = nullptr);

// Copies the regular file `source` to `destination` atomically in the same way (the destination's
// directory is created with mode 0755, the copy gets `mode`). A source that is not a regular file
// is "INVALID_INPUT"; an opening failure is returned as it comes.
Status copyFile(const std::string& source, const std::string& destination, mode_t mode);

// Lower-case hexadecimal SHA-256 of a regular file of at most kDigestFileLimit bytes. Anything
// else (a directory, device or pipe once opened, a larger file) is "INVALID_INPUT"; an opening
// failure is returned as it comes.
Result<std::string> digestFile(const std::string& path);
// The same of the file open at `fd`, read from its start; `name` says which file in failures.
Result<std::string> digestDescriptor(int fd, const std::string& name);

}  // namespace kestrove::helper
