// For tests: the repository's "test" deployment — the embedded build configuration and the
// private halves of its keys, which live only in tests/fixtures/keys — and the time text its
// signed documents carry.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "client/base/civil_time.h"
#include "client/base/ed25519.h"
#include "client/base/json_codec.h"
#include "client/base/pem.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/model/build_config.h"

namespace kestrove::desktop::testing {

inline constexpr std::int64_t kHourMs = 3600000;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a Unix millisecond time.
inline std::string rfc3339(std::int64_t ms) {
  return formatUTC(ms, UTCFraction::kMillis);
}

// The embedded build configuration, decoded strictly; nothing when it does not decode.
inline std::optional<BuildConfig> embeddedBuildConfig() {
  auto bytes = assets::embeddedAsset("build-config.json");
  BuildConfig build;
  if (!bytes || !DecodeStrict(*bytes, build, kBuildConfigMaxBytes).ok()) return std::nullopt;
  return build;
}

// The Ed25519 private key in the PKCS#8 "PRIVATE KEY" PEM file at `path`; nothing when it cannot
// be read as one.
inline std::optional<Ed25519PrivateKey> privateKeyFromPEMFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto block = decodePEM(text.str());
  if (!block || block->type != "PRIVATE KEY") return std::nullopt;
  auto key = Ed25519PrivateKey::fromPKCS8(block->bytes);
  if (!key.ok()) return std::nullopt;
  return *key;
}

}  // namespace kestrove::desktop::testing
