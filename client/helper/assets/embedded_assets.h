// The files embedded in the helper at build time (the build record "build.json").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kestrove::helper::assets {

// The bytes of the embedded file `name`, or nothing.
std::optional<std::string_view> embeddedAsset(std::string_view name);
std::vector<std::string_view> embeddedAssetNames();

}  // namespace kestrove::helper::assets
