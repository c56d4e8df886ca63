/*
 * Builds a LaunchSpec as plain data and starts nothing itself. CoreLaunch derives the directory
 * from the path text alone and takes its arguments from CoreArguments.
 */
#include "client/protocol/core_launcher.h"

#include <utility>

#include "client/base/wipe.h"

namespace kestrove::protocol {

std::vector<std::string> CoreArguments(CoreMode mode) {
  if (mode == CoreMode::Test) return {kCoreTestArguments.begin(), kCoreTestArguments.end()};
  return {kCoreRunArguments.begin(), kCoreRunArguments.end()};
}

LaunchSpec CoreLaunch(const std::string& coreExecutable, CoreMode mode,
                      std::vector<std::string> environment, std::string input) {
  std::string directory = "/";
  // "/opt/xray" gives "/opt". "/xray" has its slash at 0, where substr would give an empty
  // directory, so it keeps "/", as does a bare "xray".
  if (std::size_t slash = coreExecutable.rfind('/'); slash != std::string::npos && slash > 0) {
    directory = coreExecutable.substr(0, slash);
  }
  std::string prefix = std::string(kCoreAssetVariable) + "=";
  // The "=" in the prefix spares longer names that merely begin alike; duplicates all go, leaving
  // one entry.
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
  environment.push_back(prefix + directory);
  LaunchSpec spec;
  spec.executable = coreExecutable;
  spec.arguments = CoreArguments(mode);
  spec.environment = std::move(environment);
  spec.workingDirectory = std::move(directory);
  spec.input = std::move(input);
  wipe(input);  // a short configuration stays behind in the moved-from string
  return spec;
}

}  // namespace kestrove::protocol
