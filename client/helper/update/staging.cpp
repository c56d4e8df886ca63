#include "client/helper/update/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/records/json.h"

namespace kestrove::helper {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

Error refused() {
  return failure(ErrorCode::UPDATE_VERIFY_FAILED);
}

// Removes the staged package and the job file unless the staging went through.
class StagedFiles {
 public:
  StagedFiles(std::string package, std::string job)
      : package_(std::move(package)), job_(std::move(job)) {}
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() {
    if (kept_) return;
    ::unlink(package_.c_str());
    ::unlink(job_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  std::string package_;
  std::string job_;
  bool kept_ = false;
};

// The caller's download, opened without following a link; the checks run on what was opened, so
// the file cannot be exchanged between the check and the copy.
Result<UniqueFd> openDownload(const std::string& path, const Peer& caller) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return refused();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return refused();
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return refused();
  if (caller.User.empty() || std::to_string(info.st_uid) != caller.User) return refused();
  return fd;
}

// Copies at most `limit` + 1 bytes of `from` into `to`, hashing what was written.
Status copyPackage(const Context& ctx, int from, int to, std::int64_t limit,
                   std::string* digest, std::int64_t* copied) {
  Sha256 hash;
  std::vector<char> buffer(kCopyChunk);
  std::int64_t total = 0;
  while (total <= limit) {
    if (ctx.done()) return failure(ErrorCode::CANCELLED);
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(limit + 1 - total, static_cast<std::int64_t>(buffer.size())));
    const ssize_t got = ::read(from, buffer.data(), want);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return refused();
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return refused();
      done += n;
    }
    if (!hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got))).ok()) {
      return refused();
    }
    total += got;
  }
  if (::fsync(to) != 0) return refused();
  auto finished = hash.finish();
  if (!finished.ok()) return refused();
  *digest = hexEncode(*finished);
  *copied = total;
  return okStatus();
}

}  // namespace

std::string stagedPackagePath(const UpdateEnvironment& env, std::string_view id,
                              std::string_view format) {
  return env.updatesDir() + "/" + std::string(id) + "." + std::string(format);
}

std::string jobPath(const UpdateEnvironment& env, std::string_view id) {
  return env.updatesDir() + "/" + std::string(id) + ".json";
}

Result<MachineLock> updateLock(const UpdateEnvironment& env) {
  KN_TRY(makeDirectories(env.updatesDir(), 0700));
  return machineLock(env.updatesDir() + "/" + std::string(kUpdateLockFile));
}

Duration packageCheckLimit(std::int64_t bytes) {
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0));
  const Duration reading = std::chrono::milliseconds(size / (kPackageCheckBytesPerSecond / 1000));
  return std::max<Duration>(kPackageCheckMinimum, reading);
}

Result<std::string> digestDescriptor(const Context& ctx, int fd, std::uint64_t limit,
                                     std::uint64_t* size) {
  Sha256 hash;
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t total = 0;
  while (total <= limit) {
    if (ctx.done()) return failure(ErrorCode::CANCELLED);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1 - total, buffer.size()));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return osFailure("read", errno);
    if (got == 0) break;
    KN_TRY(hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    total += static_cast<std::uint64_t>(got);
  }
  KN_ASSIGN_OR_RETURN(const auto digest, hash.finish());
  if (size != nullptr) *size = total;
  return hexEncode(digest);
}

Status validatePlatformUpdate(const Context& ctx, Clock& clock, int fd,
                              const UpdateArtifact& artifact) {
  if (artifact.bytes < 1) return refused();
  CancelSource limit(ctx, clock, packageCheckLimit(artifact.bytes));
  std::uint64_t size = 0;
  Result<std::string> digest =
      digestDescriptor(limit.context(), fd, static_cast<std::uint64_t>(artifact.bytes), &size);
  if (!digest.ok()) {
    if (ctx.done()) return failure(ErrorCode::CANCELLED);
    return refused();
  }
  if (size != static_cast<std::uint64_t>(artifact.bytes) ||
      !constantTimeEqual(*digest, artifact.sha256)) {
    return refused();
  }
  return okStatus();
}

