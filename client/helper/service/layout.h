// Where the helper and its records live on this machine, and the fixed programs it drives.
//
//   /opt/<productId>/                  the desktop client (installed by its package)
//   /opt/<productId>-service/          helper, xray, server-public.pem
//   /var/lib/<productId>/              installation.json, network.json, server-key.pk8, updates
//   /run/<productId>.helper.v1         the socket;  /run/<productId>.network-owner  the lock
//   /run/<productId>.restarts          the service's restarts after failures (its unit keeps it)
//   /etc/systemd/system/<productId>.service
//
// Test builds (KN_HELPER_TEST_HOOKS) put every one of these below the directory named by the
// environment variable KN_HELPER_TEST_ROOT when it is set, so that tests run the real helper as
// root in a scratch tree (where "ca.pem", when present, is the authority of the test servers);
// release builds have no such hook and never read a path from their environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/result.h"
#include "client/helper/records/types.h"

namespace kestrove::helper {

inline constexpr char kTestRootVariable[] = "KN_HELPER_TEST_ROOT";

struct HelperLayout {
  std::string root;  // "" on a real machine
  std::string productId;

  std::string optDir() const { return root + "/opt"; }
  std::string stateDir() const { return root + "/var/lib/" + productId; }
  std::string helperDir() const { return root + "/opt/" + productId + "-service"; }
  std::string helperExecutable() const;
  std::string coreExecutable() const;
  std::string socketPath() const;
  std::string lockPath() const;
  // The service unit's count of its restarts after failures (written by the unit itself).
  std::string restartRecord() const;
  std::string unitDirectory() const;
  std::string systemctl() const;
  std::string systemdRun() const;
  // The whole environment of the update and recovery workers: the fixed child environment and,
  // in a test tree, the test root, so that a worker works in the tree that started it.
  std::vector<std::string> workerEnvironment() const;
  std::string packageInstaller() const;
  std::string resolvConf() const;
  // The certificate authorities the helper's HTTPS requests trust instead of the system's: in a
  // test tree "<root>/ca.pem" when it exists (the test servers' authority), otherwise "" (the
  // system trust store).
  std::string testTrustAnchors() const;
  // The client executable of an application directory.
  std::string expectedAppExecutable(const std::string& appDir, const Build& build) const;
  // The native files the client's package ships for the helper.
  std::string applicationResources(const std::string& appDir) const;
  // Where the protected-file test stops climbing: "/" on a real machine, the test root in tests
  // (the scratch tree's parents are not ours to judge).
  std::vector<std::string> protectionStops() const;
  // The protected-file test with this layout's stops.
  ProtectedFileTest protectedFileTest() const;
};

// The layout of this machine for `productId`; in a test build, below the test root when one is
// set ("INVALID_INPUT" for a root that is not an absolute, clean path).
Result<HelperLayout> machineLayout(std::string_view productId);

// The build record this helper runs with: the embedded one, or in a test build the test root's
// "build.json" when the tree holds one (so a test tree's core can be the stand-in). A record that
// is not valid ends the process with status 1 and no output.
Build runningBuild();

}  // namespace kestrove::helper
