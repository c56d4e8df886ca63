/*
 * Decides whether a signed release index can be believed, which update in it fits, and whether a
 * downloaded file may be installed. `FetchRelease` passes a served body to `ReleaseFeed::Accept`,
 * which verifies it against the held watermark, saves it and then changes memory. `Restore` has to
 * run before the first `Accept`, since without a watermark there is no earlier sequence to compare
 * with. Selection, file check and installation gate are free functions that work on the index they
 * are given. In the feed, `opMu_` covers a whole operation and `mu_` just the fields, taken in
 * that order.
 */
#include "client/desktop/core/update/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <unordered_set>

#include "client/base/encoding.h"
#include "client/base/sha256.h"
#include "client/desktop/core/common/url.h"

namespace kestrove::desktop {
namespace {

using protocol::checkWatermark;
using protocol::kReleaseLabel;
using protocol::sameWatermark;
using protocol::signedTime;
using protocol::VerifyEnvelope;

Error refused() {
  return Error(ErrorCode::UPDATE_VERIFY_FAILED);
}

// Every check of a decoded index against this build and `nowMs`, the anti-rollback rule aside.
bool crossChecked(const ReleaseIndex& index, std::int64_t nowMs, const BuildConfig& build) {
  if (index.productId != build.productId || index.environment != build.environment ||
      index.channel != build.channel) {
    return false;
  }

  // With a tolerance of 120000 ms and `nowMs` at 1000000, an index issued at 1120000 passes and
  // one issued at 1120001 does not.
  auto issued = signedTime(index.issuedAt);
  auto expires = signedTime(index.expiresAt);
  if (!issued.ok() || !expires.ok()) return false;
  // Signed times lie within years 0 to 9999, so subtracting the tolerance cannot overflow.
  if (*issued - protocol::kIssuedAheadToleranceMs > nowMs) return false;
  // Expiry is exclusive: at exactly `expiresAt` the index has already expired, and a window of
  // zero length is refused.
  if (nowMs >= *expires || *issued >= *expires) return false;

  // The views point into `index`, which outlives the set. One bad artifact refuses the whole
  // index, not just that entry.
  std::set<std::string_view> ids;
  for (const Artifact& artifact : index.artifacts) {
    if (!ids.insert(artifact.id).second) return false;
    if (!TrustedURL(artifact.url, build.trustedUpdateOrigins).ok()) return false;
    if (!protocol::allowedReleaseTarget(artifact.platform, artifact.arch, artifact.format)) {
      return false;
    }
  }
  return true;
}

bool withdrawn(const Artifact& artifact, const ReleaseIndex& index) {
  return std::find(index.withdrawnIds.begin(), index.withdrawnIds.end(), artifact.id) !=
         index.withdrawnIds.end();
}

// One to four dot-separated runs of decimal digits, nothing else.
bool osVersionParts(std::string_view text, std::array<std::string_view, 4>& parts,
                    std::size_t& count) {
  count = 0;
  std::size_t start = 0;
  while (true) {
    // Checked before a part is read, so "1.2.3.4.5" fails on reaching its fifth part instead of
    // writing past the array.
    if (count == parts.size()) return false;
    std::size_t dot = text.find('.', start);
    // The last part has no dot after it, so the end of the text stands in. For "10." the next part
    // starts at the end, comes out empty and is refused.
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view part = text.substr(start, dot - start);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    // Leading zeros do not change the value; what is left compares by length, then digit by
    // digit, so numbers of any length compare exactly.
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    // The stored views point into the caller's text, which must outlive them. "007" is kept as "7"
    // and "000" as "0".
    parts[count++] = part;
    if (dot == text.size()) return true;
    start = dot + 1;
  }
}

// Relies on leading zeros having been stripped: "9" is below "10" because it is shorter, and equal
// lengths make text order the same as numeric order.
int compareDecimal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    // A failed open leaves -1 here, which must not be closed.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor number twice, and by then it could belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<VerifiedRelease> VerifyRelease(std::string_view envelopeText,
                                      const std::optional<protocol::Watermark>& previous,
                                      std::int64_t nowMs, const BuildConfig& build) {
  // The signature is checked before the payload is decoded, so unsigned content does not reach the
  // decoder.
  auto envelope = VerifyEnvelope(envelopeText, build.updateKeys, kReleaseLabel);
  if (!envelope.ok()) return refused();

  ReleaseIndex index;
  if (!DecodeStrict(envelope->payload, index, kReleaseIndexMaxBytes).ok()) return refused();
  if (!crossChecked(index, nowMs, build)) return refused();

  // Runs last, on an index that has passed the other checks; its result tells a repeat of the
  // marked document from a newer one.
  auto unchanged = checkWatermark(index.releaseSequence, envelope->hash, previous);
  if (!unchanged.ok()) return refused();

  VerifiedRelease out;
  // The sequence is read before `index` is moved on the next line, and the hash is moved out after
  // its last use above.
  out.watermark = protocol::Watermark{index.releaseSequence, std::move(envelope->hash)};
  out.index = std::move(index);
  out.Unchanged = *unchanged;
  return out;
}

Result<protocol::Watermark> RestoreReleaseWatermark(const PolicyRecord& record,
                                                    const BuildConfig& build) {
  auto envelope = VerifyEnvelope(record.envelope, build.updateKeys, kReleaseLabel);
  if (!envelope.ok()) return refused();
  // This first decode serves to learn `issuedAt`; `VerifyRelease` then repeats the full check with
  // that time as now.
  ReleaseIndex stored;
  if (!DecodeStrict(envelope->payload, stored, kReleaseIndexMaxBytes).ok()) return refused();
  auto asOf = signedTime(stored.issuedAt);
  if (!asOf.ok()) return refused();

  auto verified = VerifyRelease(record.envelope, std::nullopt, *asOf, build);
  // The stored mark is compared with the one computed from the envelope, so a record whose two
  // halves disagree is refused.
  if (!verified.ok() || !sameWatermark(verified->watermark, record.watermark)) return refused();
  return std::move(verified->watermark);
}

std::vector<UpdateCandidate> SelectUpdate(std::string_view platform, std::string_view arch,
                                          std::string_view currentVersion, const OSCheck& osCheck,
                                          const ReleaseIndex& index) {
  std::vector<UpdateCandidate> out;
  const std::optional<ReleaseVersion> current = protocol::parseReleaseVersion(currentVersion);
  // Calling an empty `std::function` would throw, so a missing check ends here with no offers.
  if (!current || !osCheck) return out;

  const std::unordered_set<std::string_view> withdrawnIds(index.withdrawnIds.begin(),
                                                          index.withdrawnIds.end());
  for (const Artifact& artifact : index.artifacts) {
    std::optional<ReleaseVersion> version = protocol::parseReleaseVersion(artifact.version);
    // A version that does not parse drops this artifact alone; the others can still be offered.
    if (!version) continue;
    if (artifact.platform != platform || artifact.arch != arch) continue;
    // A disk image needs the user's hands; only an archive is offered automatically there.
    if (artifact.platform == "darwin" && artifact.format != "zip") continue;
    if (withdrawnIds.contains(artifact.id)) continue;
    // Equal versions are dropped too, so the installed release is not offered again.
    if (protocol::compareReleaseVersion(*version, *current) <= 0) continue;
    if (!osCheck(artifact.minimumOS)) continue;
    // The artifact is copied, so the candidates stay valid after `index` is gone.
    out.push_back(UpdateCandidate{artifact, std::move(*version)});
  }
  std::stable_sort(out.begin(), out.end(), [](const UpdateCandidate& a, const UpdateCandidate& b) {
    return protocol::compareReleaseVersion(a.version, b.version) > 0;
  });
  return out;
}

bool OSVersionAtLeast(std::string_view version, std::string_view minimum) {
  std::array<std::string_view, 4> have{};
  std::array<std::string_view, 4> need{};
  std::size_t haveCount = 0;
  std::size_t needCount = 0;
  if (!osVersionParts(version, have, haveCount) || !osVersionParts(minimum, need, needCount)) {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    // Missing parts become "0", so "10.15" equals "10.15.0". The first difference decides: "10.9"
    // is below "10.15", as 9 is less than 15.
    const std::string_view a = i < haveCount ? have[i] : "0";
    const std::string_view b = i < needCount ? need[i] : "0";
    const int c = compareDecimal(a, b);
    if (c != 0) return c > 0;
  }
  return true;
}

Status VerifyArtifact(const std::string& path, const Artifact& artifact) {
  // A declared size of zero is refused before the file is opened, so an empty file cannot pass.
  if (artifact.bytes < 1 || artifact.bytes > protocol::kMaxArtifactBytes) return refused();

  // Non-blocking, so that a FIFO put in the file's place cannot stall the check; it is then
  // refused as not a regular file.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return refused();
  struct stat info {};
  // Examines the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused();

  Sha256 hash;
  // The extra byte reveals a file that is too long: for an artifact of 100 bytes, a file of 150 is
  // read up to 101 and refused by the size comparison.
  const std::int64_t limit = artifact.bytes + 1;
  std::int64_t total = 0;
  std::array<char, 65536> buffer{};
  while (total < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(limit - total, buffer.size()));
    const ssize_t got = ::read(fd.get(), buffer.data(), want);
    if (got < 0) {
      // A signal interrupted the call before any data arrived, so the same read is repeated.
      if (errno == EINTR) continue;
      return refused();
    }
    if (got == 0) break;
    total += got;
    if (!hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got))).ok()) {
      return refused();
    }
  }
  if (total != artifact.bytes) return refused();
  auto digest = hash.finish();
  if (!digest.ok()) return refused();
  if (!constantTimeEqual(hexEncode(*digest), artifact.sha256)) return refused();
  return okStatus();
}

