// The helper's own judgement of a release: it trusts nothing the desktop client says about an
// update, so the signed release envelope is verified again here, under the helper's reader and
// rules, against the build embedded in the helper and the helper's own anti-rollback watermark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"
#include "client/protocol/release.h"

namespace kestrove::helper {

using UpdateArtifact = protocol::HelperArtifact;

// The release watermark file of the state directory: the highest release sequence staged and the
// SHA-256 of that release's payload. Written only by staging.
inline constexpr std::string_view kReleaseWatermarkFile = "release-watermark.json";
inline constexpr std::size_t kReleaseEnvelopeLimit = 262'144;
inline constexpr std::int64_t kMaxUpdateBytes = 2'147'483'648;
// This build's update target.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateArch = "x64";

struct ReleaseWatermark {
  std::int64_t version = 0;
  std::string hash;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("version", &ReleaseWatermark::version),
        jsonField("hash", &ReleaseWatermark::hash),
    };
  }
};

struct VerifiedUpdate {
  std::int64_t sequence = 0;
  std::string payloadHash;  // lower-case hex SHA-256 of the signed payload
  UpdateArtifact artifact;
};

// The installer format of a platform: "win32" "nsis", "linux" "deb", "darwin" "zip"; "" else.
std::string_view installerFormat(std::string_view platform);

// Verifies `envelope` for the artifact `artifactId` as of `nowMs` (wall clock): signed by one of
// the build's update keys, a release of this product, environment and channel, inside its time
// window, not older than the watermark in `stateDir` (an equal sequence only with the very same
// payload), the artifact listed once, not withdrawn, for this platform, newer than the build, on
// a trusted origin. Every refusal is "UPDATE_VERIFY_FAILED".
Result<VerifiedUpdate> verifiedRelease(std::string_view envelope, std::string_view artifactId,
                                       const Build& build, const std::string& stateDir,
                                       std::int64_t nowMs);

// Whether both texts are release versions (three decimal numbers of at most 1,000,000, an
// optional pre-release after "-", an optional build suffix after "+", no "v") and `a` is newer.
bool newerVersion(std::string_view a, std::string_view b);

// Semantic Versioning 2.0 precedence of two pre-release texts: whether `a` ranks above `b`.
bool newerPrerelease(std::string_view a, std::string_view b);

}  // namespace kestrove::helper
