#include "client/helper/os/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "client/base/child_exec.h"
#include "client/base/unique_fd.h"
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
  CancelSource limit(ctx, clock, timeLimit);
  LaunchSpec spec;
  spec.executable = program;
  spec.arguments = arguments;
  spec.environment = environment;
  spec.input = std::string(input);
  spec.inputKind = inputKind;
  spec.outputLimit = kChildOutputLimit;
  Result<FinishedChild> ran = runChild(limit.context(), std::move(spec));
  if (!ran.ok() || !ran->status.success()) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return std::move(ran->output);
}

}  // namespace kestrove::helper

namespace kestrove::helper {

Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
  std::vector<char*> argv = execVector(&program, arguments);
  std::vector<char*> envp = execVector(nullptr, environment);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return osFailure("pipe", errno);
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return osFailure("open /dev/null", errno);

  const pid_t middle = ::fork();
  if (middle < 0) return osFailure("fork", errno);
  if (middle == 0) {
    // Only async-signal-safe calls from here on. The middle process leaves at once, so the
    // program is adopted by init and never becomes a child the helper must reap.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int err = 0;
    if (::dup2(nullFd.get(), 0) < 0 || ::dup2(nullFd.get(), 1) < 0 ||
        ::dup2(nullFd.get(), 2) < 0 || ::dup2(reportWrite.get(), 3) < 0) {
      err = errno;
      [[maybe_unused]] auto n = ::write(reportWrite.get(), &err, sizeof err);
      ::_exit(127);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4U, ~0U, 0U);
    resetSignalsForExec();
    ::execve(program.c_str(), argv.data(), envp.data());
    err = errno;
    [[maybe_unused]] auto n = ::write(3, &err, sizeof err);
    ::_exit(127);
  }
  reportWrite.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return osFailure("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return osFailure("fork", EAGAIN);
  int childErr = 0;
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childErr)) return osFailure("exec " + program, childErr);
  return okStatus();
}

}  // namespace kestrove::helper
