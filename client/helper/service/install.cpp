#include "client/helper/service/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "client/base/sha256.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/paths.h"
#include "client/helper/os/machine_lock.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/json.h"
#include "client/helper/update/worker.h"

namespace kestrove::helper {
namespace {

// An absolute path of plain bytes that names itself: no link anywhere on the way.
bool canonicalDirectory(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  for (const char c : path) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  return samePath(resolved, path) && cleanPath(resolved) == std::string(resolved);
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Stops the installed service within the stop limit.
Status stopService(const Context& ctx, const ServiceEnvironment& env) {
  CancelSource limit(ctx, *env.clock, kServiceStopLimit);
  return env.service->Stop(limit.context());
}

Status secureInstallationDirectories(const HelperLayout& layout) {
  KN_TRY(protectDirectory(layout.helperDir(), kHelperDirectoryMode));
  return protectDirectory(layout.stateDir(), kStateDirectoryMode);
}

}  // namespace

Status recoverAlone(const Build& build, const HelperLayout& layout,
                    const Installation& installation, const RecoveryParts& parts) {
  KN_ASSIGN_OR_RETURN(MachineLock lock, machineLock(layout.lockPath()));
  (void)removeSessionLeftovers(*parts.network, layout.stateDir());
  KN_ASSIGN_OR_RETURN(std::optional<Journal> journal,
                      loadJournal(layout.stateDir(), installation.corePath));
  SessionService session(SessionOptions{.build = build, .ready = false}, std::move(journal),
                         *parts.network, *parts.host, *parts.paths, *parts.clock, *parts.random);
  return session.finalCleanup();
}

Result<Installation> installedRecord(const ServiceEnvironment& env) {
  return loadInstallation(env.layout.stateDir(), env.layout.helperDir(), env.build,
                          env.isProtected);
}

Status installApplication(const Context& ctx, const ServiceEnvironment& env,
                          const std::string& appDir) {
  const HelperLayout& layout = env.layout;
  // The client must sit directly in the machine's program folder: the desktop client finds the
  // helper as its sibling there, and nowhere else is known to be changeable by root alone.
  if (!canonicalDirectory(appDir) || parentDirectory(cleanPath(appDir)) != layout.optDir()) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  const std::string client = layout.expectedAppExecutable(appDir, env.build);
  const std::string shippedCore =
      layout.applicationResources(appDir) + "/" + std::string(kCoreExecutable);
  if (env.selfExecutable.empty()) return osFailure("own executable", ENOENT);
  KN_TRY(env.isProtected(client));
  KN_TRY(env.isProtected(env.selfExecutable));
  KN_TRY(env.isProtected(shippedCore));
  const auto coreHash = env.build.coreHashes.find(std::string(kTargetKey));
  if (coreHash == env.build.coreHashes.end()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  {
    Result<std::string> shipped = digestFile(shippedCore);
    if (!shipped.ok() || !constantTimeEqual(*shipped, coreHash->second)) {
      return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
    }
  }

  if (Result<Installation> existing = installedRecord(env); existing.ok()) {
    KN_TRY(stopService(ctx, env));
    KN_TRY(env.recoverAlone(*existing));
  }

  KN_TRY(makeDirectories(layout.helperDir(), kHelperDirectoryMode));
  KN_TRY(makeDirectories(layout.stateDir(), kStateDirectoryMode));
  KN_TRY(secureInstallationDirectories(layout));
  {
    // One identity key per machine: no second installer or recovery makes another meanwhile.
    KN_ASSIGN_OR_RETURN(MachineLock lock, machineLock(layout.lockPath()));
    KN_TRY(ServerIdentity(layout.stateDir(), layout.helperDir(), env.isProtected).ensure());
  }

  if (!sameFile(env.selfExecutable, layout.helperExecutable())) {
    KN_TRY(copyFile(env.selfExecutable, layout.helperExecutable(), 0755));
  }
  KN_TRY(copyFile(shippedCore, layout.coreExecutable(), 0755));

  Installation record;
  record.productId = env.build.productId;
  record.appExecutable = client;
  record.appRoot = appDir;
  KN_ASSIGN_OR_RETURN(record.appSha256, digestFile(client));
  record.corePath = layout.coreExecutable();
  // The digest of the copy the service will run, not of the file it was copied from, which the
  // client's package may replace at any time.
  KN_ASSIGN_OR_RETURN(record.coreSha256, digestFile(record.corePath));
  if (!constantTimeEqual(record.coreSha256, coreHash->second)) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  record.helperPath = layout.helperExecutable();
  record.buildId = env.build.buildId;
  KN_TRY(atomicJSON(layout.stateDir() + "/" + std::string(kInstallationFile), record));

  return env.service->Start(ctx, record);
}

Status repairInstallation(const Context& ctx, const ServiceEnvironment& env) {
  KN_ASSIGN_OR_RETURN(const Installation record, installedRecord(env));
  KN_TRY(stopService(ctx, env));
  KN_TRY(env.recoverAlone(record));
  return env.service->Start(ctx, record);
}

Status uninstallHelper(const Context& ctx, const ServiceEnvironment& env) {
  KN_ASSIGN_OR_RETURN(const Installation record, installedRecord(env));
  KN_TRY(stopService(ctx, env));
  KN_TRY(env.recoverAlone(record));
  KN_TRY(env.service->Uninstall(ctx));
  (void)::unlink((env.layout.stateDir() + "/" + std::string(kInstallationFile)).c_str());
  // The unit's count of its restarts goes with the unit (a failure is ignored: it is in /run).
  (void)::unlink(env.layout.restartRecord().c_str());
  return removeHelperInstallation(env.layout.helperDir());
}

Status removeHelperInstallation(const std::string& helperDir) {
  std::error_code ec;
  // remove_all removes symbolic links themselves, never what they point to.
  std::filesystem::remove_all(helperDir, ec);
  if (ec) return osFailure("remove " + helperDir, ec.value());
  return okStatus();
}

}  // namespace kestrove::helper
