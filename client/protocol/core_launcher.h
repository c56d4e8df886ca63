// How both programs start the proxy core (and the helper's probe verb, which stands in front of
// it), through the child launcher of client/base:
// - fixed arguments: "run", then "-test" when only testing, then "-format", "json", "-config",
//   "stdin:", so the configuration never touches the disk;
// - the configuration written on standard input, which is then closed;
// - a replaced environment (nothing of the caller's leaks in) that always holds
//   "XRAY_LOCATION_ASSET" set to the core's directory, which is also its working directory;
// - standard output and error discarded;
// - stopped only by killing: the core has no orderly shutdown its callers rely on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/child_process.h"

namespace kestrove::protocol {

enum class CoreMode : std::uint8_t { Test, Run };

inline constexpr std::array<std::string_view, 6> kCoreTestArguments = {"run",  "-test",   "-format",
                                                                       "json", "-config", "stdin:"};
inline constexpr std::array<std::string_view, 5> kCoreRunArguments = {"run", "-format", "json",
                                                                      "-config", "stdin:"};

// The core's arguments for `mode` (without the program name).
std::vector<std::string> CoreArguments(CoreMode mode);

// The name of the environment entry that tells the core where its data files are.
inline constexpr std::string_view kCoreAssetVariable = "XRAY_LOCATION_ASSET";

// The start of the core at `coreExecutable` in `mode`: its directory as working directory and
// as "XRAY_LOCATION_ASSET" (an entry of that name in `environment` is replaced), output
// discarded.
LaunchSpec CoreLaunch(const std::string& coreExecutable, CoreMode mode,
                      std::vector<std::string> environment, std::string input);

}  // namespace kestrove::protocol
