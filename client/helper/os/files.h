// Files of the helper: atomic writes and copies (a reader sees the old file or the new one, never
// part of either, also across a power cut), moves with write-through, and file digests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client/base/result.h"

namespace kestrove::helper {

// Files larger than this are not digested.
inline constexpr std::uint64_t kDigestFileLimit = 2'147'483'648;

// Creates `dir` and its missing parents with `mode`. An existing directory is fine; an existing
// non-directory fails.
Status makeDirectories(const std::string& dir, mode_t mode);

// Moves `source` over `destination`, replacing it, and flushes the destination's directory so
// the move survives a power cut.
Status replaceFile(const std::string& source, const std::string& destination);

enum class AtomicWrite {
  kReplace,     // an existing file is replaced
  kCreateOnly,  // an existing file stays: the write fails with the system's EEXIST failure
};

// Writes `bytes` to `path` atomically: the directory (and its parents) are created with mode
// 0700; a temporary file "<path>.<nonce>.tmp" is created exclusively with mode `mode`, written,
// flushed and closed, then moved over `path` with `replaceFile` (or, with kCreateOnly, linked to
// `path` only when no file has that name). On every failure the temporary file is removed and
// `path` is untouched. A reader never sees a partly written file under `path`.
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

// The parent directory of a path ("." when it has none).
std::string parentDirectory(std::string_view path);

}  // namespace kestrove::helper
