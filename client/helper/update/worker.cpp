#include "client/helper/update/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "client/base/child_process.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"
#include "client/helper/os/identity.h"
#include "client/helper/os/paths.h"
#include "client/helper/os/process.h"
#include "client/helper/records/json.h"

namespace kestrove::helper {
namespace {

namespace fs = std::filesystem;

Error refused() {
  return failure(ErrorCode::UPDATE_VERIFY_FAILED);
}

Error fsFailure(std::string_view what, const std::error_code& ec) {
  return osFailure(what, ec.value());
}

bool validJobId(std::string_view id) {
  return id.size() == 48 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void reach(const WorkerEnvironment& env, UpdateStep step) {
  if (env.onStep) env.onStep(step);
}

Result<std::string> birthOf(const WorkerEnvironment& env, pid_t pid) {
  if (env.birth) return env.birth(pid);
  return processBirth(pid);
}

std::string helperDirectory(const Installation& installation) {
  return parentDirectory(installation.helperPath);
}

std::string installationFile(const std::string& stateDir) {
  return stateDir + "/" + std::string(kInstallationFile);
}

Result<UpdateRecovery> readRecovery(const std::string& stateDir, bool* missing) {
  UpdateRecovery record;
  int openErrno = 0;
  Status read = readJSON(updateRecoveryPath(stateDir), record, &openErrno);
  if (missing != nullptr) *missing = !read.ok() && openErrno == ENOENT;
  if (!read.ok()) return std::move(read).error();
  return record;
}

// The staged package, checked on the open file: a regular file of this (privileged) user with
// one link that nobody else may write, whose digest is the artifact's.
Status checkStagedPackage(const Context& ctx, const WorkerEnvironment& env,
                          const UpdateJob& job) {
  UniqueFd fd(::open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return refused();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused();
  }
  // On this platform the digest pinned by the signed release is the package's signature check.
  return validatePlatformUpdate(ctx, *env.update.clock, fd.get(), job.artifact);
}

void writeLastUpdate(const WorkerEnvironment& env, LastUpdate outcome) {
  // A failure to write it must not change the outcome.
  (void)atomicJSON(env.update.stateDir + "/" + std::string(kLastUpdateFile), outcome);
}

void writeFailed(const WorkerEnvironment& env, const std::string& version, const Error& error) {
  writeLastUpdate(env, LastUpdate{"failed", version, std::string(cleanError(error))});
}

std::vector<std::string> childEnvironment(const WorkerEnvironment& env) {
  return safeEnvironment(childDirectories(env.update.stateDir, env.installation.corePath));
}

PackageTools packageTools(const WorkerEnvironment& env) {
  return PackageTools{env.packageQuery, env.packageBuilder, env.packageAdminDir,
                      childEnvironment(env)};
}

// A machine (or test tree) without dpkg's database has no package manager to keep a record of.
bool packageManagerPresent(const WorkerEnvironment& env) {
  struct stat info {};
  return !env.packageAdminDir.empty() && ::stat(env.packageAdminDir.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

Result<PackageManagerLock> waitForPackages(const Context& ctx, const WorkerEnvironment& env) {
  return waitForPackageManager(ctx, *env.update.clock, env.packageAdminDir);
}

// Brings the service back after a failure once it had been stopped; its own failure cannot be
// reported better than the failure that led here.
void restartService(const WorkerEnvironment& env, const Installation& installation) {
  CancelSource limit(Context::background(), *env.update.clock, kServiceStopLimit);
  (void)env.service->Start(limit.context(), installation);
}

Status removeEntry(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fsFailure("remove " + path.string(), ec);
  return okStatus();
}

// How a recovery runs: inside the worker, which holds the package manager's lock and records the
// outcome itself, or as the recovery worker of its own.
struct RecoveryRun {
  bool holdsPackageLock = false;
  bool recordsOutcome = false;
};

Status restoreInterrupted(const Context& ctx, const WorkerEnvironment& env, std::string_view id,
                          RecoveryRun how);

}  // namespace

std::string updateRecoveryPath(const std::string& stateDir) {
  return stateDir + "/" + std::string(kUpdateRecoveryFile);
}

Status copyTree(const std::string& source, const std::string& target, bool exact) {
  std::error_code ec;
  const fs::path from(source);
  const fs::path to(target);
  const fs::file_status top = fs::symlink_status(from, ec);
  if (ec || !fs::is_directory(top)) return refused();
  fs::create_directories(to, ec);
  if (ec) return fsFailure("create " + target, ec);
  fs::permissions(to, top.permissions(), ec);
  if (ec) return fsFailure("chmod " + target, ec);

  // What the source lacks goes first: the volume may have been filled by what is to be removed
  // (a failed installer's new files), and the copy must find room for the source's files.
  if (exact) {
    fs::recursive_directory_iterator extra(to, fs::directory_options::none, ec);
    if (ec) return fsFailure("walk " + target, ec);
    for (const fs::recursive_directory_iterator end; extra != end; extra.increment(ec)) {
      if (ec) return fsFailure("walk " + target, ec);
      const fs::path rel = extra->path().lexically_relative(to);
      const fs::file_status original = fs::symlink_status(from / rel, ec);
      ec.clear();
      if (fs::exists(original)) continue;
      extra.disable_recursion_pending();
      KN_TRY(removeEntry(extra->path()));
    }
  }

  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return fsFailure("walk " + source, ec);
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fsFailure("walk " + source, ec);
    const fs::directory_entry& entry = *it;
    // Lexically: the entry itself may be a link, which must not be followed.
    const fs::path dest = to / entry.path().lexically_relative(from);
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) return fsFailure("stat " + entry.path().string(), ec);
    const fs::file_status there = fs::symlink_status(dest, ec);
    const bool present = !ec && fs::exists(there);
    ec.clear();
    if (fs::is_directory(status)) {
      if (present && !fs::is_directory(there)) KN_TRY(removeEntry(dest));
      fs::create_directories(dest, ec);
      if (ec) return fsFailure("create " + dest.string(), ec);
      fs::permissions(dest, status.permissions(), ec);
      if (ec) return fsFailure("chmod " + dest.string(), ec);
    } else if (fs::is_symlink(status)) {
      const fs::path text = fs::read_symlink(entry.path(), ec);
      if (ec) return fsFailure("readlink " + entry.path().string(), ec);
      if (present) KN_TRY(removeEntry(dest));
      fs::create_symlink(text, dest, ec);
      if (ec) return fsFailure("symlink " + dest.string(), ec);
    } else if (fs::is_regular_file(status)) {
      if (present && !fs::is_regular_file(there)) KN_TRY(removeEntry(dest));
      KN_TRY(copyFile(entry.path().string(), dest.string(),
                      static_cast<mode_t>(status.permissions()) & 07777));
    } else {
      return refused();
    }
  }
  return okStatus();
}

Status longRun(const Context& ctx, const WorkerEnvironment& env, const std::string& program,
               const std::vector<std::string>& arguments) {
  // The installer's output is not read: a talkative package must still install.
  LaunchSpec spec;
  spec.executable = program;
  spec.arguments = arguments;
  spec.environment = childEnvironment(env);
  // The installer runs only while the worker holds the package manager's front-end lock.
  if (!env.packageAdminDir.empty()) spec.environment.emplace_back(kFrontendLockedVariable);
  CancelSource limit(ctx, *env.update.clock, kInstallerLimit);
  Result<FinishedChild> ran = runChild(limit.context(), std::move(spec));
  if (!ran.ok() || !ran->status.success()) return refused();
  return okStatus();
}

Status markUpdateApplying(const WorkerEnvironment& env, const UpdateJob& job) {
  KN_ASSIGN_OR_RETURN(const std::string birth, birthOf(env, ::getpid()));
  return atomicJSON(updateRecoveryPath(env.update.stateDir),
                    UpdateRecovery{job.id, true, ::getpid(), birth, env.installation});
}

Status finishUpdateRecovery(const std::string& stateDir) {
  bool missing = false;
  Result<UpdateRecovery> record = readRecovery(stateDir, &missing);
  if (missing) return okStatus();
  if (!record.ok()) return std::move(record).error();
  record->pending = false;
  return atomicJSON(updateRecoveryPath(stateDir), *record);
}

Status restorePlatformBackup(const Context& ctx, const WorkerEnvironment& env,
                             const Installation& installation) {
  const std::string backup = env.backupDir();
  KN_TRY(ctx.check());
  KN_TRY(copyTree(backup + "/app", installation.appRoot, true));
  KN_TRY(ctx.check());
  KN_TRY(copyTree(backup + "/helper", helperDirectory(installation), true));
  KN_TRY(copyFile(backup + "/" + std::string(kInstallationFile),
                  installationFile(env.update.stateDir), 0600));
  // dpkg's view: the package it had installed, when the backup keeps one.
  KeptPackage kept;
  int openErrno = 0;
  if (Status read = readJSON(backup + "/" + std::string(kKeptPackageRecord), kept, &openErrno);
      !read.ok()) {
    if (openErrno == ENOENT) return okStatus();
    return read;
  }
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(const bool same,
                      packageInstalled(ctx, *env.update.clock, packageTools(env), kept));
  if (same) return okStatus();
  return longRun(ctx, env, env.installer,
                 {"--install", backup + "/" + std::string(kKeptPackageFile)});
}

Status installPlatformUpdate(const Context& ctx, const WorkerEnvironment& env,
                             const UpdateJob& job) {
  const Installation& installation = env.installation;
  const std::string backup = env.backupDir();
  // 1-2: a fresh backup of both directories and the record.
  std::error_code ec;
  fs::remove_all(backup, ec);
  KN_TRY(makeDirectories(backup, 0700));
  KN_TRY(copyTree(installation.appRoot, backup + "/app", false));
  KN_TRY(copyTree(helperDirectory(installation), backup + "/helper", false));
  KN_TRY(copyFile(installationFile(env.update.stateDir),
                  backup + "/" + std::string(kInstallationFile), 0600));
  // The package that dpkg records for the client, rebuilt from that record, so that a rollback
  // leaves dpkg saying this version is installed. Its record is written last: the package file
  // is complete when it exists.
  if (!env.packageQuery.empty() && packageManagerPresent(env)) {
    KN_ASSIGN_OR_RETURN(
        const std::optional<KeptPackage> kept,
        keepOwningPackage(ctx, *env.update.clock, packageTools(env), installation.appExecutable,
                          backup + "/package-root", backup + "/" + std::string(kKeptPackageFile)));
    if (kept) KN_TRY(atomicJSON(backup + "/" + std::string(kKeptPackageRecord), *kept));
  }
  reach(env, UpdateStep::BackupMade);
  // 3.
  KN_TRY(markUpdateApplying(env, job));
  reach(env, UpdateStep::Pending);
  // 4-5.
  Status installed = longRun(ctx, env, env.installer, {"--install", job.path});
  if (installed.ok()) return installed;
  // 6: roll back; every step is tried whatever the one before did.
  {
    CancelSource limit(Context::background(), *env.update.clock, kServiceStopLimit);
    (void)env.service->Stop(limit.context());
  }
  (void)restorePlatformBackup(Context::background(), env, installation);
  restartService(env, installation);
  return installed;
}

Status applyUpdate(const Context& ctx, const WorkerEnvironment& env, std::string_view id) {
  Clock& clock = *env.update.clock;
  // 1-3: the job.
  if (!validJobId(id)) return failure(ErrorCode::INVALID_INPUT);
  // Held to the end: one worker at a time makes the backup and owns the recovery journal.
  KN_ASSIGN_OR_RETURN(const MachineLock held, updateLock(env.update));
  UpdateJob job;
  KN_TRY(readJSON(jobPath(env.update, id), job));
  const std::int64_t age = clock.wallMs() - job.created;
  if (job.id != id || age > kMaxJobAgeMs ||
      !samePath(job.path, stagedPackagePath(env.update, id, job.artifact.format))) {
    return refused();
  }
  // 4: the release is still good, and it is the one staged.
  Result<VerifiedUpdate> release = verifiedRelease(job.envelope, job.artifact.id, env.update.build,
                                                   env.update.stateDir, clock.wallMs());
  if (!release.ok() || !constantTimeEqual(release->artifact.sha256, job.artifact.sha256)) {
    return refused();
  }

  // 5: the client that staged it must have quit. A creation time that cannot be read means
  // the process is gone.
  {
    CancelSource limit(ctx, clock, kClientQuitLimit);
    for (;;) {
      Result<std::string> now = birthOf(env, static_cast<pid_t>(job.owner.PID));
      if (!now.ok() || !sameBirth(job.owner.Birth, *now)) break;
      if (!sleepFor(limit.context(), clock, kClientPollInterval).ok()) {
        return failure(ErrorCode::CANCELLED);
      }
    }
  }
  reach(env, UpdateStep::ClientGone);

  // Every outcome from here on is recorded.
  const auto recorded = [&](Error error) -> Status {
    writeFailed(env, job.artifact.version, error);
    return error;
  };

  // Another package run (apt, an unattended upgrade) is waited for while the service still runs;
  // the lock is then held to the end, through a rollback too.
  Result<PackageManagerLock> packages = waitForPackages(ctx, env);
  if (!packages.ok()) return recorded(std::move(packages).error());

  // From the stop on the service may be down: no failure leaves it so, but a failed rollback
  // from the backup (the installation is then neither version, and the pending journal has the
  // next start of the service try the recovery again).
  auto failed = [&](Error error) -> Status {
    bool missing = false;
    Result<UpdateRecovery> recovery = readRecovery(env.update.stateDir, &missing);
    if (recovery.ok() && recovery->pending && recovery->id == id) {
      Status recovered = restoreInterrupted(Context::background(), env, id,
                                            RecoveryRun{.holdsPackageLock = true});
      if (!recovered.ok()) error = std::move(recovered).error();
    } else {
      restartService(env, env.installation);
    }
    return recorded(std::move(error));
  };

  // 6. A stop that outlasts its limit may still end; the service is started again either way
  // (the manager runs that start once the stop is over).
  {
    CancelSource limit(ctx, clock, kServiceStopLimit);
    if (Status stopped = env.service->Stop(limit.context()); !stopped.ok()) {
      return failed(std::move(stopped).error());
    }
  }
  reach(env, UpdateStep::ServiceStopped);

  // 7-9.
  if (!env.recoverAlone) return failed(failure(ErrorCode::COMPONENTS_UNAVAILABLE));
  if (Status undone = env.recoverAlone(env.installation); !undone.ok()) {
    return failed(std::move(undone).error());
  }
  reach(env, UpdateStep::SessionUndone);
  if (Status checked = checkStagedPackage(ctx, env, job); !checked.ok()) {
    return failed(std::move(checked).error());
  }

  // 10.
  if (Status installed = installPlatformUpdate(ctx, env, job); !installed.ok()) {
    return failed(std::move(installed).error());
  }
  reach(env, UpdateStep::Installed);

  // 11: the installer has brought the new service up. A journal left pending has the next start
  // of the service restore the backup: the update counts as failed.
  if (Status finished = finishUpdateRecovery(env.update.stateDir); !finished.ok()) {
    return recorded(std::move(finished).error());
  }
  writeLastUpdate(env, LastUpdate{"installed", job.artifact.version, ""});
  ::unlink(job.path.c_str());
  ::unlink(jobPath(env.update, id).c_str());
  return okStatus();
}

Result<bool> interruptedUpdate(const WorkerEnvironment& env) {
  bool missing = false;
  Result<UpdateRecovery> record = readRecovery(env.update.stateDir, &missing);
  if (missing) return false;
  if (!record.ok()) return std::move(record).error();
  if (!record->pending) return false;
  if (record->installation.productId != env.update.build.productId || !validJobId(record->id)) {
    return refused();
  }
  // The worker still at work: the same process id with the same creation time. An unknown time
  // on either side matches nothing.
  Result<std::string> now = birthOf(env, static_cast<pid_t>(record->workerPid));
  if (record->workerPid > 0 && now.ok() && sameBirth(record->workerBirth, *now)) return false;

  const std::string worker = env.update.updatesDir() + "/" + std::string(kRecoveryWorkerName);
  KN_TRY(makeDirectories(env.update.updatesDir(), 0700));
  KN_TRY(copyFile(env.update.helperExecutable, worker, 0700));
  if (!env.update.startDetached) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  KN_TRY(env.update.startDetached(worker, {"update-recover", record->id}));
  return true;
}

namespace {

// The recovery of the pending journal of `id`; its caller holds the update lock.
Status restoreInterrupted(const Context& ctx, const WorkerEnvironment& env, std::string_view id,
                          RecoveryRun how) {
  // 1-3: take the journal over.
  KN_ASSIGN_OR_RETURN(UpdateRecovery record, readRecovery(env.update.stateDir, nullptr));
  if (!record.pending || record.id != id ||
      record.installation.productId != env.update.build.productId) {
    return refused();
  }
  record.workerPid = ::getpid();
  Result<std::string> birth = birthOf(env, ::getpid());
  record.workerBirth = birth.ok() ? *birth : std::string();
  KN_TRY(atomicJSON(updateRecoveryPath(env.update.stateDir), record));
  // 4: the record that was in force before the update.
  const Installation& installation = record.installation;

  // The journal is this process's now: whatever follows is the update's outcome. A failure
  // leaves the service stopped and the journal pending: starting the service would only start
  // the same recovery again.
  const auto outcome = [&](Status result) -> Status {
    if (how.recordsOutcome) {
      // The version the interrupted job was installing, when its job file is still there.
      UpdateJob job;
      const std::string version =
          readJSON(jobPath(env.update, id), job).ok() ? job.artifact.version : std::string();
      writeFailed(env, version,
                  result.ok() ? failure(ErrorCode::UPDATE_VERIFY_FAILED) : result.error());
    }
    return result;
  };

  // 5.
  {
    CancelSource limit(ctx, *env.update.clock, kServiceStopLimit);
    if (Status stopped = env.service->Stop(limit.context()); !stopped.ok()) {
      return outcome(std::move(stopped));
    }
  }
  std::optional<PackageManagerLock> packages;
  if (!how.holdsPackageLock) {
    Result<PackageManagerLock> taken = waitForPackages(ctx, env);
    if (!taken.ok()) return outcome(std::move(taken).error());
    packages.emplace(std::move(taken).value());
  }
  // The journal of a left-over session names the core of the installation it was made with.
  if (!env.recoverAlone) return outcome(failure(ErrorCode::COMPONENTS_UNAVAILABLE));
  if (Status undone = env.recoverAlone(installation); !undone.ok()) {
    return outcome(std::move(undone));
  }
  // 6-7.
  {
    CancelSource limit(ctx, *env.update.clock, kInstallerLimit);
    WorkerEnvironment restoring = env;
    restoring.installation = installation;
    if (Status restored = restorePlatformBackup(limit.context(), restoring, installation);
        !restored.ok()) {
      return outcome(std::move(restored));
    }
  }
  if (Status finished = finishUpdateRecovery(env.update.stateDir); !finished.ok()) {
    return outcome(std::move(finished));
  }
  // 8.
  CancelSource limit(ctx, *env.update.clock, kServiceStopLimit);
  return outcome(env.service->Start(limit.context(), installation));
}

}  // namespace

Status recoverInterruptedUpdate(const Context& ctx, const WorkerEnvironment& env,
                                std::string_view id) {
  KN_ASSIGN_OR_RETURN(const MachineLock held, updateLock(env.update));
  return restoreInterrupted(ctx, env, id, RecoveryRun{.recordsOutcome = true});
}

}  // namespace kestrove::helper
