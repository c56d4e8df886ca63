// Installing, repairing and removing the helper, and undoing a left-over session without the
// service: what the verbs "install", "repair", "uninstall" and "recover" do.
#pragma once

#include <functional>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/helper/network/network.h"
#include "client/helper/records/types.h"
#include "client/helper/service/layout.h"
#include "client/helper/session/session.h"
#include "client/helper/update/service_control.h"

namespace kestrove::helper {

// What the verbs work with; the composition root fills it once.
struct ServiceEnvironment {
  Build build;
  HelperLayout layout;
  ProtectedFileTest isProtected;  // layout.protectedFileTest()
  ServiceControl* service = nullptr;
  Clock* clock = nullptr;
  // The running helper's own image (/proc/self/exe).
  std::string selfExecutable;
  // Undoes a left-over session without the service (recoverAlone over the real layer).
  std::function<Status(const Installation&)> recoverAlone;
};

// What undoing a session alone needs.
struct RecoveryParts {
  NetworkPlatform* network = nullptr;
  SessionHost* host = nullptr;
  SessionPaths* paths = nullptr;
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
};

// Undoes a left-over session without the service: under the machine-wide lock
// ("NETWORK_CONFLICT" while the service or another recovery holds it), the journal read (its
// failure returned: a corrupt journal changes nothing), then the undo, whose result is returned.
Status recoverAlone(const Build& build, const HelperLayout& layout,
                    const Installation& installation, const RecoveryParts& parts);

// "install --app <dir>": checks the application directory and the files it ships, stops an
// installed service and undoes its session, secures both directories, keeps or makes the
// identity key, copies the helper and the core, writes the installation record and registers
// and starts the service. Only an application directory directly below /opt is accepted: the
// client verified at every connection must lie where only root can change it.
Status installApplication(const Context& ctx, const ServiceEnvironment& env,
                          const std::string& appDir);

// "repair": stops the service, undoes any session, registers and starts the service again.
Status repairInstallation(const Context& ctx, const ServiceEnvironment& env);

// "uninstall": stops the service, undoes any session, removes the service, the installation
// record and the helper directory. The rest of the state directory (identity key) stays.
Status uninstallHelper(const Context& ctx, const ServiceEnvironment& env);

// Deletes the helper directory and everything in it, files before their directories, never
// following a symbolic link. A missing directory is success.
Status removeHelperInstallation(const std::string& helperDir);

// The installation record, when one loads for this build.
Result<Installation> installedRecord(const ServiceEnvironment& env);

}  // namespace kestrove::helper
