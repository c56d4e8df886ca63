/*
 * Writes a file under a temporary name in the destination's own directory and gives it the final
 * name only when it is complete. `writeFileAtomic` runs the sequence: `create` makes missing
 * directories and an exclusive temporary file, `write` fills it, and `commit` flushes, closes,
 * asks the guard and then renames or links. `done_` records that the temporary name needs no more
 * cleanup, which the destructor, `failed` and the move constructor depend on.
 * `removeNonceTemporaries` deals separately with files left by a process that died in between.
 */
#include "client/base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/random.h"

namespace kestrove {
namespace {

// The error number is passed by value, so the string building here cannot change it before
// strerror reads it.
Error systemFailure(std::string_view step, const std::string& path, int err) {
  return Error::plain(std::string(step) + " " + path + ": " + std::strerror(err));
}

constexpr std::size_t kNonceBytes = 24;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Gives the last component without trailing slashes: "a/b/" gives "b". For "/" the result is
// empty, and `isNonceTemporaryOf` matches nothing against an empty name.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Result<std::string> temporaryName(const std::string& destination, TemporaryName naming) {
  if (naming == TemporaryName::kNonce) {
    std::array<std::uint8_t, kNonceBytes> raw{};
    KN_TRY(osRandom().fill(raw));
    return nonceTemporaryName(destination, raw);
  }
  std::array<std::uint8_t, 4> raw{};
  KN_TRY(osRandom().fill(raw));
  // Four random bytes, highest first, form one 32-bit number: 0, 0, 1, 2 gives 258 and so
  // "state.json.258.tmp". Names can collide, which `create` handles by trying again.
  const std::uint32_t number = (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
                               (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
  return destination + "." + std::to_string(number) + std::string(kTemporarySuffix);
}

}  // namespace

std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/state.json" this part is empty and the root is returned below. For "a//b" it is "a/",
  // which the loop trims to "a".
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

Status syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return systemFailure("open directory", dir, errno);
  if (::fsync(fd.get()) != 0) {
    // Saved at once, because a later call may overwrite errno before the message is built.
    const int err = errno;
    if (err != EINVAL && err != ENOTSUP) return systemFailure("sync directory", dir, err);
  }
  return okStatus();
}

// Works from the outermost missing directory inwards. With only "a" present, "a/b/c" first
// recurses to make "a/b" and flush "a", then makes "a/b/c" and flushes "a/b".
Status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return okStatus();
    return systemFailure("create directory", dir, ENOTDIR);
  }
  // Only a missing entry is worth creating. Another reason, such as ENOTDIR when a parent is a
  // regular file, is reported before anything is made.
  if (errno != ENOENT) return systemFailure("create directory", dir, errno);
  const std::string parent = parentDirectory(dir);
  // "/" and "." are their own parents, so this comparison ends the recursion.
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
  // Without this the rename may still be only in memory after a power cut. Its failure is not
  // the move's: every reader already sees the new file, and the caller must not act as if the
  // old one were kept.
  (void)syncDirectory(parentDirectory(destination));
  return okStatus();
}

std::string nonceTemporaryName(const std::string& destination,
                               std::span<const std::uint8_t, 24> random24) {
  return destination + "." + hexEncode(std::span<const std::uint8_t>(random24)) +
         std::string(kTemporarySuffix);
}