Status InstallationGate(std::int64_t nowMs, bool disconnected, const Artifact& artifact,
                        const ReleaseIndex& index) {
  auto expires = signedTime(index.expiresAt);
  if (!expires.ok() || nowMs >= *expires) return refused();
  if (withdrawn(artifact, index)) return refused();
  const bool listed =
      std::any_of(index.artifacts.begin(), index.artifacts.end(), [&](const Artifact& candidate) {
        // Both must match: an id listed again with a different digest is another file, and the one
        // already downloaded is refused.
        return candidate.id == artifact.id && candidate.sha256 == artifact.sha256;
      });
  if (!listed) return refused();
  // The release itself is sound; only now is the user asked to disconnect.
  if (!disconnected) return NewAppError(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return okStatus();
}

ReleaseFeed::ReleaseFeed(BuildConfig build, std::shared_ptr<ValueStore<PolicyRecord>> store,
                         Clock& clock)
    : build_(std::move(build)), store_(std::move(store)), clock_(clock) {}

Status ReleaseFeed::Restore() {
  // Held across load and verification, so no `Accept` can move the watermark in between and have
  // it overwritten by the older stored one.
  MutexLock op(opMu_);
  if (!store_) return refused();
  auto loaded = store_->Load();
  if (!loaded.ok()) return refused();
  if (!loaded->has_value()) return okStatus();
  // The first star unwraps the result, the second the optional record inside it.
  auto mark = RestoreReleaseWatermark(**loaded, build_);
  if (!mark.ok()) return refused();

  MutexLock lock(mu_);
  watermark_ = std::move(mark).value();
  return okStatus();
}

Result<VerifiedRelease> ReleaseFeed::Accept(std::string_view envelopeText, const Guard& guard) {
  // Without this lock, indexes 7 and 8 could both pass against mark 6, and 7 could be saved last
  // over 8.
  MutexLock op(opMu_);
  // The getter takes and releases `mu_` itself, so `mu_` must not be held here. The value stays
  // current because writers of the watermark need `opMu_`.
  const std::optional<protocol::Watermark> previous = Watermark();
  const std::int64_t nowMs = clock_.wallMs();

  KN_ASSIGN_OR_RETURN(VerifiedRelease verified,
                      VerifyRelease(envelopeText, previous, nowMs, build_));

  // Nothing is published before it is on disk; a failed or cancelled store leaves the watermark
  // where it was, so the next check takes the same document again.
  if (!store_) return NewAppError(ErrorCode::STORAGE_FAILED);
  KN_TRY(store_->Save(PolicyRecord{std::string(envelopeText), verified.watermark}, guard));

  // The three fields change under one lock, but the getters lock separately, so two getter calls
  // in a row may straddle an update.
  MutexLock lock(mu_);
  watermark_ = verified.watermark;
  index_ = verified.index;
  envelope_ = std::string(envelopeText);
  return verified;
}

// Keeping the watermark means that a later index is still held to the rollback rule.
void ReleaseFeed::ForgetIndex() {
  MutexLock lock(mu_);
  index_.reset();
  envelope_.reset();
}

std::optional<protocol::Watermark> ReleaseFeed::Watermark() const {
  // Returns a copy, so the caller holds no reference to guarded state once the lock is released.
  MutexLock lock(mu_);
  return watermark_;
}

std::optional<ReleaseIndex> ReleaseFeed::Index() const {
  MutexLock lock(mu_);
  return index_;
}

std::optional<std::string> ReleaseFeed::Envelope() const {
  MutexLock lock(mu_);
  return envelope_;
}

namespace {

Result<FetchedRelease> fetchOne(const Context& ctx, Transport& transport, const std::string& url,
                                ReleaseFeed& feed, Clock& clock) {
  HTTPRequest request;
  request.URL = url;
  request.MaxBytes = kReleaseFeedMaxBytes;
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport.Request(ctx, request));
  // A failing status ends the attempt here, so an error page is not treated as an envelope.
  KN_TRY(RequireSuccess(response.Status, response.Headers, response.Body, kRequestPublic,
                        clock.wallMs()));
  // A check that has been given up does not replace the stored index.
  KN_ASSIGN_OR_RETURN(VerifiedRelease release,
                      feed.Accept(response.Body, [&ctx] { return !ctx.done(); }));
  // The body is moved only now because `Accept` worked on a view of it.
  return FetchedRelease{std::move(response.Body), std::move(release)};
}

}  // namespace

Result<FetchedRelease> FetchRelease(const Context& ctx, Transport& transport,
                                    const std::vector<std::string>& urls, ReleaseFeed& feed,
                                    Clock& clock) {
  for (const auto& url : urls) {
    auto fetched = fetchOne(ctx, transport, url, feed, clock);
    if (fetched.ok()) return fetched;
    // Once the context has ended, further URLs would fail as well, so the loop stops.
    if (ctx.done()) break;
  }
  // The errors of single attempts are dropped, so a failed store or a cancellation also reaches
  // the caller as this refusal.
  return refused();
}

}  // namespace kestrove::desktop
