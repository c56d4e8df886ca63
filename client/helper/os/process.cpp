/*
 * Builds the environment for child processes and runs one child to its end. childDirectories picks
 * the directories, safeEnvironment turns them into entries, and that list can be handed to run.
 * run gives the whole launch to runChild and folds every bad ending into one error code.
 */
#include "client/helper/os/process.h"

#include <utility>

#include "client/base/child_exec.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"

namespace kestrove::helper {

std::vector<std::string> safeEnvironment(const ChildDirectories& dirs) {
  return {
      "SystemRoot=" + dirs.systemRoot,
      "WINDIR=" + dirs.systemRoot,
      "PATH=" + dirs.path,
      "TEMP=" + dirs.stateDir,
      "TMP=" + dirs.stateDir,
      "XRAY_LOCATION_ASSET=" + dirs.coreDir,
  };
}

ChildDirectories childDirectories(std::string stateDir, std::string_view corePath) {
  // Programs are always started by absolute path; the search path only matters to children that
  // start programs of their own, and then only the system's directories may be searched.
  return ChildDirectories{
      .systemRoot = std::string("/usr"),
      .path = std::string("/usr/sbin:/usr/bin"),
      .stateDir = std::move(stateDir),
      .coreDir = parentDirectory(corePath),
  };
}

Result<std::string> run(const Context& ctx, const std::string& program, std::string_view input,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, Clock& clock,
                        Duration timeLimit, ChildInput inputKind) {
  // Built on ctx, so the child is stopped by the caller's cancellation or by timeLimit, whichever
  // comes first.
  CancelSource limit(ctx, clock, timeLimit);
  LaunchSpec spec;
  spec.executable = program;
  spec.arguments = arguments;
  spec.environment = environment;
  spec.input = std::string(input);
  spec.inputKind = inputKind;
  spec.outputLimit = kChildOutputLimit;
  Result<FinishedChild> ran = runChild(limit.context(), std::move(spec));
  // ok() is tested first, as a failed launch has no status to read. Output written before a bad
  // exit is dropped: "echo partial; exit 2" yields only the error.
  if (!ran.ok() || !ran->status.success()) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return std::move(ran->output);
}

}  // namespace kestrove::helper

