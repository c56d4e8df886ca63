#include "client/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "client/base/random.h"

namespace kestrove {
namespace {

Error systemFailure(std::string_view step, const std::string& path, int err) {
  return Error::plain(std::string(step) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemFailure("open directory", dir, errno);
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOTSUP) return systemFailure("sync directory", dir, err);
  }
  return okStatus();
}

Status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return systemFailure("create directory", dir, ENOTDIR);
  }
  if (errno != ENOENT) return systemFailure("create directory", dir, errno);
  const std::string parent = parentDirectory(dir);
  if (parent != dir) KN_TRY(makeDirectories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return okStatus();
    return systemFailure("create directory", dir, err);
  }
  return syncDirectory(parent);
}

Status replaceFile(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) {
    return systemFailure("rename", source, errno);
  }
  // Without this the rename may still be only in memory: after a power cut the old file (or
  // none) would come back although the replacement was reported as done.
  return syncDirectory(parentDirectory(destination));
}

AtomicFile::AtomicFile(std::string destination, std::string temporary, UniqueFd fd)
    : destination_(std::move(destination)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::string& destination, mode_t mode,
                                      mode_t directoryMode) {
  KN_TRY(makeDirectories(parentDirectory(destination), directoryMode));
  constexpr int kAttempts = 100;
  std::string name;
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    std::array<std::uint8_t, 4> raw{};
    KN_TRY(osRandom().fill(raw));
    const std::uint32_t number = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                                 (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
    name = destination + "." + std::to_string(number) + ".tmp";
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      AtomicFile file(destination, name, std::move(fd));
      // The creation mode is narrowed by the umask, never widened; set it exactly. On failure
      // the file goes with `file`.
      if (::fchmod(file.fd_.get(), mode) != 0) return systemFailure("chmod", name, errno);
      return file;
    }
    err = errno;
  }
  return systemFailure("create", name, err);
}

Status AtomicFile::failed(Error error) {
  if (!done_) {
    fd_.reset();
    ::unlink(temporary_.c_str());
    done_ = true;
  }
  return error;
}

Status AtomicFile::write(std::string_view bytes) {
  if (done_ || !fd_) return Error::plain("write " + temporary_ + ": the file is closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(systemFailure("write", temporary_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

Status AtomicFile::commit(const std::function<bool()>& guard, AtomicWriteMode mode) {
  if (done_ || !fd_) return Error::plain("commit " + temporary_ + ": the file is closed");
  if (::fsync(fd_.get()) != 0) return failed(systemFailure("sync", temporary_, errno));
  if (fd_.close() != 0) return failed(systemFailure("close", temporary_, errno));
  if (guard && !guard()) return failed(Error(ErrorCode::CANCELLED));
  if (mode == AtomicWriteMode::kCreateOnly) {
    // A second name fails with EEXIST rather than replacing; the temporary name then goes.
    if (::link(temporary_.c_str(), destination_.c_str()) != 0) {
      return failed(systemFailure("link", destination_, errno));
    }
    ::unlink(temporary_.c_str());
  } else if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
    return failed(systemFailure("rename", destination_, errno));
  }
  done_ = true;
  return syncDirectory(parentDirectory(destination_));
}

Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  KN_ASSIGN_OR_RETURN(AtomicFile file,
                      AtomicFile::create(path, options.mode, options.directoryMode));
  KN_TRY(file.write(bytes));
  return file.commit(options.guard, options.how);
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       AtomicWriteMode how) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.how = how;
  return writeFileAtomic(path, bytes, options);
}

}  // namespace kestrove
