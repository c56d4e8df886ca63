// The update download manager: fetches the one release artifact the update check selected into
// the per-user "updates" directory, keeps a partial download across pauses and restarts (resumed
// with "Range" and "If-Range"), verifies the finished file and hands out its path for
// installation, for exactly that artifact.
//
//   ArtifactDownload download(dataDir + "/updates", build, transport, clock, diskFreeBytes);
//   download.Select(offer);   // after every update check
//   download.Start(ctx);      // "download-update"; Pause, Cancel; Prune hourly
//   auto path = download.VerifiedPath(offer);
//
// Files: "pending.part" (written in place), "pending.bin" (the verified file) and "pending.json"
// (the `DownloadRecord`). A proven bad download (unsafe file, too many bytes, wrong digest) is
// deleted; any other failure keeps the partial file for a resume.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/signal.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/update/download_transport.h"
#include "client/protocol/release.h"

namespace kestrove::desktop {

inline constexpr char kDownloadDirectoryName[] = "updates";
inline constexpr char kPendingPartName[] = "pending.part";
inline constexpr char kPendingBinName[] = "pending.bin";
inline constexpr char kPendingRecordName[] = "pending.json";
inline constexpr std::int64_t kDownloadRecordMaxBytes = 32768;
// A download is kept for 7 days; a record dated further than 2 minutes ahead is refused.
inline constexpr std::int64_t kDownloadLifetimeMs = 604'800'000;
inline constexpr std::int64_t kDownloadFutureSlackMs = 120'000;
inline constexpr Duration kTransferLimit = std::chrono::minutes(30);
// Room left on the volume beyond the package, its unpacked size and the backup: 300 MiB.
inline constexpr std::uint64_t kFreeSpaceMargin = 314'572'800;
inline constexpr char kDownloadFailedText[] = "更新下载或校验失败，可重试";

struct DownloadRecord {
  std::int64_t schemaVersion = 1;
  protocol::Artifact artifact;
  std::int64_t createdAt = 0;       // Unix ms when the download began
  std::optional<std::string> etag;  // the server's strong entity tag
  bool complete = false;            // "pending.bin" holds the verified file

  // "INVALID_INPUT", except the artifact's own rules ("UPDATE_VERIFY_FAILED").
  [[nodiscard]] Status Validate() const;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &DownloadRecord::schemaVersion),
        jsonField("artifact", &DownloadRecord::artifact),
        jsonField("createdAt", &DownloadRecord::createdAt),
        jsonField("etag", &DownloadRecord::etag, kNullable),
        jsonField("complete", &DownloadRecord::complete),
    };
  }
};

// What the user interface shows of the download.
struct DownloadView {
  std::string status = "idle";  // idle available paused downloading verifying ready failed
  std::optional<std::string> version;
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::optional<std::string> error;

  friend bool operator==(const DownloadView&, const DownloadView&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("status", &DownloadView::status),
        jsonField("version", &DownloadView::version, kNullable),
        jsonField("received", &DownloadView::received),
        jsonField("total", &DownloadView::total),
        jsonField("error", &DownloadView::error, kNullable),
    };
  }
};

class DownloadManager {
 public:
  virtual ~DownloadManager() = default;
  // Stops any transfer, deletes the download and shows "available" (or "idle").
  virtual Status Cancel() = 0;
  // The callback called after every change of the view, outside the manager's locks.
  virtual void OnChange(std::function<void()> changed) = 0;
  // Stops a running transfer and waits for its end. Always succeeds.
  virtual Status Pause() = 0;
  // Deletes a download that is missing its record, unreadable or past its 7 days.
  virtual Status Prune() = 0;
  // Adopts the artifact to download (none: nothing to download), keeping a matching download on
  // disk and deleting any other.
  virtual Status Select(const std::optional<protocol::Artifact>& artifact) = 0;
  // Runs the transfer of the selected artifact (at most 30 minutes). A transfer that fails
  // reports its failure here as well as in the view.
  virtual Status Start(const Context& ctx) = 0;
  // The path of the verified file, hashed again, only for exactly `artifact`.
  virtual Result<std::string> VerifiedPath(const protocol::Artifact& artifact) = 0;
  virtual DownloadView View() const = 0;
};

class ArtifactDownload final : public DownloadManager {
 public:
  using FreeBytesFunc = std::function<Result<std::uint64_t>(const std::string& path)>;

  // `clock` gives the wall time of records and the transfer's limit; it and the transport must
  // outlive the manager.
  ArtifactDownload(std::string directory, BuildConfig build,
                   std::shared_ptr<DownloadTransport> transport, Clock& clock,
                   FreeBytesFunc freeBytes);
  ArtifactDownload(const ArtifactDownload&) = delete;
  ArtifactDownload& operator=(const ArtifactDownload&) = delete;
  ~ArtifactDownload() override;

  Status Cancel() override;
  void OnChange(std::function<void()> changed) override;
  Status Pause() override;
  Status Prune() override;
  Status Select(const std::optional<protocol::Artifact>& artifact) override;
  Status Start(const Context& ctx) override;
  Result<std::string> VerifiedPath(const protocol::Artifact& artifact) override;
  DownloadView View() const override;

  const std::string& directory() const { return directory_; }

 private:
  std::string file(const char* name) const { return directory_ + "/" + name; }
  bool usable(const DownloadRecord& record, std::int64_t nowMs) const;
  Status ensureDirectory() const;
  // Deletes the three files (a missing one is fine); on success no record is held.
  Status remove() KN_EXCLUDES(mu_);
  void resetAvailable() KN_EXCLUDES(mu_);
  // Applies `change` to the view under the lock, then tells the listener outside it.
  void set(const std::function<void(DownloadView&)>& change) KN_EXCLUDES(mu_);
  Status saveRecord(const Context& ctx) KN_EXCLUDES(mu_);
  Status transfer(const Context& ctx, const protocol::Artifact& artifact) KN_EXCLUDES(mu_);

  // Serialises Select, Cancel, Prune, VerifiedPath and the set-up of Start; taken before mu_.
  Mutex op_ KN_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  const std::string directory_;
  const BuildConfig build_;
  const std::shared_ptr<DownloadTransport> transport_;
  Clock& clock_;
  const FreeBytesFunc freeBytes_;
  std::function<void()> changed_ KN_GUARDED_BY(mu_);
  std::optional<protocol::Artifact> artifact_ KN_GUARDED_BY(mu_);
  std::optional<DownloadRecord> record_ KN_GUARDED_BY(mu_);
  DownloadView state_ KN_GUARDED_BY(mu_);
  // Fired when the running transfer has ended; none while nothing runs.
  std::shared_ptr<Signal> running_ KN_GUARDED_BY(mu_);
  // Ends the running transfer's context; set exactly while `running_` is.
  CancelSource* cancel_ KN_GUARDED_BY(mu_) = nullptr;
  bool stopped_ KN_GUARDED_BY(mu_) = false;
  bool initialized_ KN_GUARDED_BY(mu_) = false;
  // Start and pause requests; a start that sees it moved on while it waited does nothing.
  std::uint64_t intent_ KN_GUARDED_BY(mu_) = 0;
};

}  // namespace kestrove::desktop
