/*
 * Decides whether a signed release index allows one requested artifact to be installed over the
 * running build. verifiedRelease checks the signature first and reads only the payload it covers,
 * then narrows down from the index to its dates, the stored watermark and the single artifact.
 * Every refusal gives the same UPDATE_VERIFY_FAILED, so a caller can't tell which check failed.
 * The version comparison beneath it is also usable alone through newerVersion and newerPrerelease.
 * Nothing here writes the watermark; it is only read.
 */
#include "client/helper/update/release_check.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "client/base/sha256.h"
#include "client/helper/os/common.h"
#include "client/helper/records/json.h"
#include "client/protocol/envelope.h"

namespace kestrove::helper {
namespace {

// Two minutes of tolerance for a clock that runs behind the one that signed the index.
constexpr std::int64_t kFutureIssueSlackMs = 120'000;
constexpr std::uint64_t kMaxVersionNumber = 1'000'000;

Error refused() {
  return failure(ErrorCode::UPDATE_VERIFY_FAILED);
}

bool decimalText(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lowerHexDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Always gives at least one part, and empty parts are kept: "1..2" becomes "1", "" and "2", so
// parseVersion can refuse the empty one.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

struct HelperVersion {
  std::uint64_t numbers[3] = {0, 0, 0};
  std::optional<std::string_view> pre;
};

// "1.2.3-rc.1+build" gives the numbers 1, 2, 3 and the pre-release "rc.1". The "+" part is cut
// first because it has no rank and may itself contain a dash. The pre-release is a view into
// `text`, so the result must not outlive it.
std::optional<HelperVersion> parseVersion(std::string_view text) {
  text = text.substr(0, text.find('+'));
  HelperVersion v;
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (dash + 1 < text.size()) v.pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!decimalText(parts[i])) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : parts[i]) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the value is at most 1,000,000 before the next multiplication
      // and a long run of digits can't overflow.
      if (value > kMaxVersionNumber) return std::nullopt;
    }
    v.numbers[i] = value;
  }
  return v;
}

// Compares two runs of decimal digits by value, whatever their length.
int compareDecimal(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer run is the larger number, and runs of equal length compare as
  // text: "010" against "9" becomes "10" against "9" and is larger. No conversion means no limit
  // on length.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The origin "https://host[:port]" of a trusted-origin entry, as written.
std::string_view originOf(std::string_view entry) {
  while (entry.ends_with('/')) entry.remove_suffix(1);
  return entry;
}

bool trustedOrigin(std::string_view url, const std::vector<std::string>& origins) {
  const std::string origin = safeOrigin(url);
  // An entry made of slashes alone is trimmed to nothing and would equal an empty origin, so that
  // case is refused first.
  if (origin.empty()) return false;
  return std::any_of(origins.begin(), origins.end(),
                     [&](const std::string& o) { return originOf(o) == origin; });
}

Result<ReleaseWatermark> readWatermark(const std::string& stateDir) {
  ReleaseWatermark mark;
  int openErrno = 0;
  Status read = readJSON(stateDir + "/" + std::string(kReleaseWatermarkFile), mark, &openErrno);
  if (!read.ok()) {
    // A missing file means no release has been recorded yet. Any other failure is a refusal,
    // because starting afresh from a damaged file would forget the sequence already reached.
    if (openErrno == ENOENT) return ReleaseWatermark{};
    return refused();
  }
  return mark;
}

}  // namespace

std::string_view installerFormat(std::string_view platform) {
  if (platform == "win32") return "nsis";
  if (platform == "linux") return "deb";
  if (platform == "darwin") return "zip";
  return "";
}

// The first differing identifier decides. "rc.10" is newer than "rc.9" because digits compare by
// value, and "rc.1" is newer than "rc" because it has more parts.
bool newerPrerelease(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> as = split(a, '.');
  const std::vector<std::string_view> bs = split(b, '.');
  const std::size_t common = std::min(as.size(), bs.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (as[i] == bs[i]) continue;
    const bool aNumber = decimalText(as[i]);
    const bool bNumber = decimalText(bs[i]);
    // A numeric identifier ranks below a textual one, so "1" is not newer than "alpha", but
    // "alpha" is newer than "1".
    if (aNumber) return bNumber && compareDecimal(as[i], bs[i]) > 0;
    return bNumber || as[i] > bs[i];
  }
  return as.size() > bs.size();
}

