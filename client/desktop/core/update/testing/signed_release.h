// Signed release indexes for tests: a build whose update key the test holds, an index that this
// build accepts at a given time, and its envelope.
#pragma once

#include <cstdint>
#include <string>

#include "client/base/ed25519.h"
#include "client/base/json_codec.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/testing/test_deployment.h"
#include "client/protocol/envelope.h"
#include "client/protocol/release.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop::testing {

inline constexpr char kUpdateOrigin[] = "https://updates.kestrove.net/";

// The embedded test build with updates on "https://updates.kestrove.net/" and the public halves
// of the given keys as the update keys "key-1" and "key-2".
inline BuildConfig releaseTestBuild(const Ed25519PrivateKey& key1, const Ed25519PrivateKey& key2) {
  BuildConfig build = embeddedBuildConfig().value_or(BuildConfig{});
  build.trustedUpdateOrigins = {"https://127.0.0.1:47443/", kUpdateOrigin};
  build.updateKeys = {{"key-1", protocol::testing::publicKeyPEM(key1)},
                      {"key-2", protocol::testing::publicKeyPEM(key2)}};
  return build;
}

// A Linux x64 package of `version` on the update origin.
inline protocol::Artifact testArtifact(std::string id, std::string version) {
  protocol::Artifact a;
  a.id = std::move(id);
  a.version = std::move(version);
  a.platform = "linux";
  a.arch = "x64";
  a.format = "deb";
  a.minimumOS = "12";
  a.url = std::string(kUpdateOrigin) + a.id + ".deb";
  a.bytes = 1024;
  a.sha256 = std::string(64, 'a');
  a.unpackedBytes = 8192;
  a.backupBytes = 4096;
  a.coreVersion = "25.1.30";
  a.coreSha256 = std::string(64, 'b');
  a.helperProtocol = 1;
  a.signatureIdentity = "Kestrove Network";
  return a;
}

// An index of `sequence` for `build`, issued an hour before `nowMs` and valid for a week, with
// one artifact of version 1.3.0.
inline protocol::ReleaseIndex testIndex(const BuildConfig& build, std::int64_t sequence,
                                        std::int64_t nowMs) {
  protocol::ReleaseIndex i;
  i.schemaVersion = 1;
  i.productId = build.productId;
  i.environment = build.environment;
  i.channel = build.channel;
  i.issuedAt = rfc3339(nowMs - kHourMs);
  i.expiresAt = rfc3339(nowMs + 7 * kDayMs);
  i.releaseSequence = sequence;
  i.artifacts = {testArtifact("kn-1.3.0", "1.3.0")};
  return i;
}

inline std::string releasePayload(const protocol::ReleaseIndex& index) {
  return EncodeJSON(index).value();
}

inline std::string signRelease(const Ed25519PrivateKey& key, const protocol::ReleaseIndex& index,
                               std::string keyId = "key-1") {
  return protocol::testing::signEnvelope(key, std::move(keyId), protocol::kReleaseLabel,
                                         releasePayload(index));
}

}  // namespace kestrove::desktop::testing
