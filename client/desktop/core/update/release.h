// The operator's release feed on the client's side: verification of a signed release index
// against this build, the clock and the last accepted index (anti-rollback by release sequence);
// the choice of the update that fits this installation; the check of a downloaded file against
// its artifact; the last check before installing; and `ReleaseFeed`, which holds the trusted
// release state and stores every accepted index in "release-index.json" before it publishes it.
//
//   ReleaseFeed feed(build, releaseStore, [&] { return clock.Now(); });
//   Status restored = feed.Restore();                       // once, at start-up
//   Result<VerifiedRelease> v = feed.Accept(body, guard);   // every update check
//   auto offers = SelectUpdate(kUpdatePlatform, kUpdateArch, version, osCheck, v->index);
//
// Every refusal of an index or a file is "UPDATE_VERIFY_FAILED"; the reason is never reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/http/transport.h"
#include "client/protocol/envelope.h"
#include "client/protocol/release.h"

namespace kestrove::desktop {

using protocol::Artifact;
using protocol::PolicyRecord;
using protocol::ReleaseIndex;
using protocol::ReleaseVersion;

// The file of the last accepted release index in the data directory, and its limit.
inline constexpr char kReleaseIndexFileName[] = "release-index.json";
inline constexpr std::int64_t kReleaseRecordMaxBytes = 1048576;
// The largest release index payload, and the largest release feed answer read, in bytes.
inline constexpr std::int64_t kReleaseIndexMaxBytes = 262144;
inline constexpr std::int64_t kReleaseFeedMaxBytes = 262144;

// This build's update target.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x64";

struct VerifiedRelease {
  ReleaseIndex index;
  protocol::Watermark watermark;  // {releaseSequence, SHA-256 hex of the payload}
  // The document is the very one the previous watermark marks.
  bool Unchanged = false;
};

// Verifies a release envelope as of `nowMs` (Unix milliseconds) for this build: the signature by
// one of the build's `updateKeys` under the release label, the payload as a `ReleaseIndex` (every
// rule of the record), the build's product, environment and channel, the time window (an
// `issuedAt` at most 120 s ahead, now before `expiresAt`, issued before expiry), unique artifact
// ids, every artifact URL on one of `trustedUpdateOrigins`, every artifact of an allowed
// platform/arch/format, then the anti-rollback rule against `previous`. The only error is
// "UPDATE_VERIFY_FAILED".
Result<VerifiedRelease> VerifyRelease(std::string_view envelopeText,
                                      const std::optional<protocol::Watermark>& previous,
                                      std::int64_t nowMs, const BuildConfig& build);

// The watermark of a stored release record, checked as of the index's own `issuedAt` (so an index
// that has expired since still marks the feed's position) with no previous mark; the stored
// watermark must be the document's own. "UPDATE_VERIFY_FAILED" otherwise.
Result<protocol::Watermark> RestoreReleaseWatermark(const PolicyRecord& record,
                                                    const BuildConfig& build);

// A selectable artifact and its parsed version.
struct UpdateCandidate {
  Artifact artifact;
  ReleaseVersion version;
};

// Whether the system can run a file that needs `minimumOS`.
using OSCheck = std::function<bool(std::string_view minimumOS)>;

// The artifacts of `index` this installation may update to, newest first (among equal versions,
// in index order): of exactly `platform` and `arch` ("darwin" only as "zip"), not withdrawn, of a
// version above `currentVersion`, accepted by `osCheck` (asked last). Empty when the current
// version does not parse or there is no `osCheck`.
std::vector<UpdateCandidate> SelectUpdate(std::string_view platform, std::string_view arch,
                                          std::string_view currentVersion, const OSCheck& osCheck,
                                          const ReleaseIndex& index);

// Whether `version` is at least `minimum`; both must be one to four dot-separated decimal numbers
// (a missing part counts as 0), anything else is false.
bool OSVersionAtLeast(std::string_view version, std::string_view minimum);

// Whether the file at `path` is exactly the artifact: a regular file of `bytes` bytes whose
// SHA-256 is `sha256`. At most `bytes` + 1 bytes are read. "UPDATE_VERIFY_FAILED" otherwise, a
// missing or unreadable file included.
Status VerifyArtifact(const std::string& path, const Artifact& artifact);

// The last check before the chosen artifact is handed to the helper, against the freshly fetched
// `index`: the index has not expired, the artifact is not withdrawn and the index holds an
// artifact of the same id and digest ("UPDATE_VERIFY_FAILED"); only then the connection must be
// down ("NETWORK_RECOVERY_REQUIRED").
Status InstallationGate(std::int64_t nowMs, bool disconnected, const Artifact& artifact,
                        const ReleaseIndex& index);

// The trusted release state of the client: the watermark of the last accepted index, that index
// and its envelope text as received. An accepted index is stored before anything in memory
// changes; a refused document, a failed store or a cancelled one changes nothing, on disk or in
// memory. `Restore` and `Accept` run one at a time; the getters never wait for verification or
// the disk.
class ReleaseFeed {
 public:
  // `store` keeps "release-index.json". Time is `clock`'s wall reading in Unix milliseconds (the
  // conservative clock), taken without the state lock held; the clock must outlive the feed.
  ReleaseFeed(BuildConfig build, std::shared_ptr<ValueStore<PolicyRecord>> store, Clock& clock);
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;