bool newerVersion(std::string_view a, std::string_view b) {
  const std::optional<HelperVersion> va = parseVersion(a);
  const std::optional<HelperVersion> vb = parseVersion(b);
  // A version that can't be parsed is never newer, and nothing is newer than it; for
  // verifiedRelease that means a refusal.
  if (!va || !vb) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (va->numbers[i] != vb->numbers[i]) return va->numbers[i] > vb->numbers[i];
  }
  if (va->pre && vb->pre) return newerPrerelease(*va->pre, *vb->pre);
  // With equal numbers a release beats its own pre-release: 1.2.0 is newer than 1.2.0-rc.1, and
  // not the other way round.
  return !va->pre && vb->pre;
}

Result<VerifiedUpdate> verifiedRelease(std::string_view envelope, std::string_view artifactId,
                                       const Build& build, const std::string& stateDir,
                                       std::int64_t nowMs) {
  // 1-3: the envelope, its key and its signature.
  if (envelope.size() > kReleaseEnvelopeLimit) return refused();
  Result<protocol::VerifiedEnvelope> signedPayload =
      protocol::VerifyEnvelope(envelope, build.updateKeys, protocol::kReleaseLabel, kHelperJSON);
  if (!signedPayload.ok()) return refused();

  // 4-7: the release index.
  protocol::HelperReleaseIndex index;
  if (!strictJSON(signedPayload->payload, index).ok()) return refused();
  if (index.schemaVersion != protocol::kReleaseSchemaVersion ||
      index.productId != build.productId || index.environment != build.environment ||
      index.channel != build.channel) {
    return refused();
  }
  if (index.releaseSequence <= 0 || index.artifacts.size() > protocol::kMaxReleaseArtifacts) {
    return refused();
  }
  if (std::find(index.withdrawnIds.begin(), index.withdrawnIds.end(), artifactId) !=
      index.withdrawnIds.end()) {
    return refused();
  }
  const Result<std::int64_t> issued = protocol::signedTime(index.issuedAt);
  const Result<std::int64_t> expires = protocol::signedTime(index.expiresAt);
  if (!issued.ok() || !expires.ok()) return refused();
  // With nowMs at 1,000,000 an issue time of 1,120,000 still passes and 1,120,001 doesn't. Expiry
  // has no such slack: an index that expires exactly now is refused.
  if (*issued > nowMs + kFutureIssueSlackMs || *expires <= nowMs || *expires <= *issued) {
    return refused();
  }

  // 8-9: anti-rollback. An older release never passes; the same sequence only as the very
  // release already staged.
  const std::string& hash = signedPayload->hash;
  KN_ASSIGN_OR_RETURN(const ReleaseWatermark mark, readWatermark(stateDir));
  if (index.releaseSequence < mark.version) return refused();
  // With a watermark at 7, sequence 6 is refused and 8 goes on, while 7 needs the same payload
  // hash, so a second, different index can't reuse the number.
  if (index.releaseSequence == mark.version && !constantTimeEqual(hash, mark.hash)) {
    return refused();
  }

  // 10: the requested artifact, listed once.
  std::set<std::string> seen;
  const UpdateArtifact* chosen = nullptr;
  for (const UpdateArtifact& a : index.artifacts) {
    // A repeated id refuses the whole index, even when it isn't the requested one, so the order of
    // entries can't decide which artifact is meant.
    if (!seen.insert(a.id).second) return refused();
    if (a.id == artifactId) chosen = &a;
  }
  if (chosen == nullptr) return refused();

  // 11: what the helper relies on.
  const UpdateArtifact& a = *chosen;
  // The platform is compared with this build's before the format is looked up from it. An artifact
  // of the same version fails too, since newerVersion is strict. backupBytes may be 0, but the
  // other two sizes must be at least 1.
  if (a.platform != kUpdatePlatform || a.arch != kUpdateArch ||
      a.helperProtocol != protocol::kHelperProtocolVersion ||
      !newerVersion(a.version, build.version) || !lowerHexDigest(a.sha256) ||
      !lowerHexDigest(a.coreSha256) || a.bytes < 1 || a.bytes > kMaxUpdateBytes ||
      a.unpackedBytes < 1 || a.backupBytes < 0 ||
      !trustedOrigin(a.url, build.trustedUpdateOrigins) ||
      a.format != installerFormat(a.platform) || a.signatureIdentity.empty()) {
    return refused();
  }
  // Copies the artifact, because `chosen` points into the local index. The sequence and hash go
  // along as the pair that the watermark check compares.
  return VerifiedUpdate{index.releaseSequence, hash, a};
}

}  // namespace kestrove::helper
