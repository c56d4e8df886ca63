// The operator's release index, the payload of the signed release envelope, and the release
// version order. The desktop client verifies the index, selects an update from it and checks a
// downloaded file against it; the helper verifies the same envelope again before it installs. Both
// read the one record declared here: the client with every rule of the feed (`ReleaseIndex`,
// `Artifact`), the helper with its own narrower checks on a record of the same members that the
// reader does not validate (`HelperReleaseIndex`, `HelperArtifact`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::protocol {

inline constexpr std::int64_t kReleaseSchemaVersion = 1;
inline constexpr std::int64_t kHelperProtocolVersion = 1;
inline constexpr std::size_t kMaxReleaseArtifacts = 32;
inline constexpr std::size_t kMaxWithdrawnIds = 1024;
inline constexpr std::size_t kMaxArtifactIdLength = 160;
// The largest artifact file: 2 GiB.
inline constexpr std::int64_t kMaxArtifactBytes = 2147483648;
// The largest integer any signed or exchanged document carries: 2^53 - 1.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
// The largest version text, in code points.
inline constexpr std::size_t kMaxReleaseVersionLength = 256;

// Who reads the record: the client runs every rule of the feed on each decoded value; the
// helper's reader runs none, the helper checks what it needs itself.
enum class ReleaseReader : std::uint8_t { Client, Helper };

template <ReleaseReader R>
struct BasicArtifact;
template <ReleaseReader R>
struct BasicReleaseIndex;
// The client's rules of the two records (what their `Validate` runs).
[[nodiscard]] Status validateArtifact(const BasicArtifact<ReleaseReader::Client>& artifact);
[[nodiscard]] Status validateReleaseIndex(const BasicReleaseIndex<ReleaseReader::Client>& index);

// One downloadable release file. Members in their JSON order.
template <ReleaseReader R>
struct BasicArtifact {
  std::string id;        // 1 to 160 of A-Z a-z 0-9 . _ -
  std::string version;   // a release version
  std::string platform;  // "win32", "darwin" or "linux"
  std::string arch;      // "x64" or "arm64"
  std::string format;    // "nsis", "dmg", "zip" or "deb"
  std::string minimumOS;
  std::string url;
  std::int64_t bytes = 0;  // exact size of the file
  std::string sha256;      // lower-case hex digest of the file
  std::int64_t unpackedBytes = 0;
  std::int64_t backupBytes = 0;
  std::string coreVersion;
  std::string coreSha256;
  std::int64_t helperProtocol = 0;
  std::string signatureIdentity;

  // The client's rules; every failure is "UPDATE_VERIFY_FAILED".
  [[nodiscard]] Status Validate() const requires(R == ReleaseReader::Client) {
    return validateArtifact(*this);
  }

  friend bool operator==(const BasicArtifact&, const BasicArtifact&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &BasicArtifact::id),
        jsonField("version", &BasicArtifact::version),
        jsonField("platform", &BasicArtifact::platform),
        jsonField("arch", &BasicArtifact::arch),
        jsonField("format", &BasicArtifact::format),
        jsonField("minimumOS", &BasicArtifact::minimumOS),
        jsonField("url", &BasicArtifact::url),
        jsonField("bytes", &BasicArtifact::bytes),
        jsonField("sha256", &BasicArtifact::sha256),
        jsonField("unpackedBytes", &BasicArtifact::unpackedBytes),
        jsonField("backupBytes", &BasicArtifact::backupBytes),
        jsonField("coreVersion", &BasicArtifact::coreVersion),
        jsonField("coreSha256", &BasicArtifact::coreSha256),
        jsonField("helperProtocol", &BasicArtifact::helperProtocol),
        jsonField("signatureIdentity", &BasicArtifact::signatureIdentity),
    };
  }
};

// The signed release index. Members in their JSON order.
template <ReleaseReader R>
struct BasicReleaseIndex {
  std::int64_t schemaVersion = 0;  // exactly 1
  std::string productId;
  std::string environment;           // "test" or "production"
  std::string channel;               // "test" or "stable"
  std::string issuedAt;              // RFC 3339
  std::string expiresAt;             // RFC 3339
  std::int64_t releaseSequence = 0;  // the feed's anti-rollback counter
  std::vector<BasicArtifact<R>> artifacts;
  std::vector<std::string> withdrawnIds;  // artifact ids that must no longer be installed

  // The client's rules (the artifacts have been validated before); every failure is
  // "UPDATE_VERIFY_FAILED". The product and the time window are checked against the build and
  // the clock by the verifier.
  [[nodiscard]] Status Validate() const requires(R == ReleaseReader::Client) {
    return validateReleaseIndex(*this);
  }

  friend bool operator==(const BasicReleaseIndex&, const BasicReleaseIndex&) = default;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &BasicReleaseIndex::schemaVersion),
        jsonField("productId", &BasicReleaseIndex::productId),
        jsonField("environment", &BasicReleaseIndex::environment),
        jsonField("channel", &BasicReleaseIndex::channel),
        jsonField("issuedAt", &BasicReleaseIndex::issuedAt),
        jsonField("expiresAt", &BasicReleaseIndex::expiresAt),
        jsonField("releaseSequence", &BasicReleaseIndex::releaseSequence),
        jsonField("artifacts", &BasicReleaseIndex::artifacts),
        jsonField("withdrawnIds", &BasicReleaseIndex::withdrawnIds),
    };
  }
};

using Artifact = BasicArtifact<ReleaseReader::Client>;
using ReleaseIndex = BasicReleaseIndex<ReleaseReader::Client>;
using HelperArtifact = BasicArtifact<ReleaseReader::Helper>;
using HelperReleaseIndex = BasicReleaseIndex<ReleaseReader::Helper>;

// Whether the platform, architecture and format form a release the feed may carry: "win32" only
// as "x64" "nsis", "linux" only as "x64" "deb", "darwin" (either architecture) as "dmg" or "zip".
bool allowedReleaseTarget(std::string_view platform, std::string_view arch,
                          std::string_view format);

// A parsed release version: three numbers and the pre-release identifiers (build metadata is
// dropped on parsing).
struct ReleaseVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::vector<std::string> pre;
};

// Semantic Versioning 2.0.0 text with an optional leading "v", after trimming JavaScript white
// space from both ends; 1 to 256 code points before trimming, numbers at most 2^53 - 1. Nothing
// for any other text.
std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text);

// -1, 0 or 1 as `a` ranks below, equal to or above `b` by Semantic Versioning precedence.
// Numeric pre-release identifiers compare by their value as double-precision numbers, so two
// different identifiers too long to tell apart that way rank equal.
int compareReleaseVersion(const ReleaseVersion& a, const ReleaseVersion& b);

}  // namespace kestrove::protocol
