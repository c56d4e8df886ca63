/*
 * Checks an executable by hashing it through one open descriptor, then has an elevation launcher
 * run it by path. openVerifiedExecutable comes first: its result carries the path together with
 * the open descriptor, and PkexecInstaller::install compares the two again before it starts the
 * launcher as a child process. It then waits under a time limit tied to the caller's context and
 * turns the way the child ended into a Status.
 */
#include "client/desktop/core/helper_link/helper_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/child_process.h"
#include "client/protocol/protected_file.h"

extern char** environ;

namespace kestrove::desktop {
namespace {

Error unavailable(std::string why) {
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, Error::plain(std::move(why)));
}

// Device and inode together identify a file, whatever its path or contents, so a copy with the
// same bytes counts as another file.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr std::size_t kHashChunk = 1 << 16;

}  // namespace

Result<VerifiedExecutable> openVerifiedExecutable(const std::string& path,
                                                  const std::string& expected,
                                                  std::size_t limit) {
  // A SHA-256 is 32 bytes, hence 64 hexadecimal characters; an empty or cut digest is refused
  // before the file system is touched.
  if (expected.size() != 64) return unavailable("no digest for " + path);
  struct stat examined {};
  if (::lstat(path.c_str(), &examined) != 0) return unavailable(path + " is missing");
  if (!S_ISREG(examined.st_mode)) return unavailable(path + " is not a regular file");
  if (examined.st_size < 0 || static_cast<std::size_t>(examined.st_size) >= limit) {
    return unavailable(path + " is too large");
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unavailable(path + " cannot be opened");
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !sameFile(examined, opened) || !S_ISREG(opened.st_mode)) {
    return unavailable(path + " was replaced while it was checked");
  }
  Sha256 hash;
  std::string chunk(kHashChunk, '\0');
  std::size_t total = 0;
  for (;;) {
    // total is below limit here, so want is at least 1 and a read of 0 bytes means end of file.
    // With a limit of 4096 and a 4095-byte file, the first read gets 4095 bytes and the second
    // asks for 1 and gets 0; a byte appended since fstat would bring total to 4096 and be refused.
    const std::size_t want = std::min(chunk.size(), limit - total);
    const ssize_t n = ::pread(fd.get(), chunk.data(), want, static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable(path + " cannot be read");
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
    if (total >= limit) return unavailable(path + " is too large");
    KN_TRY(hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n))));
  }
  KN_ASSIGN_OR_RETURN(const Sha256Digest digest, hash.finish());
  if (hexEncode(digest) != expected) return unavailable(path + " is not the shipped build");
  return VerifiedExecutable{path, std::move(fd)};
}

PkexecInstaller::PkexecInstaller(Options options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

Status PkexecInstaller::install(const Context& ctx, const VerifiedExecutable& helper,
                                const std::string& appRoot) {
  KN_TRY(ctx.check());
  // The launcher starts the helper by its path: only a path no one but root can change, still
  // naming the file that was verified, keeps that the verified helper.
  if (Status guarded = protocol::protectedFile(helper.path, {options_.trustedRoot});
      !guarded.ok()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(guarded).error());
  }
  struct stat verified {};
  struct stat named {};
  // The descriptor still refers to the hashed file, while lstat shows what the path names now; a
  // rename over the path since the check gives two different inodes.
  if (::fstat(helper.fd.get(), &verified) != 0 || ::lstat(helper.path.c_str(), &named) != 0 ||
      !sameFile(verified, named)) {
    return unavailable(helper.path + " was replaced after it was verified");
  }

  LaunchSpec spec;
  spec.executable = options_.launcher;
  spec.arguments = {helper.path, "install", "--app", appRoot};
  spec.workingDirectory = "/";
  spec.environment = options_.environment;
  if (spec.environment.empty()) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // The search for '=' comes first, so front is not called on an empty entry. LANG=C is
      // copied; an entry with no '=' or with nothing before it is skipped.
      if (text.find('=') != std::string_view::npos && text.front() != '=') {
        spec.environment.emplace_back(text);
      }
    }
  }
  Result<std::unique_ptr<ChildProcess>> child = ChildProcess::start(std::move(spec));
  if (!child.ok()) {
    return Error::wrap(ErrorCode::PERMISSION_REQUIRED, std::move(child).error());
  }
  CancelSource limit(ctx, clock_, options_.limit);
  Result<ExitStatus> status = (*child)->wait(limit.context());
  if (!status.ok()) {
    // Once the launcher has become root the kill fails; the handle then leaves it to the
    // launcher's background reaper instead of waiting for it.
    (*child)->kill();
    // limit is derived from ctx, so the wait ends for either; asking ctx itself tells the caller's
    // cancellation from a timeout.
    if (ctx.done()) return ErrorCode::CANCELLED;
    return Error::wrap(ErrorCode::PERMISSION_REQUIRED, Error::plain("the installation ran out of time"));
  }
  if (!status->success()) {
    return Error::wrap(ErrorCode::PERMISSION_REQUIRED,
                       Error::plain("the installation ended with status " +
                                    std::to_string(status->code) + ", signal " +
                                    std::to_string(status->signal)));
  }
  return okStatus();
}

}  // namespace kestrove::desktop
