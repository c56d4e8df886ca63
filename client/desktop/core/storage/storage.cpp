#include "client/desktop/core/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "client/base/random.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// The innermost message of every "does not exist" error, so callers can tell a missing file from
// other failures without parsing the system's text.
constexpr std::string_view kNotExist = "file does not exist";

Error osError(std::string_view step, const std::string& path, int err) {
  std::string context = std::string(step) + " " + path;
  if (err == ENOENT) return Error::wrap(std::move(context), Error::plain(std::string(kNotExist)));
  return Error::plain(context + ": " + std::strerror(err));
}

// Closes a descriptor on every way out unless released.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result; the descriptor is gone either way (retrying a close
  // after EINTR could close a descriptor another thread has just been given).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Flushes a directory's entries (a new name, a rename) to the device.
Status syncDirectory(const std::string& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open directory", dir, errno);
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    // A file system that cannot flush directories keeps its entries as durable as it can
    // anyway; refusing every save there would help nobody.
    if (err != EINVAL && err != ENOTSUP) return osError("sync directory", dir, err);
  }
  return okStatus();
}

// Creates `dir` and its missing parents, each owner-only. Existing directories are left as they
// are. Each new directory's entry is flushed in its parent, so it exists after a power loss too.
Status makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return osError("create directory", dir, ENOTDIR);
  }
  if (errno != ENOENT) return osError("create directory", dir, errno);
  const std::string parent = parentOf(dir);
  if (parent != dir) KN_TRY(makeDirectories(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return osError("create directory", dir, err);
  }
  return syncDirectory(parent);
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::plain(std::string("write: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

// Creates "<dir>/<base>.<random decimal>.tmp" exclusively, owner read and write only.
Result<int> createTemporary(const std::string& dir, const std::string& base, std::string* name) {
  constexpr int kAttempts = 100;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    std::array<std::uint8_t, 4> raw{};
    KN_TRY(osRandom().fill(raw));
    const std::uint32_t number = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                 (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    *name = dir + "/" + base + "." + std::to_string(number) + ".tmp";
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
  }
  return osError("create", *name, err);
}

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view bytes, const Guard& guard) {
  const std::string dir = parentOf(path);
  KN_TRY(makeDirectories(dir));

  std::string tmpName;
  KN_ASSIGN_OR_RETURN(const int rawFd, createTemporary(dir, baseNameOf(path), &tmpName));
  FileDescriptor fd(rawFd);
  auto fail = [&](Error err) -> Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(tmpName.c_str());
    return err;
  };

  // The creation mode is narrowed by the umask, never widened; set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail(osError("chmod", tmpName, errno));
  if (Status written = writeAll(fd.get(), bytes); !written.ok()) {
    return fail(Error::wrap(tmpName, std::move(written).error()));
  }
  if (::fsync(fd.get()) != 0) return fail(osError("sync", tmpName, errno));
  if (fd.close() != 0) return fail(osError("close", tmpName, errno));

  if (guard && !guard()) return fail(NewAppError(ErrorCode::CANCELLED));

  if (::rename(tmpName.c_str(), path.c_str()) != 0) return fail(osError("rename", path, errno));
  // Without this the rename may still be only in memory: after a power loss the old file (or
  // none) would come back although the save was reported as done.
  return syncDirectory(dir);
}

Result<std::string> readBounded(const std::string& path, std::int64_t limit) {
  // Non-blocking, so that a FIFO put in place of the file cannot stall the reader in open().
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return osError("open", path, errno);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return NewAppError(ErrorCode::STORAGE_FAILED);
  }
  if (limit < 0) limit = -1;
  // Read at most limit + 1 bytes: one byte past the limit is enough to refuse the file.
  const std::uint64_t cap = static_cast<std::uint64_t>(limit) + 1;
  std::uint64_t expected = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (expected > cap) expected = cap;

  std::string out;
  out.resize(static_cast<std::size_t>(expected == cap ? cap : expected + 1));
  std::uint64_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= cap) break;
      // The file grew while being read.
      const std::uint64_t grown = std::min<std::uint64_t>(cap, used * 2 + 4096);
      out.resize(static_cast<std::size_t>(grown));
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - used, cap - used));
    const ssize_t n = ::read(fd.get(), out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewAppError(ErrorCode::STORAGE_FAILED);
    }
    if (n == 0) break;
    used += static_cast<std::uint64_t>(n);
    if (used >= cap) break;
  }
  if (limit < 0 || used > static_cast<std::uint64_t>(limit)) {
    return NewAppError(ErrorCode::STORAGE_FAILED);
  }
  out.resize(static_cast<std::size_t>(used));
  return out;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return okStatus();
    return osError("remove", path, errno);
  }
  // The file is gone either way; a directory that cannot be flushed must not turn a done
  // removal into a reported failure.
  (void)syncDirectory(parentOf(path));
  return okStatus();
}

bool isNotExist(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->ownCode() && e->message() == kNotExist) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
