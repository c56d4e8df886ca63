/*
 * Derives the helper's file locations from a root prefix and a product id, and picks the build
 * record to run with. An empty root gives the machine's real paths; a scratch root is put in front
 * of them by plain concatenation. machineLayout and runningBuild both ask testRoot, so layout and
 * build record follow the same root.
 */
#include "client/helper/service/layout.h"

#include <unistd.h>

#include <cstdlib>

#include "client/helper/network/protected_file.h"
#include "client/helper/os/common.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/records/json.h"
#include "client/helper/os/paths.h"
#include "client/helper/update/service_control.h"
#include "client/helper/update/worker.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {
namespace {

// The test root, or "" (always "" in a release build).
std::string testRoot() {
#ifdef KN_HELPER_TEST_HOOKS
  // An unset variable and an empty one both mean that there is no scratch root.
  const char* value = std::getenv(kTestRootVariable);
  return value != nullptr ? std::string(value) : std::string();
#else
  return {};
#endif
}

}  // namespace

std::string HelperLayout::helperExecutable() const {
  return helperDir() + "/" + std::string(kHelperExecutable);
}
std::string HelperLayout::coreExecutable() const {
  return helperDir() + "/" + std::string(kCoreExecutable);
}
std::string HelperLayout::socketPath() const {
  return root + protocol::helperSocketPath(productId);
}
std::string HelperLayout::lockPath() const {
  // The service, recoverAlone and the key step of installApplication all lock this one path, which
  // is what makes them exclude each other.
  return root + "/run/" + productId + ".network-owner";
}
std::string HelperLayout::restartRecord() const {
  return root + "/run/" + productId + kRestartRecordSuffix;
}
std::string HelperLayout::unitDirectory() const {
  return root + kSystemdUnitDirectory;
}
std::string HelperLayout::systemctl() const {
  return root + kSystemctl;
}
std::string HelperLayout::systemdRun() const {
  return root + kSystemdRun;
}
std::vector<std::string> HelperLayout::workerEnvironment() const {
  std::vector<std::string> environment = {"PATH=/usr/sbin:/usr/bin", "LANG=C"};
  // A worker is a separate process that works out its own layout, so a scratch root is handed on
  // explicitly to keep it within the same tree.
  if (!root.empty()) environment.push_back(std::string(kTestRootVariable) + "=" + root);
  return environment;
}
std::string HelperLayout::packageInstaller() const {
  return root + std::string(kPackageInstaller);
}
std::string HelperLayout::resolvConf() const {
  return root + std::string(kResolvConfPath);
}
std::string HelperLayout::testTrustAnchors() const {
  if (root.empty()) return {};
  const std::string file = root + "/ca.pem";
  // Without a scratch root, or when the file cannot be read, the result is empty.
  return ::access(file.c_str(), R_OK) == 0 ? file : std::string();
}
std::string HelperLayout::expectedAppExecutable(const std::string& appDir,
                                                const Build& build) const {
  return cleanPath(appDir) + "/" + build.appExecutableName;
}
std::string HelperLayout::applicationResources(const std::string& appDir) const {
  return cleanPath(appDir) + "/resources/native/" + std::string(kTargetKey);
}
std::vector<std::string> HelperLayout::protectionStops() const {
  if (root.empty()) return {};
  return {root};
}
ProtectedFileTest HelperLayout::protectedFileTest() const {
  // The list is captured by value, so the returned test stays valid after this layout is moved or
  // destroyed.
  return [stops = protectionStops()](const std::string& path) { return protectedFile(path, stops); };
}

Result<HelperLayout> machineLayout(std::string_view productId) {
  HelperLayout layout;
  layout.productId = std::string(productId);
  layout.root = testRoot();
  // Concatenation needs an absolute, already clean prefix: "/tmp/t" gives "/tmp/t/run/...", while
  // "/" would give "//run/..." and still count as a scratch root.
  if (!layout.root.empty() &&
      (layout.root.front() != '/' || cleanPath(layout.root) != layout.root || layout.root == "/")) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  return layout;
}

Build runningBuild() {
  const std::string root = testRoot();
  if (!root.empty()) {
    Result<std::string> text = readFilePrefix(root + "/build.json", 1 << 20);
    // A record that cannot be read is not an error here: the build then starts as it does without
    // a scratch root.
    if (text.ok()) return startBuild(*text);
  }
  return startBuild();
}

}  // namespace kestrove::helper
