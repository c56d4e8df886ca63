/*
 * Writes, copies, digests and reads files for the helper. Writes and copies go through the shared
 * atomic file: the bytes collect in a temporary file, and the target changes only when that is
 * committed. Copying and digesting check the type on the open descriptor and not on the path, so
 * the file that was checked is the one that is read.
 */
#include "client/helper/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "client/base/atomic_file.h"
#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {

namespace {

// Copies from the current offset of `in` to the end of the file. A short read is normal: only the
// `n` bytes received are written. It does not commit, so after a failure the caller returns with
// the destination unchanged.
Status writeAll(AtomicFile& file, int in, const std::string& source) {
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("read " + source, errno);
    if (n == 0) return okStatus();
    KN_TRY(file.write(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
  }
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       AtomicWrite how) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.how = how == AtomicWrite::kCreateOnly ? AtomicWriteMode::kCreateOnly
                                                : AtomicWriteMode::kReplace;
  // The nonce form of the name is what `removeNonceTemporaries` looks for after a crash.
  options.naming = TemporaryName::kNonce;
  return kestrove::writeFileAtomic(path, bytes, options);
}

Status copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return osFailure("open " + source, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return osFailure("stat " + source, errno);
  // Checked before the temporary file is created, so a refused source does not even create the
  // destination's directory.
  if (!S_ISREG(st.st_mode)) return failure(ErrorCode::INVALID_INPUT);

  KN_ASSIGN_OR_RETURN(AtomicFile temp,
                      AtomicFile::create(destination, mode, 0755, TemporaryName::kNonce));
  KN_TRY(writeAll(temp, in.get(), source));
  return temp.commit();
}

Result<std::string> digestFile(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return osFailure("open " + path, errno);
  return digestDescriptor(fd.get(), path);
}

Result<std::string> digestDescriptor(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return osFailure("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return failure(ErrorCode::INVALID_INPUT);
  // Refuses a large file before any byte is hashed. A file of exactly the limit is still accepted.
  if (static_cast<std::uint64_t>(st.st_size) > kDigestFileLimit) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  Sha256 hash;
  // Serves both as the offset of the next read and as the count held against the limit.
  std::uint64_t total = 0;
  std::array<char, 1 << 16> chunk;
  for (;;) {
    // At its own offset: a descriptor given in may have been read before.
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("read " + path, errno);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // A file that grows while it is read is held to the same limit.
    if (total > kDigestFileLimit) return failure(ErrorCode::INVALID_INPUT);
    KN_TRY(hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
  }
  KN_ASSIGN_OR_RETURN(const Sha256Digest digest, hash.finish());
  return hexEncode(std::span<const std::uint8_t>(digest));
}

Result<std::string> readFilePrefix(const std::string& path, std::size_t limit, int* openErrno) {
  if (openErrno != nullptr) *openErrno = 0;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int err = errno;
    if (openErrno != nullptr) *openErrno = err;
    return osFailure("open " + path, err);
  }
  std::string out;
  // With a limit of 10, up to 11 bytes are returned, so a result longer than the limit tells the
  // caller that the file goes on.
  const std::size_t want = limit + 1;
  std::size_t chunk = 65536;
  while (out.size() < want) {
    const std::size_t offset = out.size();
    const std::size_t n = std::min(chunk, want - offset);
    out.resize(offset + n);
    const ssize_t got = ::read(fd.get(), out.data() + offset, n);
    if (got < 0 && errno == EINTR) {
      // Takes back the room added for this read. The next offset is the size of `out`, so leaving
      // it would put zero bytes into the result.
      out.resize(offset);
      continue;
    }
    if (got < 0) return osFailure("read " + path, errno);
    out.resize(offset + static_cast<std::size_t>(got));
    if (got == 0) break;
    // The step doubles from 64 KiB up to 4 MiB, so a small file read with a large limit does not
    // cost a buffer of that limit.
    if (chunk < (1u << 22)) chunk *= 2;
  }
  return out;
}

}  // namespace kestrove::helper
