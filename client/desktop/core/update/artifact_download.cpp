/*
 * Downloads one selected release artifact into a directory, resuming partial files, and gives out
 * the finished file's path after hashing it again. Select sets the artifact and restores what the
 * disk still holds; Start then runs transfer on the calling thread, which writes the part file,
 * verifies it and renames it. The JSON record on disk ties those bytes to an artifact and a start
 * time, so a restart can tell whether they may be continued. Two locks share the work: op_ orders
 * the operations, while mu_ guards the fields and is held briefly, so a long transfer blocks
 * neither View nor Pause.
 */
#include "client/desktop/core/update/artifact_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/base/task_group.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/common/url.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/update/release.h"

namespace kestrove::desktop {
namespace {

// This is 2^53 - 1; above it a double can no longer hold every integer exactly, which matters for
// a number kept as JSON.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
constexpr std::size_t kMaxEntityTagCodePoints = 512;

kestrove::Error downloadFailed(std::string why) {
  return kestrove::Error::wrap(ErrorCode::UPDATE_DOWNLOAD_FAILED,
                               kestrove::Error::plain(std::move(why)));
}

kestrove::Error systemError(std::string_view what, const std::string& path) {
  return kestrove::Error::plain(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// A header of the answer under its canonical name, else under its all-lower-case name.
const std::string* header(const DownloadResponse& response, const std::string& canonical) {
  if (auto it = response.Headers.find(canonical); it != response.Headers.end()) return &it->second;
  std::string lower = canonical;
  for (char& c : lower) {
    // In ASCII a lower-case letter lies 32 above its capital, so "Content-Range" becomes
    // "content-range"; the hyphen is left alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (auto it = response.Headers.find(lower); it != response.Headers.end()) return &it->second;
  return nullptr;
}

// The regular file at `path` (not followed through a link) and its size; nothing otherwise.
std::optional<std::int64_t> regularFileSize(const std::string& path) {
  struct stat info {};
  // lstat describes a link itself, so a symbolic link fails the S_ISREG test even when it points
  // to a regular file.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::int64_t>(info.st_size);
}

// pwrite may store fewer bytes than asked, so the loop moves on by what was written. With 100
// bytes at offset 400 and a first write of 60, the next one puts 40 bytes at 460.
Status writeAt(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return downloadFailed(std::string("write: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return okStatus();
}

// Start uses this to choose between deleting the files and keeping them for a resume, so returning
// UPDATE_VERIFY_FAILED from transfer costs the user the partial download.
bool isVerifyFailure(const Status& status) {
  return !status.ok() && status.error().firstCode() == ErrorCode::UPDATE_VERIFY_FAILED;
}

}  // namespace

Status DownloadRecord::Validate() const {
  if (schemaVersion != 1) return ErrorCode::INVALID_INPUT;
  KN_TRY(artifact.Validate());
  if (createdAt < 0 || createdAt > kMaxSafeInteger) return ErrorCode::INVALID_INPUT;
  if (etag && stringLength(*etag) > kMaxEntityTagCodePoints) return ErrorCode::INVALID_INPUT;
  return okStatus();
}

// Touches neither disk nor network. Until Select has adopted an artifact, Start and VerifiedPath
// answer UPDATE_VERIFY_FAILED.
ArtifactDownload::ArtifactDownload(std::string directory, BuildConfig build,
                                   std::shared_ptr<DownloadTransport> transport, Clock& clock,
                                   FreeBytesFunc freeBytes)
    : directory_(std::move(directory)),
      build_(std::move(build)),
      transport_(std::move(transport)),
      clock_(clock),
      freeBytes_(std::move(freeBytes)) {}

ArtifactDownload::~ArtifactDownload() {
  // A transfer still running would reach a manager that is gone.
  (void)Pause();
}

bool ArtifactDownload::usable(const DownloadRecord& record, std::int64_t nowMs) const {
  // The limit itself still counts: a record created at 1,000 is usable up to 604,801,000. A
  // creation time in the future gives a negative age and passes, so code that loads a record from
  // disk also checks kDownloadFutureSlackMs.
  return nowMs - record.createdAt <= kDownloadLifetimeMs;
}

Status ArtifactDownload::ensureDirectory() const {
  // EEXIST is the normal case after the first run. The lstat below then refuses a plain file or a
  // symbolic link standing at that path.
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::wrap(ErrorCode::STORAGE_FAILED, systemError("mkdir", directory_));
  }
  struct stat info {};
  if (::lstat(directory_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return NewAppError(ErrorCode::STORAGE_FAILED);
  }
  return okStatus();
}

Status ArtifactDownload::remove() {
  // The record goes last. If deletion stops halfway, the record left behind names a file that is
  // gone, and Select then clears the rest.
  for (const char* name : {kPendingPartName, kPendingBinName, kPendingRecordName}) {
    const std::string path = file(name);
    // An empty directory put in a file's place goes too.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      // rmdir takes only an empty directory; one with content makes the whole removal fail, and
      // record_ stays as it was.
      if (::rmdir(path.c_str()) != 0) {
        return Error::wrap(ErrorCode::STORAGE_FAILED, systemError("remove", path));
      }
      continue;
    }
    Status removed = RemoveFile(path);
    if (!removed.ok()) return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(removed).error());
  }
  MutexLock lock(mu_);
  record_.reset();
  return okStatus();
}

// The listener is copied under the lock and called after it, so it may call View. During a
// transfer it runs on the thread inside Start, so it must not call Pause there: Pause would wait
// for that same thread. The change function runs with mu_ held and must not lock it.
void ArtifactDownload::set(const std::function<void(DownloadView&)>& change) {
  std::function<void()> changed;
  {
    MutexLock lock(mu_);
    change(state_);
    changed = changed_;
  }
  if (changed) changed();
}

void ArtifactDownload::resetAvailable() {
  // Copied first because set takes mu_ itself. Without an artifact the view stays at its defaults,
  // which read "idle".
  std::optional<protocol::Artifact> artifact;
  {
    MutexLock lock(mu_);
    artifact = artifact_;
  }
  set([&](DownloadView& v) {
    v = DownloadView{};
    if (artifact) {
      v.status = "available";
      v.version = artifact->version;
      v.total = artifact->bytes;
    }
  });
}

Status ArtifactDownload::saveRecord(const Context& ctx) {
  std::optional<DownloadRecord> record;
  {
    MutexLock lock(mu_);
    // Saving works on a copy, so mu_ is not held during file access.
    record = record_;
  }
  if (!record) return NewAppError(ErrorCode::STORAGE_FAILED);
  JSONStore<DownloadRecord> store(file(kPendingRecordName), kDownloadRecordMaxBytes);
  return store.Save(*record, [ctx] { return !ctx.done(); });
}

void ArtifactDownload::OnChange(std::function<void()> changed) {
  MutexLock lock(mu_);
  changed_ = std::move(changed);
}

DownloadView ArtifactDownload::View() const {
  MutexLock lock(mu_);
  return state_;
}

// Does not take op_, because Select, Cancel and Prune call it while holding that lock. The wait
// has no time limit and must not happen on the transfer's own thread.
Status ArtifactDownload::Pause() {
  std::shared_ptr<Signal> running;
  {
    MutexLock lock(mu_);
    // Moving the counter on also voids a Start that has taken its number but is still waiting for
    // op_.
    ++intent_;
    stopped_ = true;
    if (cancel_ != nullptr) cancel_->cancel();
    // The shared pointer keeps the signal alive after Start has cleared running_.
    running = running_;
  }
  if (running) running->wait(Context::background());
  return okStatus();
}

Status ArtifactDownload::Cancel() {
  MutexLock op(op_);
  (void)Pause();
  // Deletion comes after Pause has returned, so no transfer is still writing to these files. The
  // view is reset even when deletion fails, and the caller gets that failure.
  Status removed = remove();
  resetAvailable();
  return removed;
}

Status ArtifactDownload::Select(const std::optional<protocol::Artifact>& given) {
  // Checked before anything changes, so a refused offer leaves the current selection and its
  // transfer running.
  if (given) {
    KN_TRY(given->Validate());
    KN_TRY(TrustedURL(given->url, build_.trustedUpdateOrigins));
  }
  MutexLock op(op_);
  const std::int64_t now = clock_.wallMs();
  {
    MutexLock lock(mu_);
    // A repeated update check with the same artifact ends here, without disturbing a running
    // transfer or hashing a finished file again.
    if (initialized_ && artifact_ == given && (!record_ || usable(*record_, now))) {
      return okStatus();
    }
  }
  (void)Pause();
  KN_TRY(ensureDirectory());
  {
    MutexLock lock(mu_);
    // Replaced only after Pause has seen the old transfer end. Pause left stopped_ set, so it is
    // cleared here.
    artifact_ = given;
    initialized_ = true;
    stopped_ = false;
  }
  resetAvailable();

  JSONStore<DownloadRecord> store(file(kPendingRecordName), kDownloadRecordMaxBytes);
  Result<std::optional<DownloadRecord>> loaded = store.Load();
  // The record must match the whole artifact and have a believable date. One dated 60,000 ms ahead
  // is accepted, one 180,000 ms ahead is not. An unreadable record counts as no match and its
  // files are deleted.
  const bool matching = loaded.ok() && loaded->has_value() && given &&
                        (*loaded)->artifact == *given &&
                        (*loaded)->createdAt <= now + kDownloadFutureSlackMs &&
                        usable(**loaded, now);
  if (!matching) return remove();
  const DownloadRecord record = **loaded;
  const std::string kept = file(record.complete ? kPendingBinName : kPendingPartName);
  const std::optional<std::int64_t> size = regularFileSize(kept);
  // A part file of exactly the full size is kept: Start then skips the network and goes straight
  // to verification.
  if (!size || *size > given->bytes || !safeDownloadSlot(kept)) return remove();
  if (record.complete && !VerifyArtifact(kept, *given).ok()) return remove();
  {
    MutexLock lock(mu_);
    record_ = record;
  }
  set([&](DownloadView& v) {
    v.status = record.complete ? "ready" : "paused";
    v.received = *size;
    v.error.reset();
  });
  return okStatus();
}

Status ArtifactDownload::Prune() {
  MutexLock op(op_);
  const std::int64_t now = clock_.wallMs();
  bool transferring = false;
  bool expired = false;
  {
    MutexLock lock(mu_);
    transferring = running_ != nullptr;
    expired = record_ && !usable(*record_, now);
  }
  // A running transfer whose record is still in date is left alone, before the disk is consulted.
  if (transferring && !expired) return okStatus();
  JSONStore<DownloadRecord> store(file(kPendingRecordName), kDownloadRecordMaxBytes);
  Result<std::optional<DownloadRecord>> loaded = store.Load();
  const bool keep = !expired && loaded.ok() && loaded->has_value() &&
                    (*loaded)->createdAt <= now + kDownloadFutureSlackMs && usable(**loaded, now);
  if (keep) return okStatus();
  (void)Pause();
  Status removed = remove();
  resetAvailable();
  return removed;
}

Result<std::string> ArtifactDownload::VerifiedPath(const protocol::Artifact& artifact) {
  // Holding op_ during the hash keeps Select, Cancel and Prune from deleting the file meanwhile.
  // That protection ends when the path is returned.
  MutexLock op(op_);
  const std::int64_t now = clock_.wallMs();
  {
    MutexLock lock(mu_);
    if (state_.status != "ready" || !artifact_ || artifact_->id != artifact.id ||
        artifact_->sha256 != artifact.sha256 || !record_ || !usable(*record_, now)) {
      return ErrorCode::UPDATE_VERIFY_FAILED;
    }
  }
  const std::string path = file(kPendingBinName);
  if (!regularFileSize(path) || !safeDownloadSlot(path)) return ErrorCode::UPDATE_VERIFY_FAILED;
  KN_TRY(VerifyArtifact(path, artifact));
  return path;
}

Status ArtifactDownload::Start(const Context& ctx) {
  std::uint64_t mine = 0;
  {
    MutexLock lock(mu_);
    // The number is drawn before waiting for op_. If this start draws 5 and a pause makes it 6,
    // the check below fails and nothing is started.
    mine = ++intent_;
  }
  MutexLock op(op_);
  MutexLock lock(mu_);
  if (intent_ != mine) return okStatus();
  if (running_) {
    // Join the transfer that runs.
    std::shared_ptr<Signal> running = running_;
    // Both locks must go before the wait, since the running transfer needs mu_ to report progress
    // and to finish.
    lock.unlock();
    op.unlock();
    if (!running->wait(ctx)) return ErrorCode::CANCELLED;
    return okStatus();
  }
  if (!artifact_) return ErrorCode::UPDATE_VERIFY_FAILED;
  if (state_.status == "ready") return okStatus();
  const protocol::Artifact artifact = *artifact_;
  CancelSource limit(ctx, clock_, kTransferLimit);
  // Points at an object on this stack. It is cleared under mu_ before Start returns, so Pause,
  // which reads it under the same lock, never cancels a dead object.
  cancel_ = &limit;
  stopped_ = false;
  running_ = std::make_shared<Signal>();
  lock.unlock();
  // Released before the transfer; otherwise Cancel, Select and Prune would wait on op_ and could
  // not reach their call to Pause.
  op.unlock();

  // A transfer that throws (a library's exception, memory running out) failed like any other.
  Status result = withoutExceptions(ErrorCode::UPDATE_DOWNLOAD_FAILED,
                                    [&] { return transfer(limit.context(), artifact); });
  bool byPause = false;
  if (!result.ok()) {
    // Only a proven bad download is thrown away; anything else is resumed later.
    Status removed = okStatus();
    if (isVerifyFailure(result)) removed = remove();
    {
      MutexLock relock(mu_);
      byPause = stopped_;
    }
    set([&](DownloadView& v) {
      // The count drops to zero only when the files are really gone.
      if (isVerifyFailure(result) && removed.ok()) v.received = 0;
      v.status = byPause ? "paused" : "failed";
      if (byPause) {
        v.error.reset();
      } else {
        v.error = kDownloadFailedText;
      }
    });
  }
  std::shared_ptr<Signal> ended;
  {
    MutexLock relock(mu_);
    cancel_ = nullptr;
    ended = std::move(running_);
  }
  // Fired after the view and fields are settled, so a waiting Cancel can reset them without being
  // overwritten. A waiting destructor may finish from here on, so the code below uses locals only.
  ended->fire();
  // A pause is the user's choice, not a failure. A failed transfer is reported to the caller
  // too: the view alone would let a failed download look like a successful start.
  if (result.ok() || byPause) return okStatus();
  const std::optional<ErrorCode> code = result.error().firstCode();
  if (code == ErrorCode::CANCELLED || code == ErrorCode::UPDATE_VERIFY_FAILED ||
      code == ErrorCode::UPDATE_DOWNLOAD_FAILED || code == ErrorCode::INVALID_INPUT) {
    return result;
  }
  return Error::wrap(ErrorCode::UPDATE_DOWNLOAD_FAILED, std::move(result).error());
}

Status ArtifactDownload::transfer(const Context& ctx, const protocol::Artifact& artifact) {
  // 1-2: a real directory on a volume with room for the package, its unpacked form and the backup.
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
    return downloadFailed("cannot create the download directory");
  }
  struct stat dirInfo {};
  if (::lstat(directory_.c_str(), &dirInfo) != 0 || !S_ISDIR(dirInfo.st_mode)) {
    return downloadFailed("the download directory is not a directory");
  }
  if (!freeBytes_) return downloadFailed("no free-space query");
  Result<std::uint64_t> free = freeBytes_(directory_);
  if (!free.ok()) return downloadFailed("free space unknown");
  // Bytes already downloaded are not subtracted. Sizes of 100,000,000, 250,000,000 and 250,000,000
  // need 914,572,800 free bytes with the margin.
  const std::uint64_t needed = static_cast<std::uint64_t>(artifact.bytes) +
                               static_cast<std::uint64_t>(artifact.unpackedBytes) +
                               static_cast<std::uint64_t>(artifact.backupBytes) + kFreeSpaceMargin;
  if (*free < needed) return downloadFailed("not enough free space");
  // 3.
  if (ctx.done()) return ErrorCode::CANCELLED;

  // 4: a record for this download, new when there is none or it has run out.
  const std::int64_t now = clock_.wallMs();
  bool fresh = false;
  {
    MutexLock lock(mu_);
    fresh = !record_ || !usable(*record_, now);
  }
  if (fresh) {
    // Old files go before the new record is made, so stale bytes are never continued under a new
    // date. remove locks mu_ itself and therefore runs before the lock below.
    KN_TRY(remove());
    MutexLock lock(mu_);
    record_ = DownloadRecord{.schemaVersion = 1,
                             .artifact = artifact,
                             .createdAt = now,
                             .etag = std::nullopt,
                             .complete = false};
  }
  KN_TRY(saveRecord(ctx));

  // 5-6.
  const std::string partPath = file(kPendingPartName);
  KN_ASSIGN_OR_RETURN(UniqueFd part, openDownloadFile(partPath));
  struct stat partInfo {};
  if (::fstat(part.get(), &partInfo) != 0) return systemError("stat", partPath);
  if (partInfo.st_size > artifact.bytes) return ErrorCode::UPDATE_VERIFY_FAILED;
  // The resume point is the size of the opened file, not the count in the view.
  std::int64_t offset = partInfo.st_size;
  set([&](DownloadView& v) {
    v.status = "downloading";
    v.received = offset;
    v.error.reset();
  });

  // 7.
  if (offset < artifact.bytes) {
    std::optional<std::string> etag;
    {
      MutexLock lock(mu_);
      etag = record_ ? record_->etag : std::nullopt;
    }
    KN_ASSIGN_OR_RETURN(const std::string url,
                        TrustedURL(artifact.url, build_.trustedUpdateOrigins));
    std::optional<DownloadResponse> response;
    Status last = downloadFailed("no download address");
    // A mirror is asked only when the previous address gave no answer at all.
    for (const std::string& candidate : MirrorURLs(url, build_.trustedUpdateOrigins)) {
      if (ctx.done()) return ErrorCode::CANCELLED;
      Result<DownloadResponse> opened = transport_->Open(ctx, candidate, offset, etag);
      if (opened.ok()) {
        response = std::move(opened).value();
        break;
      }
      last = std::move(opened).error();
    }
    if (!response) return ctx.done() ? Status(ErrorCode::CANCELLED) : last;
    // Declared after response, so it is destroyed first and closes the body while response still
    // owns it. It is built before the null check and so tolerates a missing body.
    struct BodyCloser {
      DownloadBody* body;
      ~BodyCloser() {
        if (body != nullptr) body->Close();
      }
    } closer{response->Body.get()};
    if (!response->Body) return downloadFailed("answer without a body");

    // Offsets, lengths and the digest refer to the plain file, so compressed bytes could not be
    // matched against them.
    if (const std::string* encoding = header(*response, "Content-Encoding");
        encoding != nullptr && !encoding->empty() && *encoding != "identity") {
      return downloadFailed("encoded answer");
    }
    if (response->Status == 200) {
      if (offset > 0) {
        // Status 200 means the whole file is coming from byte 0, so the partial content is dropped
        // first.
        if (::ftruncate(part.get(), 0) != 0) return systemError("truncate", partPath);
        offset = 0;
        set([](DownloadView& v) { v.received = 0; });
      }
    } else if (response->Status == 206) {
      const std::string* range = header(*response, "Content-Range");
      const std::optional<ContentRange> parsed =
          range != nullptr ? parseContentRange(*range) : std::nullopt;
      if (offset < 1 || !parsed) return downloadFailed("unexpected range");
      const ContentRange answered = *parsed;
      const auto bytes = static_cast<std::uint64_t>(artifact.bytes);
      // The answer must run from the offset to the last byte. For 1,000 bytes resumed at 400 that
      // is first 400, last 999, total 1,000.
      if (answered.first != static_cast<std::uint64_t>(offset) || answered.last >= bytes ||
          answered.last + 1 != bytes || answered.total != bytes) {
        return downloadFailed("unexpected range");
      }
    } else {
      return downloadFailed("answer status " + std::to_string(response->Status));
    }
    if (const std::string* length = header(*response, "Content-Length"); length != nullptr) {
      // Computed after a 200 has reset the offset: resuming at 400 of 1,000 expects "600", a full
      // answer "1000". A missing header is accepted, as the byte counts below still apply.
      const std::string expected = std::to_string(artifact.bytes - offset);
      if (*length != expected) return downloadFailed("unexpected length");
    }
    {
      const std::string* tag = header(*response, "Etag");
      MutexLock lock(mu_);
      if (record_) {
        // A missing or weak tag clears the stored one, so an older answer's tag is not kept for
        // these bytes.
        record_->etag = tag != nullptr && strongEntityTag(*tag) ? std::optional(*tag)
                                                                : std::nullopt;
      }
    }
    KN_TRY(saveRecord(ctx));

    std::array<char, kDownloadChunkBytes> buffer{};
    for (;;) {
      Result<std::size_t> got = response->Body->Read(ctx, buffer);
      // Tested before the read's own result, so a read broken off by a pause counts as cancelled.
      if (ctx.done()) return ErrorCode::CANCELLED;
      if (!got.ok()) return downloadFailed("transfer broken");
      const std::size_t n = *got;
      if (n == 0) break;
      // Checked before writing, so the file does not grow past its size: at 990 of 1,000, a chunk
      // of 20 is refused.
      if (offset + static_cast<std::int64_t>(n) > artifact.bytes) {
        return ErrorCode::UPDATE_VERIFY_FAILED;
      }
      KN_TRY(writeAt(part.get(), buffer.data(), n, offset));
      offset += static_cast<std::int64_t>(n);
      set([&](DownloadView& v) { v.received = offset; });
    }
  }

  // 8.
  if (ctx.done()) return ErrorCode::CANCELLED;
  if (offset != artifact.bytes) return downloadFailed("download ended early");
  // The data is flushed before the rename, so the final name is not given to content still waiting
  // to be written.
  if (::fdatasync(part.get()) != 0) return systemError("flush", partPath);
  set([](DownloadView& v) { v.status = "verifying"; });
  // release gives up ownership, so the descriptor is not closed a second time.
  if (::close(part.release()) != 0) return systemError("close", partPath);

  // 9-10.
  KN_TRY(VerifyArtifact(partPath, artifact));
  if (ctx.done()) return ErrorCode::CANCELLED;
  const std::string binPath = file(kPendingBinName);
  // The rename precedes the completed record. A stop between the two leaves an incomplete record
  // without a part file, which Select deletes.
  if (::rename(partPath.c_str(), binPath.c_str()) != 0) return systemError("rename", partPath);
  {
    MutexLock lock(mu_);
    if (record_) record_->complete = true;
  }
  KN_TRY(saveRecord(ctx));
  set([&](DownloadView& v) {
    v.status = "ready";
    v.received = artifact.bytes;
    v.error.reset();
  });
  return okStatus();
}

}  // namespace kestrove::desktop