bool isNonceTemporaryOf(std::string_view destinationName, std::string_view name) {
  // The exact length is settled first: for "network.json" it is 12 + 1 + 48 + 4 = 65. After the
  // destination's name is removed, 53 characters remain, so the index and the substring below stay
  // in range.
  if (destinationName.empty() || name.size() != destinationName.size() + 1 + 2 * kNonceBytes +
                                                    kTemporarySuffix.size()) {
    return false;
  }
  if (!name.starts_with(destinationName) || !name.ends_with(kTemporarySuffix)) return false;
  name.remove_prefix(destinationName.size());
  if (name[0] != '.') return false;
  for (char c : name.substr(1, 2 * kNonceBytes)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status removeNonceTemporaries(const std::string& destination) {
  const std::string dir = parentDirectory(destination);
  const std::string_view own = baseName(destination);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) {
    if (errno == ENOENT) return okStatus();
    return systemFailure("open directory", dir, errno);
  }
  // closedir also closes the descriptor the listing was opened on. The duplicate leaves `dirFd`
  // open for the fstatat and unlinkat calls that follow.
  DIR* listing = ::fdopendir(::dup(dirFd.get()));
  if (listing == nullptr) return systemFailure("read directory", dir, errno);
  // Names are collected before any is removed, so the directory does not change through this
  // function while readdir is walking it.
  std::vector<std::string> found;
  while (dirent* entry = ::readdir(listing)) {
    if (isNonceTemporaryOf(own, entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  bool removed = false;
  for (const std::string& name : found) {
    // Looked at without following it: a link is removed as a link, a directory never.
    struct stat st {};
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished since the listing is already what the caller wants, so it is
      // skipped.
      if (errno == ENOENT) continue;
      return systemFailure("stat", dir + "/" + name, errno);
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return systemFailure("remove", dir + "/" + name, errno);
    }
    removed = true;
  }
  if (removed) (void)syncDirectory(dir);
  return okStatus();
}

AtomicFile::AtomicFile(std::string destination, std::string temporary, UniqueFd fd)
    : destination_(std::move(destination)), temporary_(std::move(temporary)), fd_(std::move(fd)) {}

// The source is marked done as it is emptied. Otherwise its destructor would try to remove a
// temporary file that now belongs to the new object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

// Does nothing after a successful `commit`, after `failed`, or for an object that was moved from;
// in each case `done_` is set.
AtomicFile::~AtomicFile() {
  if (done_) return;
  fd_.reset();
  ::unlink(temporary_.c_str());
}

Result<AtomicFile> AtomicFile::create(const std::string& destination, mode_t mode,
                                      mode_t directoryMode, TemporaryName naming) {
  KN_TRY(makeDirectories(parentDirectory(destination), directoryMode));
  constexpr int kAttempts = 100;
  std::string name;
  // Starts as EEXIST so that the loop is entered. Only a name collision leads to another attempt;
  // a different error ends the loop and is reported with the last name tried.
  int err = EEXIST;
  for (int attempt = 0; attempt < kAttempts && err == EEXIST; ++attempt) {
    KN_ASSIGN_OR_RETURN(name, temporaryName(destination, naming));
    // O_EXCL makes an existing name fail, a symbolic link included, so a file that is already
    // there is never opened or truncated.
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

// Closes and removes the temporary file once, then hands the error back so callers can return it
// directly. Setting `done_` makes later calls to `write` and `commit` fail.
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
    // The system may take fewer bytes than offered. If it accepts 65536 of 70000, the loop goes
    // round again with the remaining 4464; an interrupted call is repeated with the same bytes.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(systemFailure("write", temporary_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

Status AtomicFile::commit(const std::function<bool()>& guard, AtomicWriteMode mode,
                          const DirectorySync& sync) {
  if (done_ || !fd_) return Error::plain("commit " + temporary_ + ": the file is closed");
  // The data must reach the device before the name changes, or a power cut could leave the
  // destination naming an incomplete file.
  if (::fsync(fd_.get()) != 0) return failed(systemFailure("sync", temporary_, errno));
  // Closing can report a write error too, so its result is checked while the old file is still in
  // place.
  if (fd_.close() != 0) return failed(systemFailure("close", temporary_, errno));
  // Asked as late as possible, after the slow flush, so that the answer is recent when the name
  // changes.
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
  // Set before the directory flush, since the temporary name is no longer this object's to remove.
  done_ = true;
  // From here on the destination is the new file for every reader. Without the flush the new
  // name may still be only in memory after a power cut; a flush that fails is no reason to tell
  // the caller the old file was kept, which it was not.
  const std::string dir = parentDirectory(destination_);
  (void)(sync ? sync(dir) : syncDirectory(dir));
  return okStatus();
}

Status writeFileAtomic(const std::string& path, std::string_view bytes,
                       const AtomicWriteOptions& options) {
  KN_ASSIGN_OR_RETURN(AtomicFile file, AtomicFile::create(path, options.mode,
                                                          options.directoryMode, options.naming));
  // A failed write has already removed the temporary file, so returning early leaves nothing
  // behind.
  KN_TRY(file.write(bytes));
  return file.commit(options.guard, options.how, options.sync);
}

// The directory mode, naming and flush keep the defaults of `AtomicWriteOptions`.
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       AtomicWriteMode how) {
  AtomicWriteOptions options;
  options.mode = mode;
  options.how = how;
  return writeFileAtomic(path, bytes, options);
}

}  // namespace kestrove
