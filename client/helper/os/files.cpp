#include "client/helper/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/helper/os/common.h"
#include "client/base/unique_fd.h"

namespace kestrove::helper {

std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

Status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return osFailure("mkdir " + dir, ENOTDIR);
  }
  const std::string parent = parentDirectory(dir);
  if (parent != dir) KN_TRY(makeDirectories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return osFailure("mkdir " + dir, err);
  }
  return okStatus();
}

namespace {

Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return osFailure("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return osFailure("fsync " + dir, errno);
  return okStatus();
}

Status writeAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("write " + name, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

// A temporary file beside its destination, removed when it goes unless it was moved away.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& destination)
      : path_(destination + "." + nonce() + ".tmp") {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (created_ && !moved_) ::unlink(path_.c_str());
  }

  Status create(mode_t mode) {
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd_) return osFailure("create " + path_, errno);
    created_ = true;
    // The mode asked for, not what the process's umask leaves of it.
    if (::fchmod(fd_.get(), mode) != 0) return osFailure("chmod " + path_, errno);
    return okStatus();
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Flushes and closes the file.
  Status finish() {
    if (::fsync(fd_.get()) != 0) return osFailure("fsync " + path_, errno);
    const int fd = fd_.release();
    if (::close(fd) != 0) return osFailure("close " + path_, errno);
    return okStatus();
  }

  Status moveOnto(const std::string& destination) {
    KN_TRY(replaceFile(path_, destination));
    moved_ = true;
    return okStatus();
  }

  // Gives the finished file the destination's name only when that name is free: a second link,
  // which fails with EEXIST rather than replacing, then the temporary name goes.
  Status linkOnto(const std::string& destination) {
    if (::link(path_.c_str(), destination.c_str()) != 0) {
      return osFailure("link " + destination, errno);
    }
    ::unlink(path_.c_str());
    moved_ = true;
    return syncDirectory(parentDirectory(destination));
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
  bool moved_ = false;
};

}  // namespace

Status replaceFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return osFailure("rename " + source, errno);
  }
  return syncDirectory(parentDirectory(destination));
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       AtomicWrite how) {
  KN_TRY(makeDirectories(parentDirectory(path), 0700));
  TemporaryFile temp(path);
  KN_TRY(temp.create(mode));
  KN_TRY(writeAll(temp.fd(), bytes, temp.path()));
  KN_TRY(temp.finish());
  return how == AtomicWrite::kCreateOnly ? temp.linkOnto(path) : temp.moveOnto(path);
}

Status copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in) return osFailure("open " + source, errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return osFailure("stat " + source, errno);
  if (!S_ISREG(st.st_mode)) return failure(ErrorCode::INVALID_INPUT);

  KN_TRY(makeDirectories(parentDirectory(destination), 0755));
  TemporaryFile temp(destination);
  KN_TRY(temp.create(mode));
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osFailure("read " + source, errno);
    if (n == 0) break;
    KN_TRY(writeAll(temp.fd(), std::string_view(chunk.data(), static_cast<std::size_t>(n)),
                    temp.path()));
  }
  KN_TRY(temp.finish());
  return temp.moveOnto(destination);
}

Result<std::string> digestFile(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return osFailure("open " + path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return osFailure("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return failure(ErrorCode::INVALID_INPUT);
  if (static_cast<std::uint64_t>(st.st_size) > kDigestFileLimit) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  Sha256 hash;
  std::uint64_t total = 0;
  std::array<char, 1 << 16> chunk;
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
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
  const std::size_t want = limit + 1;
  std::size_t chunk = 65536;
  while (out.size() < want) {
    const std::size_t offset = out.size();
    const std::size_t n = std::min(chunk, want - offset);
    out.resize(offset + n);
    const ssize_t got = ::read(fd.get(), out.data() + offset, n);
    if (got < 0 && errno == EINTR) {
      out.resize(offset);
      continue;
    }
    if (got < 0) return osFailure("read " + path, errno);
    out.resize(offset + static_cast<std::size_t>(got));
    if (got == 0) break;
    if (chunk < (1u << 22)) chunk *= 2;
  }
  return out;
}

}  // namespace kestrove::helper
