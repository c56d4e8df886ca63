#include "client/protocol/core_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <utility>

#include "client/base/child_exec.h"

namespace kestrove::protocol {
namespace {

Error systemError(std::string_view what, int err) {
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE,
                     Error::plain(std::string(what) + ": " + std::strerror(err)));
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A descriptor at 3 or above, so that placing the child's standard descriptors cannot overwrite
// it even when the parent runs with some of 0, 1 and 2 closed.
Result<Fd> aboveStandard(Fd fd) {
  if (fd.get() >= 3) return fd;
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return systemError("duplicate descriptor", errno);
  return Fd(moved);
}

// Every child is forked by this one thread, which lives as long as the process. The parent-death
// signal fires when the *thread* that forked a child ends, so forking from a caller's thread
// (often a short-lived task) would kill the core when that task finished.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: children may start until exit
    return *spawner;
  }

  template <typename T>
  T run(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    std::future<T> result = task.get_future();
    {
      MutexLock lock(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notifyOne();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        while (queue_.empty()) cv_.wait(lock);
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ KN_GUARDED_BY(mu_);
};

// What a child that failed before exec tells its parent.
struct ChildFailure {
  int step;
  int err;
};
enum ChildStep : int { kStepDeathSignal = 1, kStepDescriptors, kStepDirectory, kStepExec };

const char* stepText(int step) {
  switch (step) {
    case kStepDeathSignal:
      return "set parent-death signal";
    case kStepDescriptors:
      return "set up standard descriptors";
    case kStepDirectory:
      return "enter working directory";
    default:
      return "execute";
  }
}

// The child side between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void childMain(pid_t parent, int goFd, int inputFd, int nullFd, int reportFd,
                            int execFd, const char* path, char* const* argv, char* const* envp,
                            const char* directory) {
  auto fail = [reportFd](int step) {
    ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t n = ::write(reportFd, &failure, sizeof failure);
    _exit(127);
  };

  setpgid(0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStepDeathSignal);
  // The parent may have gone between fork and prctl; then nobody would ever kill us.
  if (getppid() != parent) _exit(127);
  // Wait until the parent holds a pidfd of ours: a process that ignores SIGCHLD has its children
  // reaped by the kernel, and a child that exited before pidfd_open could not be opened at all.
  char go = 0;
  ssize_t got;
  do {
    got = ::read(goFd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) _exit(127);

  resetSignalsForExec();

  if (dup2(inputFd, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0) fail(kStepDescriptors);
  // Nothing else of the parent's reaches the core, whatever other threads opened meanwhile. The
  // report pipe and the executable's descriptor are close-on-exec and stay until the exec.
  const int keepLow = execFd >= 0 && execFd < reportFd ? execFd : reportFd;
  const int keepHigh = execFd > reportFd ? execFd : reportFd;
  if (keepLow > 3) close_range(3, static_cast<unsigned>(keepLow) - 1, 0);
  if (keepHigh > keepLow + 1) {
    close_range(static_cast<unsigned>(keepLow) + 1, static_cast<unsigned>(keepHigh) - 1, 0);
  }
  close_range(static_cast<unsigned>(keepHigh) + 1, ~0U, 0);

  if (chdir(directory) != 0) fail(kStepDirectory);
  if (execFd >= 0) {
    fexecve(execFd, argv, envp);
  } else {
    execve(path, argv, envp);
  }
  fail(kStepExec);
  _exit(127);  // not reached
}

bool hasNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

Status checkSpec(const LaunchSpec& spec) {
  if (spec.executable.empty() || spec.executable.front() != '/' || hasNul(spec.executable)) {
    return ErrorCode::INVALID_INPUT;
  }
  if (spec.workingDirectory.empty() || spec.workingDirectory.front() != '/' ||
      hasNul(spec.workingDirectory)) {
    return ErrorCode::INVALID_INPUT;
  }
  for (const auto& arg : spec.arguments) {
    if (hasNul(arg)) return ErrorCode::INVALID_INPUT;
  }
  for (const auto& entry : spec.environment) {
    std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos || hasNul(entry)) return ErrorCode::INVALID_INPUT;
  }
  return okStatus();
}

struct Started {
  pid_t pid;
  Fd pidFd;
};

// Forks and execs on the spawner thread; returns once the child has exec'd or failed to.
Result<Started> spawn(const LaunchSpec& spec, int inputFd, int nullFd, int execFd) {
  std::vector<char*> argv = execVector(&spec.executable, spec.arguments);
  std::vector<char*> envp = execVector(nullptr, spec.environment);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  Fd reportRead(pipeFds[0]);
  KN_ASSIGN_OR_RETURN(Fd reportWrite, aboveStandard(Fd(pipeFds[1])));

  // A socket pair rather than a pipe, so the go byte can be sent without SIGPIPE to a child that
  // has already gone.
  int goFds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goFds) != 0) {
    return systemError("socketpair", errno);
  }
  Fd goRead(goFds[0]);
  Fd goWrite(goFds[1]);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return systemError("fork", errno);
  if (pid == 0) {
    childMain(parent, goRead.get(), inputFd, nullFd, reportWrite.get(), execFd,
              spec.executable.c_str(),
              argv.data(), envp.data(), spec.workingDirectory.c_str());
  }
  // Also from this side, so the group exists before anyone tries to kill it.
  setpgid(pid, pid);
  reportWrite.reset();
  goRead.reset();

  // The child waits for the go byte, so it is still there to be opened.
  Fd pidFd(pidfdOpen(pid));
  int openErr = errno;
  if (pidFd.get() >= 0) {
    const char go = 1;
    ssize_t sent;
    do {
      sent = ::send(goWrite.get(), &go, 1, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  goWrite.reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);

  if (got != 0 || pidFd.get() < 0) {
    ::kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure))
      return systemError(stepText(failure.step), failure.err);
    if (got != 0) return systemError("read start report", got < 0 ? errno : EIO);
    return systemError("pidfd_open", openErr);
  }
  return Started{pid, std::move(pidFd)};
}

}  // namespace

