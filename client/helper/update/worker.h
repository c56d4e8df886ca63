// The update worker and the recovery of an interrupted update. A staged update is installed by a
// detached copy of the helper ("update-worker <id>") once the client that staged it has quit: it
// stops the service, undoes any left-over session, backs up the application and helper
// directories with the installation record, marks the installation pending in
// "update-recovery.json", runs the package installer and, when that fails, puts the backup back
// exactly as it was (dpkg's record of the installed package too) and starts the service again.
// A worker that dies while the mark is pending leaves it behind; the next start of the service
// sees it (`interruptedUpdate`) and starts a recovery worker ("update-recover <id>") that
// restores the backup. Every outcome is written to "last-update.json".
//
//   WorkerEnvironment env{...};
//   Status done = applyUpdate(ctx, env, id);              // the "update-worker" verb
//   Result<bool> started = interruptedUpdate(env);         // first thing "serve" does
//   Status restored = recoverInterruptedUpdate(ctx, env, id);  // the "update-recover" verb
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/helper/records/types.h"
#include "client/helper/update/package_record.h"
#include "client/helper/update/service_control.h"
#include "client/helper/update/staging.h"

namespace kestrove::helper {

inline constexpr std::string_view kUpdateRecoveryFile = "update-recovery.json";
inline constexpr std::string_view kLastUpdateFile = "last-update.json";
inline constexpr std::string_view kBackupDirectory = "backup";
// In `backup`: the installed package rebuilt from dpkg's record, and its name and version.
inline constexpr std::string_view kKeptPackageFile = "package.deb";
inline constexpr std::string_view kKeptPackageRecord = "package.json";
inline constexpr std::int64_t kMaxJobAgeMs = 120'000;
inline constexpr Duration kClientQuitLimit = std::chrono::seconds(30);
inline constexpr Duration kClientPollInterval = std::chrono::milliseconds(100);
inline constexpr Duration kServiceStopLimit = std::chrono::seconds(8);
inline constexpr Duration kInstallerLimit = std::chrono::seconds(300);
// The package installer and its fixed arguments before the package path.
inline constexpr std::string_view kPackageInstaller = "/usr/bin/dpkg";

struct UpdateRecovery {
  std::string id;
  bool pending = false;
  std::int64_t workerPid = 0;
  std::string workerBirth;  // "high:low", "" when it could not be read
  Installation installation;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &UpdateRecovery::id),
        jsonField("pending", &UpdateRecovery::pending),
        jsonField("workerPid", &UpdateRecovery::workerPid),
        jsonField("workerBirth", &UpdateRecovery::workerBirth),
        jsonField("installation", &UpdateRecovery::installation),
    };
  }
};

struct LastUpdate {
  std::string status;  // "installed" or "failed"
  std::string version;
  std::string code;  // the wire code, only when failed

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("status", &LastUpdate::status),
        jsonField("version", &LastUpdate::version),
        jsonField("code", &LastUpdate::code, kOmitEmpty),
    };
  }
};

// The points an installation passes, in order (for the test that ends a worker at each).
enum class UpdateStep : std::uint8_t {
  ClientGone,      // the client that staged the update has quit
  ServiceStopped,  // the service is stopped
  SessionUndone,   // a left-over session is undone
  BackupMade,      // the backup is complete
  Pending,         // the recovery journal is pending
  Installed,       // the installer succeeded; the journal is not cleared yet
};

struct WorkerEnvironment {
  UpdateEnvironment update;   // build, state directory, clock, helper image, detached start
  Installation installation;  // the installation record in force (loaded by the verb)
  ServiceControl* service = nullptr;
  // Undoes a left-over session without the service, under the machine-wide lock, reading the
  // session journal against `installation` (the record in force, whose core the journal names).
  std::function<Status(const Installation&)> recoverAlone;
  // The package installer, run as `installer --install <package>`.
  std::string installer = std::string(kPackageInstaller);
  // The package manager's query and build programs and its database directory (kPackageQuery,
  // kPackageBuilder, kPackageAdminDir on a machine). Empty: no package manager to wait for, and
  // no installed package to keep with the backup.
  std::string packageQuery;
  std::string packageBuilder;
  std::string packageAdminDir;
  // The creation time of a process ("high:low"); processBirth unless a test replaces it.
  std::function<Result<std::string>(pid_t)> birth;
  // Called as each step is reached; tests end the worker there.
  std::function<void(UpdateStep)> onStep;

  std::string backupDir() const { return update.stateDir + "/" + std::string(kBackupDirectory); }
};

std::string updateRecoveryPath(const std::string& stateDir);

// Installs the staged update `id` (the "update-worker" verb). "NETWORK_CONFLICT" before anything
// is read while another worker holds the update lock, and when another package run holds the
// package manager for longer than kPackageLockLimit (the service is then left running). Other
// errors: "INVALID_INPUT" (bad id), the job's read failure, "UPDATE_VERIFY_FAILED" (stale job,
// wrong path, release or package no longer valid, installer failed), "CANCELLED" (the client
// did not quit within 30 s, or the service did not stop within 8 s), the failures of undoing a
// session and making the backup. Once the client has quit every failure is recorded in
// "last-update.json", and once the stop was asked for every failure starts the service again,
// but for a rollback from the backup that fails: that leaves the service stopped and the
// journal pending, for the recovery at the next start.
Status applyUpdate(const Context& ctx, const WorkerEnvironment& env, std::string_view id);

// Backup, installer and, when the installer fails, the rollback.
Status installPlatformUpdate(const Context& ctx, const WorkerEnvironment& env,
                             const UpdateJob& job);

// Puts the backup back over the application and helper directories and the installation record,
// so that each directory holds exactly what the backup holds; then, when the backup keeps the
// package dpkg had installed and dpkg no longer records it so, installs that package again, so
// that dpkg says what is on disk. The caller holds the package manager's lock.
Status restorePlatformBackup(const Context& ctx, const WorkerEnvironment& env,
                             const Installation& installation);

// Copies the tree `source` into `target`: directories and files with their permission bits,
// symbolic links as links with the same text; anything else is "UPDATE_VERIFY_FAILED". With
// `exact`, entries only the target has are removed, so the target ends as a copy of the source.
Status copyTree(const std::string& source, const std::string& target, bool exact);

// Runs `program` with `arguments` under kInstallerLimit, the fixed child environment and its own
// process group. Any failure is "UPDATE_VERIFY_FAILED".
Status longRun(const Context& ctx, const WorkerEnvironment& env, const std::string& program,
               const std::vector<std::string>& arguments);

Status markUpdateApplying(const WorkerEnvironment& env, const UpdateJob& job);
Status finishUpdateRecovery(const std::string& stateDir);

// At service start: whether an interrupted installation was found and a recovery worker
// started (the service then ends with status 1). A pending journal whose worker still runs (same
// process id and creation time) is left alone; a worker whose creation time is unknown is taken
// for gone. An inconsistent journal is "UPDATE_VERIFY_FAILED".
Result<bool> interruptedUpdate(const WorkerEnvironment& env);

// The "update-recover" verb: takes the pending journal of `id` over and restores the backup,
// under the update lock ("NETWORK_CONFLICT" while a worker holds it). Once it took the journal
// over, its outcome is recorded in "last-update.json" (the update "failed"), and a failure
// leaves the service stopped with the journal pending: the service is not started into the
// same failure again.
Status recoverInterruptedUpdate(const Context& ctx, const WorkerEnvironment& env,
                                std::string_view id);

}  // namespace kestrove::helper