  // Takes the watermark of the stored record (`RestoreReleaseWatermark`); the index itself is
  // not restored, the next check fetches it. No file: nothing to restore, no error. A file that
  // cannot be read or does not verify: "UPDATE_VERIFY_FAILED", and the feed and the file stay as
  // they were (at start-up: no watermark is held).
  Status Restore();

  // Verifies `envelopeText` against the held watermark as of `now`, stores it with `guard` and
  // only then publishes it. The same document again is accepted as `Unchanged`. A refusal is
  // "UPDATE_VERIFY_FAILED"; a store failure is the store's error ("STORAGE_FAILED", or
  // "CANCELLED" from the guard).
  //
  // Order for the update check: verify, store, move the watermark (all here, in one call), and
  // only then choose the artifact and hand it to the download manager. The watermark follows what
  // is on disk: a genuine newer index that was stored stays the baseline even when the selection,
  // the download manager or the check itself fails or is cancelled afterwards, so a later check
  // can never take an older index that the stored one has already superseded (and the next start
  // restores the same mark from the file). The update check reads the watermark from here and
  // keeps no copy of its own; a failure after `Accept` only withholds the offer.
  Result<VerifiedRelease> Accept(std::string_view envelopeText, const Guard& guard);

  // Forgets the held index and envelope (before the check that confirms an installation); the
  // watermark stays.
  void ForgetIndex();

  std::optional<protocol::Watermark> Watermark() const;
  std::optional<ReleaseIndex> Index() const;
  std::optional<std::string> Envelope() const;

 private:
  const BuildConfig build_;
  const std::shared_ptr<ValueStore<PolicyRecord>> store_;
  Clock& clock_;
  // Serialises `Restore` and `Accept`; taken before `mu_`.
  Mutex opMu_;
  mutable Mutex mu_;
  std::optional<protocol::Watermark> watermark_ KN_GUARDED_BY(mu_);
  std::optional<ReleaseIndex> index_ KN_GUARDED_BY(mu_);
  std::optional<std::string> envelope_ KN_GUARDED_BY(mu_);
};

struct FetchedRelease {
  std::string body;         // the envelope text as served
  VerifiedRelease release;  // as `Accept` took it
};

// Fetches the release index from each of `urls` in order (GET, no headers, at most 262144 bytes,
// judged as a "public" request) and hands the answer to `Accept` of `feed` with a guard that holds
// while `ctx` lives, up to the first URL where all three succeed. A failing URL is followed by the
// next unless `ctx` has ended. When no URL succeeds (or there is none): "UPDATE_VERIFY_FAILED".
// `clock` gives the wall clock for judging a "retry-after".
Result<FetchedRelease> FetchRelease(const Context& ctx, Transport& transport,
                                    const std::vector<std::string>& urls, ReleaseFeed& feed,
                                    Clock& clock);

}  // namespace kestrove::desktop