std::vector<std::string> CoreArguments(CoreMode mode) {
  if (mode == CoreMode::Test) return {kCoreTestArguments.begin(), kCoreTestArguments.end()};
  return {kCoreRunArguments.begin(), kCoreRunArguments.end()};
}

LaunchSpec CoreLaunch(const std::string& coreExecutable, CoreMode mode,
                      std::vector<std::string> environment, std::string input) {
  std::string directory = "/";
  if (std::size_t slash = coreExecutable.rfind('/'); slash != std::string::npos && slash > 0) {
    directory = coreExecutable.substr(0, slash);
  }
  std::string prefix = std::string(kCoreAssetVariable) + "=";
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
  environment.push_back(prefix + directory);
  return LaunchSpec{coreExecutable, CoreArguments(mode), std::move(environment), directory,
                    std::move(input)};
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const LaunchSpec& spec) {
  KN_TRY(checkSpec(spec));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return systemError("socketpair", errno);
  }
  // A socket rather than a pipe: writing to a child that has gone fails with EPIPE without
  // raising SIGPIPE in this process (MSG_NOSIGNAL).
  Fd ours(pair[0]);
  KN_ASSIGN_OR_RETURN(Fd theirs, aboveStandard(Fd(pair[1])));
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return systemError("open /dev/null", errno);
  KN_ASSIGN_OR_RETURN(devNull, aboveStandard(std::move(devNull)));
  shutdown(theirs.get(), SHUT_WR);  // the child only reads its standard input

  // Everything that can fail is set up before the child exists.
  if (fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return systemError("set non-blocking", errno);
  Fd stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return systemError("eventfd", errno);

  Fd executable;
  if (spec.executableFd >= 0) {
    executable = Fd(fcntl(spec.executableFd, F_DUPFD_CLOEXEC, 3));
    if (executable.get() < 0) return systemError("duplicate the executable's descriptor", errno);
  }

  int inputFd = theirs.get();
  int nullFd = devNull.get();
  int execFd = executable.get();
  Result<Started> started = Spawner::instance().run<Result<Started>>(
      [&spec, inputFd, nullFd, execFd] { return spawn(spec, inputFd, nullFd, execFd); });
  if (!started.ok()) return std::move(started).error();
  theirs.reset();

  std::unique_ptr<ChildProcess> child(
      new ChildProcess(started->pid, started->pidFd.release(), stop.release()));
  if (spec.input.empty()) return child;  // closing our end is the end of its input
  try {
    child->writer_ =
        std::thread(&ChildProcess::writeInput, child.get(), ours.release(), spec.input);
  } catch (const std::system_error& e) {
    return systemError("start input writer", e.code().value());  // the child dies with `child`
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid, int pidFd, int stopFd)
    : pid_(pid), pidFd_(pidFd), stopFd_(stopFd) {}

// Writes the input without ever blocking past the stop signal, then closes it.
void ChildProcess::writeInput(int inputFd, std::string data) {
  Fd fd(inputFd);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;  // the child closed it
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

ChildProcess::~ChildProcess() {
  kill();
  if (writer_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    writer_.join();
  }
  if (stopFd_ >= 0) ::close(stopFd_);
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_), &info, WEXITED) < 0 &&
         errno == EINTR) {
  }
  ::close(pidFd_);
}

std::optional<ExitStatus> ChildProcess::peekLocked() {
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie until the destructor reaps it, so its pid, and with it the
  // process group id, cannot be reused while this object may still signal them.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_), &info,
             WEXITED | WNOHANG | WNOWAIT) != 0) {
    // ECHILD: someone reaped it already (the process ignores SIGCHLD, so the kernel does). It has
    // exited; its status is lost, which reads as a failure.
    if (errno == ECHILD) status_ = ExitStatus{-1, 0};
    return status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  status_ = status;
  return status_;
}

std::optional<ExitStatus> ChildProcess::exited() {
  MutexLock lock(mu_);
  return peekLocked();
}

Result<ExitStatus> ChildProcess::wait(const Context& ctx) {
  for (;;) {
    if (auto status = exited()) return *status;
    KN_TRY(ctx.check());
    int ctxFd = ctx.fd();
    pollfd fds[2] = {{pidFd_, POLLIN, 0}, {ctxFd, POLLIN, 0}};
    // Without a descriptor for the context, look at it every 50 ms.
    if (::poll(fds, ctxFd >= 0 ? 2 : 1, ctxFd >= 0 ? -1 : 50) < 0 && errno != EINTR) {
      return systemError("poll", errno);
    }
  }
}

void ChildProcess::kill() {
  ::kill(-pid_, SIGKILL);
  pidfdSendSignal(pidFd_, SIGKILL);
}

}  // namespace kestrove::protocol
