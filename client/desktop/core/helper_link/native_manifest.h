// The embedded list of the native executables shipped with the desktop client, with their
// digests, and where the helper lives beside the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// The platform and architecture of this build, as the manifest names them.
inline constexpr std::string_view kNativeTarget = "linux-x64";

inline constexpr std::string_view kComponentCore = "core";
inline constexpr std::string_view kComponentHelper = "helper";

// File names of the shipped executables in "<resources>/native/<target>/".
inline constexpr std::string_view kShippedHelperName = "helper";
inline constexpr std::string_view kShippedCoreName = "xray";

// The helper's public key in its directory.
inline constexpr std::string_view kHelperKeyName = "server-public.pem";

struct NativeComponent {
  std::string target;  // "<platform>-<arch>"; entries of other targets are ignored
  std::string type;    // "core" or "helper"
  std::string file;    // relative to the application root; not used for locating
  std::string sha256;  // 64 lower-case hexadecimal digits

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("target", &NativeComponent::target),
        jsonField("type", &NativeComponent::type),
        jsonField("file", &NativeComponent::file),
        jsonField("sha256", &NativeComponent::sha256),
    };
  }
};

struct NativeManifest {
  std::int64_t schemaVersion = 1;  // not checked
  bool verified = false;           // carried, not read
  std::string buildId;             // the helper's build id: compared in every reply, signed in the hello
  std::string core;
  std::string coreVersion;
  std::int64_t helperProtocol = 1;  // carried, not compared
  std::vector<NativeComponent> components;
  std::optional<std::string> reason;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("schemaVersion", &NativeManifest::schemaVersion),
        jsonField("verified", &NativeManifest::verified),
        jsonField("buildId", &NativeManifest::buildId),
        jsonField("core", &NativeManifest::core),
        jsonField("coreVersion", &NativeManifest::coreVersion),
        jsonField("helperProtocol", &NativeManifest::helperProtocol),
        jsonField("components", &NativeManifest::components),
        jsonField("reason", &NativeManifest::reason, kOmitEmpty),
    };
  }
};

// The strict reading of "native-manifest.json": "INVALID_INPUT" for anything else.
[[nodiscard]] Result<NativeManifest> decodeNativeManifest(std::string_view text);

// The digest of the first component of this build's target and `type`; nothing when there is
// none.
std::optional<std::string> componentDigest(const NativeManifest& manifest, std::string_view type);

// The helper's directory: the parent of the application root (trailing slashes removed) joined
// with "<productId>-service"; the name alone for a root without a slash.
std::string helperRoot(std::string_view appRoot, std::string_view productId);

// "<resources>/native/<target>".
std::string nativeDirectory(std::string_view resources);

}  // namespace kestrove::desktop
