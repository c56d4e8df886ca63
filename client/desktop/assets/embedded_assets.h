// The desktop client's embedded assets (build configuration, panel contract, native manifest,
// baseline rules, version text, icon and the web interface), by their path under the assets
// directory, e.g. "build-config.json" or "rules/baseline.json".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrove::desktop::assets {

// The bytes of the asset, which live as long as the program; nothing for an unknown name.
std::optional<std::string_view> embeddedAsset(std::string_view name);
std::vector<std::string_view> embeddedAssetNames();

}  // namespace kestrove::desktop::assets
