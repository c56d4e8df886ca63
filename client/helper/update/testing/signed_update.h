// Releases for the helper's update tests: a build whose update key the test holds, a release
// index with one Linux package, and its signed envelope.
#pragma once

#include <cstdint>
#include <string>

#include "client/base/civil_time.h"
#include "client/base/ed25519.h"
#include "client/base/json_codec.h"
#include "client/base/sha256.h"
#include "client/helper/records/types.h"
#include "client/protocol/envelope.h"
#include "client/protocol/release.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::helper::testing {

inline constexpr std::int64_t kHourMs = 3'600'000;

// The embedded build (version 0.2.1) with the public half of `key` as update key "key-1" and
// updates on "https://updates.kestrove.net".
inline Build updateTestBuild(const Ed25519PrivateKey& key) {
  Build build = parseBuild(embeddedBuildText()).value();
  build.updateKeys = {{"key-1", protocol::testing::publicKeyPEM(key)}};
  build.trustedUpdateOrigins = {"https://updates.kestrove.net"};
  return build;
}

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix millisecond time, the milliseconds dropped.
inline std::string rfc3339(std::int64_t ms) {
  return formatUTC(ms - (ms % 1000 + 1000) % 1000, UTCFraction::kShortest);
}

// A package of `bytes` whose digest is `sha256`.
inline protocol::HelperArtifact updateArtifact(std::string_view package,
                                               std::string version = "0.3.0") {
  protocol::HelperArtifact a;
  a.id = "kn-" + version;
  a.version = std::move(version);
  a.platform = "linux";
  a.arch = "x64";
  a.format = "deb";
  a.minimumOS = "12";
  a.url = "https://updates.kestrove.net/" + a.id + ".deb";
  a.bytes = static_cast<std::int64_t>(package.size());
  a.sha256 = sha256Hex(package).value();
  a.unpackedBytes = 8192;
  a.backupBytes = 4096;
  a.coreVersion = "26.10.31";
  a.coreSha256 = std::string(64, 'b');
  a.helperProtocol = 1;
  a.signatureIdentity = "Kestrove Network";
  return a;
}

inline protocol::HelperReleaseIndex updateIndex(const Build& build, std::int64_t sequence,
                                                std::int64_t nowMs,
                                                protocol::HelperArtifact artifact) {
  protocol::HelperReleaseIndex i;
  i.schemaVersion = 1;
  i.productId = build.productId;
  i.environment = build.environment;
  i.channel = build.channel;
  i.issuedAt = rfc3339(nowMs - kHourMs);
  i.expiresAt = rfc3339(nowMs + 24 * kHourMs);
  i.releaseSequence = sequence;
  i.artifacts = {std::move(artifact)};
  return i;
}

inline std::string signUpdate(const Ed25519PrivateKey& key,
                              const protocol::HelperReleaseIndex& index) {
  return protocol::testing::signEnvelope(key, "key-1", protocol::kReleaseLabel,
                                         EncodeJSON(index).value());
}

}  // namespace kestrove::helper::testing
