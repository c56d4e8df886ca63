#include "client/helper/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>

#include "client/base/child_exec.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/common.h"
#include "client/helper/os/files.h"

namespace kestrove::helper {

Status LimitedBuffer::write(std::string_view bytes) {
  if (bytes.size() > limit_ - data_.size()) return failure(ErrorCode::INVALID_INPUT);
  data_.append(bytes);
  return okStatus();
}

Status LimitedBuffer::readFrom(int fd, bool* eof) {
  *eof = false;
  // Read one byte more than the room left, so a stream that holds more than fits is caught by
  // the read that would overflow rather than by a later one.
  std::array<char, 65536> chunk;
  const std::size_t room = limit_ - data_.size();
  const std::size_t want = room + 1 < chunk.size() ? room + 1 : chunk.size();
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return okStatus();
    if (n < 0) return osFailure("read", errno);
    if (n == 0) {
      *eof = true;
      return okStatus();
    }
    return write(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
}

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

namespace {

Error runFailure() {
  return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

// The child side between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void execChild(pid_t parent, int stdinFd, int stdoutFd, int nullFd, const char* path,
                            char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  // If the helper dies, its children die with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (::dup2(stdinFd, 0) < 0 || ::dup2(stdoutFd, 1) < 0 || ::dup2(nullFd, 2) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  // The helper blocks signals it takes through a descriptor and ignores SIGPIPE; neither belongs
  // to the child.
  resetSignalsForExec();
  ::execve(path, argv, envp);
  ::_exit(127);
}

struct ChildProcess {
  pid_t pid = -1;
  UniqueFd pidFd;
  bool reaped = false;
  bool statusKnown = false;
  int status = 0;

  // Kills the whole group while the leader still exists (reaped or not, its id cannot have been
  // reused before it is reaped), then reaps it.
  void killAndReap() {
    if (pid <= 0 || reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap();
  }
  void reap() {
    while (!reaped) {
      const pid_t r = ::waitpid(pid, &status, 0);
      if (r == pid) statusKnown = true;
      // Anything else (a child reaped elsewhere) leaves the status unknown: not a success.
      if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
    }
  }
  ~ChildProcess() { killAndReap(); }
};

}  // namespace

Result<std::string> run(const Context& ctx, const std::string& program, std::string_view input,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, Clock& clock,
                        Duration timeLimit, ChildInput inputKind) {
  CancelSource limit(ctx, clock, timeLimit);
  const Context& runCtx = limit.context();
  if (runCtx.done()) return runFailure();
  const int doneFd = runCtx.fd();
  if (doneFd < 0) return runFailure();

  // Everything the child needs is prepared before fork.
  std::vector<char*> argv = execVector(&program, arguments);
  std::vector<char*> envp = execVector(nullptr, environment);

  // Standard input is a socket so that a child that stops reading makes our send fail with EPIPE
  // instead of raising SIGPIPE in the helper.
  UniqueFd inParent;
  UniqueFd inChild;
  if (inputKind == ChildInput::kFile) {
    inChild.reset(::memfd_create("child-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!inChild) return runFailure();
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t w = ::write(inChild.get(), input.data() + done, input.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return runFailure();
      done += static_cast<std::size_t>(w);
    }
    if (::lseek(inChild.get(), 0, SEEK_SET) != 0 ||
        ::fcntl(inChild.get(), F_ADD_SEALS,
                F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
      return runFailure();
    }
  } else {
    int inPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inPair) != 0) return runFailure();
    inParent.reset(inPair[0]);
    inChild.reset(inPair[1]);
  }
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return runFailure();
  UniqueFd outParent(outPipe[0]);
  UniqueFd outChild(outPipe[1]);
  UniqueFd nullFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!nullFd) return runFailure();

  ChildProcess child;
  const pid_t parent = ::getpid();
  child.pid = ::fork();
  if (child.pid < 0) return runFailure();
  if (child.pid == 0) {
    execChild(parent, inChild.get(), outChild.get(), nullFd.get(), program.c_str(), argv.data(),
              envp.data());
  }
  // Set the group from this side too, so it exists before anything below signals it.
  ::setpgid(child.pid, child.pid);
  inChild.reset();
  outChild.reset();
  nullFd.reset();
  child.pidFd.reset(pidfdOpen(child.pid));
  if (!child.pidFd) return runFailure();

  if ((inParent && ::fcntl(inParent.get(), F_SETFL, O_NONBLOCK) != 0) ||
      ::fcntl(outParent.get(), F_SETFL, O_NONBLOCK) != 0) {
    return runFailure();
  }
  std::size_t written = 0;
  if (input.empty()) inParent.reset();

  LimitedBuffer output;
  bool outputOpen = true;
  bool exited = false;
  std::optional<std::chrono::steady_clock::time_point> drainUntil;

  // Runs until the child has exited and its output has ended, or the drain time after its exit
  // has passed (a grandchild may still hold the pipe; it dies with the group below).
  while (!exited || outputOpen) {
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    fds[n++] = {doneFd, POLLIN, 0};
    const nfds_t outputSlot = outputOpen ? n : 0;
    if (outputOpen) fds[n++] = {outParent.get(), POLLIN, 0};
    const nfds_t childSlot = exited ? 0 : n;
    if (!exited) fds[n++] = {child.pidFd.get(), POLLIN, 0};
    const nfds_t inputSlot = inParent ? n : 0;
    if (inParent) fds[n++] = {inParent.get(), POLLOUT, 0};

    int timeoutMs = -1;
    if (drainUntil) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *drainUntil - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeoutMs = static_cast<int>(left.count()) + 1;
    }
    const int ready = ::poll(fds.data(), n, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return runFailure();
    if (fds[0].revents != 0) return runFailure();  // time limit or caller's context

    if (outputSlot != 0 && fds[outputSlot].revents != 0) {
      bool eof = false;
      if (!output.readFrom(outParent.get(), &eof).ok()) return runFailure();
      if (eof) outputOpen = false;
    }
    if (inputSlot != 0 && fds[inputSlot].revents != 0) {
      const ssize_t w = ::send(inParent.get(), input.data() + written, input.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<std::size_t>(w);
      // A child that stops reading its input is not a failure by itself; its exit status says.
      if ((w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
          written == input.size()) {
        inParent.reset();
      }
    }
    if (childSlot != 0 && fds[childSlot].revents != 0) {
      exited = true;
      inParent.reset();
      drainUntil = std::chrono::steady_clock::now() + kChildDrainLimit;
    }
  }

  // Whatever the child left running in its group goes now.
  child.killAndReap();
  if (!child.statusKnown || !WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
    return runFailure();
  return output.take();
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
