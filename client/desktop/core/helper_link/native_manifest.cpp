/*
 * Decodes the embedded manifest, looks up a shipped component's digest for this build's target,
 * and works out two directories. The paths are made by string work alone, so nothing here checks
 * that they exist.
 */
#include "client/desktop/core/helper_link/native_manifest.h"

#include "client/base/strict_json.h"

namespace kestrove::desktop {

namespace {
constexpr std::size_t kManifestLimit = 1 << 20;
}

Result<NativeManifest> decodeNativeManifest(std::string_view text) {
  NativeManifest manifest;
  KN_TRY(DecodeStrict(text, manifest, kManifestLimit));
  return manifest;
}

std::optional<std::string> componentDigest(const NativeManifest& manifest, std::string_view type) {
  for (const NativeComponent& c : manifest.components) {
    if (c.target == kNativeTarget && c.type == type) return c.sha256;
  }
  return std::nullopt;
}

std::string helperRoot(std::string_view appRoot, std::string_view productId) {
  std::string name = std::string(productId) + "-service";
  while (!appRoot.empty() && appRoot.back() == '/') appRoot.remove_suffix(1);
  // With product "kn", "/opt/app/" is trimmed to "/opt/app", its last slash is at 4, and the
  // result is "/opt/kn-service".
  const std::size_t slash = appRoot.rfind('/');
  if (slash == std::string_view::npos) return name;
  return std::string(appRoot.substr(0, slash + 1)) + name;
}

std::string nativeDirectory(std::string_view resources) {
  std::string dir(resources);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/native/" + std::string(kNativeTarget);
}

}  // namespace kestrove::desktop
