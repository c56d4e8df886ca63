// The checking part of start-up: the embedded configuration decoded strictly and validated, the
// application's own folders found, the data directory made. Nothing here shows a window or
// talks to the network; any failure ends the program with the one fixed line before a file of
// the data directory exists.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/desktop/asset_handler.h"
#include "client/desktop/core/helper_link/native_manifest.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/panel/panel.h"
#include "client/protocol/rules.h"

namespace kestrove::desktop {

// The one line written to standard error when start-up fails, whatever the cause.
inline constexpr char kStartupFailure[] = "客户端启动失败，请检查安装完整性。";
inline constexpr std::size_t kAssetLimit = 10'485'760;

// Reads "assets/"-relative `name` from the embedded tree and decodes it strictly into `target`
// (which a failure leaves untouched).
template <typename T>
Status readAsset(const AssetLookup& lookup, std::string_view name, T& target) {
  auto bytes = lookup(name);
  if (!bytes) return ErrorCode::INVALID_INPUT;
  return DecodeStrict(*bytes, target, kAssetLimit);
}

struct EmbeddedConfiguration {
  BuildConfig build;  // validated and normalised
  PanelContract contract;
  NativeManifest manifest;  // decoded only
  protocol::Rules baseline;
  std::string version;  // "version.txt" without surrounding white space; empty when missing
  std::string icon;     // "icon.png"; empty when missing
};

// The configuration assets in their order, each validated; the first failure is the plain error
// "invalid embedded configuration" wrapping its cause.
Result<EmbeddedConfiguration> checkEmbeddedConfiguration(const AssetLookup& lookup);

struct ResourcePaths {
  std::string root;       // the directory of the executable
  std::string resources;  // root + "/resources"
};
Result<ResourcePaths> resourcePaths(const std::string& executablePath);
// The running executable with its symbolic links resolved.
Result<std::string> executablePath();

// $XDG_CONFIG_HOME, else $HOME/.config (as `env` answers), joined with `appId`, created with any
// missing parents, owner-only.
Result<std::string> dataDirectory(const std::string& appId,
                                  const std::function<std::optional<std::string>(const char*)>& env);

// Whether any argument after the program name is exactly "--hidden".
bool startsHidden(int argc, const char* const* argv);

}  // namespace kestrove::desktop