Status stageUpdate(const Context& ctx, const UpdateEnvironment& env, const Peer& caller,
                   const StageRequest& request) {
  Clock& clock = *env.clock;
  // 1: the release, by the helper's own rules.
  KN_ASSIGN_OR_RETURN(const VerifiedUpdate release,
                      verifiedRelease(request.releaseEnvelope, request.artifactId, env.build,
                                      env.stateDir, clock.wallMs()));
  const UpdateArtifact& artifact = release.artifact;

  // 2 and 6: a regular file of the caller with one link, checked on the descriptor read from.
  KN_ASSIGN_OR_RETURN(UniqueFd download, openDownload(request.artifactPath, caller));

  // 3: room for the package, its unpacked form and the backup.
  if (artifact.unpackedBytes > kMaxUnpackedBytes || artifact.backupBytes > kMaxUnpackedBytes) {
    return failure(ErrorCode::STORAGE_FAILED);
  }
  if (!env.freeSpace) return failure(ErrorCode::STORAGE_FAILED);
  Result<std::uint64_t> free = env.freeSpace(env.stateDir);
  const std::uint64_t needed = static_cast<std::uint64_t>(artifact.unpackedBytes) +
                               static_cast<std::uint64_t>(artifact.bytes) +
                               static_cast<std::uint64_t>(artifact.backupBytes) +
                               kStagingSpaceMargin;
  if (!free.ok() || *free < needed) return failure(ErrorCode::STORAGE_FAILED);

  // 4-5. A worker of an earlier staging holds the lock until it is done: a second worker would
  // back up over its backup and take its recovery journal. Held until this staging's own worker
  // is about to start, which takes it over.
  Result<MachineLock> taken = updateLock(env);
  if (!taken.ok()) return std::move(taken).error();
  MachineLock busy = std::move(taken).value();
  const std::string id = nonce(*env.random);

  // 7-8: the copy, a new owner-only file.
  const std::string staged = stagedPackagePath(env, id, artifact.format);
  const std::string job = jobPath(env, id);
  UniqueFd copy(::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return osFailure("create " + staged, errno);
  StagedFiles cleanup(staged, job);
  std::string copiedDigest;
  std::int64_t copied = 0;
  KN_TRY(copyPackage(ctx, download.get(), copy.get(), artifact.bytes, &copiedDigest, &copied));
  download.reset();
  if (copied != artifact.bytes) return refused();

  // 9: what was written is the package the release names.
  if (!constantTimeEqual(copiedDigest, artifact.sha256)) return refused();
  // 10: the platform's check, read back from the copy on disk.
  KN_TRY(validatePlatformUpdate(ctx, clock, copy.get(), artifact));
  if (::close(copy.release()) != 0) return osFailure("close " + staged, errno);

  // 11-12: the watermark moves forward before the job exists.
  KN_TRY(atomicJSON(env.stateDir + "/" + std::string(kReleaseWatermarkFile),
                    ReleaseWatermark{release.sequence, release.payloadHash}));
  UpdateJob record{
      .id = id,
      .artifact = artifact,
      .envelope = request.releaseEnvelope,
      .path = staged,
      .owner = caller,
      .created = clock.wallMs(),
  };
  KN_TRY(atomicJSON(job, record));

  // 13-14: the worker, a copy of this helper, outlives the service it is about to stop.
  const std::string worker = env.updatesDir() + "/" + std::string(kUpdateWorkerName);
  KN_TRY(copyFile(env.helperExecutable, worker, 0700));
  if (!env.startDetached) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  busy.unlock();
  KN_TRY(env.startDetached(worker, {"update-worker", id}));
  cleanup.keep();
  return okStatus();
}

}  // namespace kestrove::helper
