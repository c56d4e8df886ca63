#include "client/base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <utility>

#include "client/base/child_exec.h"
#include "client/base/wipe.h"

namespace kestrove {

namespace {

Error systemError(std::string_view what, int err) {
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE,
                     Error::plain(std::string(what) + ": " + std::strerror(err)));
}

// A descriptor at 3 or above, so that placing the child's standard descriptors cannot overwrite
// it even when the parent runs with some of 0, 1 and 2 closed.
Result<UniqueFd> aboveStandard(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return systemError("duplicate descriptor", errno);
  return UniqueFd(moved);
}

std::int64_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Polls `fds` until one is ready, `timeoutMs` passed (-1: no limit), or a signal interrupts.
// Only a failure of poll itself is an error.
Status pollOnce(pollfd* fds, nfds_t count, int timeoutMs) {
  if (::poll(fds, count, timeoutMs) < 0 && errno != EINTR) return systemError("poll", errno);
  return okStatus();
}

// One instance per process. A process forked without exec has none of its parent's threads, so
// it makes an instance of its own instead of queueing work for a thread that is not there (the
// parent's instance, whose locks may have been held at the fork, is left alone).
template <typename T>
T& perProcess() {
  struct Slot {
    pid_t pid;
    T* instance;
  };
  static std::atomic<Slot*> current{nullptr};
  const pid_t self = getpid();
  for (;;) {
    Slot* seen = current.load(std::memory_order_acquire);
    if (seen != nullptr && seen->pid == self) return *seen->instance;
    // Never destroyed: children may start and end until the process exits. Making one is cheap
    // (its thread starts with its first use), so one that loses the race is simply dropped.
    auto* fresh = new Slot{self, new T()};
    if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) {
      return *fresh->instance;
    }
    delete fresh->instance;
    delete fresh;
  }
}

// Every child is forked by this one thread, which lives as long as the process. The parent-death
// signal fires when the *thread* that forked a child ends, so forking from a caller's thread
// (often a short-lived task) would kill the child when that task finished.
class Spawner {
 public:
  static Spawner& instance() { return perProcess<Spawner>(); }

  template <typename T>
  T run(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    std::future<T> result = task.get_future();
    {
      MutexLock lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notifyOne();
    return result.get();
  }

 private:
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
  bool started_ KN_GUARDED_BY(mu_) = false;
};

// Reaps the children whose handles went before they ended: one thread for the process, started
// with the first such child, waiting on their pidfds.
class Reaper {
 public:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  static Reaper& instance() { return perProcess<Reaper>(); }

  void adopt(pid_t pid, UniqueFd pidFd) {
    {
      MutexLock lock(mu_);
      children_.push_back(Adopted{pid, std::move(pidFd)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  std::size_t pending() {
    MutexLock lock(mu_);
    return children_.size();
  }

  Status waitIdle(const Context& ctx) {
    DoneRegistration ended = ctx.onDone([this] {
      MutexLock lock(mu_);
      idle_.notifyAll();
    });
    MutexLock lock(mu_);
    while (!children_.empty()) {
      if (ctx.done()) return ErrorCode::CANCELLED;
      idle_.wait(lock);
    }
    return okStatus();
  }

 private:
  struct Adopted {
    pid_t pid;
    UniqueFd pidFd;
  };


  [[noreturn]] void loop() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      {
        MutexLock lock(mu_);
        for (const Adopted& child : children_) fds.push_back({child.pidFd.get(), POLLIN, 0});
      }
      // Without its wake-up descriptor the reaper still looks at its children every 100 ms.
      const int timeout = wake_ ? -1 : 100;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) continue;
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
      MutexLock lock(mu_);
      std::erase_if(children_, [](Adopted& child) {
        siginfo_t info{};
        if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidFd.get()), &info,
                   WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0) {
          return false;  // still running
        }
        // Reaped, or reaped by someone else (ECHILD): either way it is gone. Nothing is said: the
        // failure was the child outliving its kill, reported when its handle went; its end
        // shows in `ChildrenAwaitingReap`.
        return true;
      });
      if (children_.empty()) idle_.notifyAll();
    }
  }

  const UniqueFd wake_;
  Mutex mu_;
  CondVar idle_;
  std::vector<Adopted> children_ KN_GUARDED_BY(mu_);
  bool started_ KN_GUARDED_BY(mu_) = false;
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

// The descriptors the child's standard streams come from, all at 3 or above.
struct ChildStreams {
  int input;
  int output;
  int error;
};

// The child side between fork and exec: only async-signal-safe calls, no allocation.
[[noreturn]] void childMain(pid_t parent, int goFd, ChildStreams streams, int reportFd, int execFd,
                            const char* path, char* const* argv, char* const* envp,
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

  if (dup2(streams.input, 0) < 0 || dup2(streams.output, 1) < 0 || dup2(streams.error, 2) < 0) {
    fail(kStepDescriptors);
  }
  // Nothing else of the parent's reaches the child, whatever other threads opened meanwhile. The
  // report pipe and the executable's descriptor are close-on-exec and stay until the exec.
  const int keepLow = execFd >= 0 && execFd < reportFd ? execFd : reportFd;
  const int keepHigh = execFd > reportFd ? execFd : reportFd;
  if (keepLow > 3) close_range(3, static_cast<unsigned>(keepLow) - 1, 0);
  if (keepHigh > keepLow + 1) {
    close_range(static_cast<unsigned>(keepLow) + 1, static_cast<unsigned>(keepHigh) - 1, 0);
  }
  close_range(static_cast<unsigned>(keepHigh) + 1, ~0U, 0);

  if (directory[0] != '\0' && chdir(directory) != 0) fail(kStepDirectory);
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
  if ((!spec.workingDirectory.empty() && spec.workingDirectory.front() != '/') ||
      hasNul(spec.workingDirectory)) {
    return ErrorCode::INVALID_INPUT;
  }
  for (const auto& arg : spec.arguments) {
    if (hasNul(arg)) return ErrorCode::INVALID_INPUT;
  }
  for (const auto& entry : spec.environment) {
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string::npos || hasNul(entry)) return ErrorCode::INVALID_INPUT;
  }
  return okStatus();
}

struct Started {
  pid_t pid;
  UniqueFd pidFd;
};

// Forks and execs on the spawner thread; returns once the child has exec'd or failed to.
Result<Started> spawn(const LaunchSpec& spec, ChildStreams streams, int execFd) {
  std::vector<char*> argv = execVector(&spec.executable, spec.arguments);
  std::vector<char*> envp = execVector(nullptr, spec.environment);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  UniqueFd reportRead(pipeFds[0]);
  KN_ASSIGN_OR_RETURN(UniqueFd reportWrite, aboveStandard(UniqueFd(pipeFds[1])));

  // A socket pair rather than a pipe, so the go byte can be sent without SIGPIPE to a child that
  // has already gone.
  int goFds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goFds) != 0) {
    return systemError("socketpair", errno);
  }
  UniqueFd goRead(goFds[0]);
  UniqueFd goWrite(goFds[1]);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return systemError("fork", errno);
  if (pid == 0) {
    childMain(parent, goRead.get(), streams, reportWrite.get(), execFd, spec.executable.c_str(),
              argv.data(), envp.data(), spec.workingDirectory.c_str());
  }
  // Also from this side, so the group exists before anyone tries to kill it.
  setpgid(pid, pid);
  reportWrite.reset();
  goRead.reset();

  // The child waits for the go byte, so it is still there to be opened.
  UniqueFd pidFd(pidfdOpen(pid));
  const int openErr = errno;
  if (pidFd) {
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

  if (got != 0 || !pidFd) {
    // It never ran the program: it dies at once, so this wait is short.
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

// A sealed in-memory file holding `input`, read from its start.
Result<UniqueFd> inputFile(const std::string& input) {
  UniqueFd file(memfd_create("child-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return systemError("memfd_create", errno);
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(file.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("write input file", n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (lseek(file.get(), 0, SEEK_SET) != 0 ||
      fcntl(file.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) !=
          0) {
    return systemError("seal input file", errno);
  }
  return aboveStandard(std::move(file));
}

// Wipes the input it holds on every way out of `start`.
class InputHolder {
 public:
  explicit InputHolder(std::string& source) : data_(std::make_unique<std::string>()) {
    data_->swap(source);
    wipe(source);  // a short input lived inside the caller's string itself
  }
  ~InputHolder() {
    if (data_) wipe(*data_);
  }
  InputHolder(const InputHolder&) = delete;
  InputHolder& operator=(const InputHolder&) = delete;
  const std::string& get() const { return *data_; }
  std::unique_ptr<std::string> release() { return std::move(data_); }

 private:
  std::unique_ptr<std::string> data_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(LaunchSpec&& spec) {
  InputHolder input(spec.input);
  KN_TRY(checkSpec(spec));

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return systemError("open /dev/null", errno);
  KN_ASSIGN_OR_RETURN(devNull, aboveStandard(std::move(devNull)));

  // Standard input: a socket rather than a pipe, so that writing to a child that has gone fails
  // with EPIPE without raising SIGPIPE in this process (MSG_NOSIGNAL); or the sealed file.
  UniqueFd ours;
  UniqueFd theirs;
  if (spec.inputKind == ChildInput::kFile) {
    KN_ASSIGN_OR_RETURN(theirs, inputFile(input.get()));
  } else {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return systemError("socketpair", errno);
    }
    ours.reset(pair[0]);
    KN_ASSIGN_OR_RETURN(theirs, aboveStandard(UniqueFd(pair[1])));
    shutdown(theirs.get(), SHUT_WR);  // the child only reads its standard input
    if (fcntl(ours.get(), F_SETFL, O_NONBLOCK) != 0) return systemError("set non-blocking", errno);
  }

  UniqueFd outputRead;
  UniqueFd outputWrite;
  if (spec.outputLimit > 0) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return systemError("pipe", errno);
    outputRead.reset(out[0]);
    KN_ASSIGN_OR_RETURN(outputWrite, aboveStandard(UniqueFd(out[1])));
    if (fcntl(outputRead.get(), F_SETFL, O_NONBLOCK) != 0) {
      return systemError("set non-blocking", errno);
    }
  }

  // Everything that can fail is set up before the child exists.
  UniqueFd stop(eventfd(0, EFD_CLOEXEC));
  if (!stop) return systemError("eventfd", errno);

  UniqueFd executable;
  if (spec.executableFd >= 0) {
    executable.reset(fcntl(spec.executableFd, F_DUPFD_CLOEXEC, 3));
    if (!executable) return systemError("duplicate the executable's descriptor", errno);
  }

  const ChildStreams streams{theirs.get(), outputWrite ? outputWrite.get() : devNull.get(),
                             devNull.get()};
  const int execFd = executable.get();
  Result<Started> started = Spawner::instance().run<Result<Started>>(
      [&spec, streams, execFd] { return spawn(spec, streams, execFd); });
  if (!started.ok()) return std::move(started).error();
  theirs.reset();
  outputWrite.reset();

  std::unique_ptr<ChildProcess> child(new ChildProcess(
      started->pid, std::move(started->pidFd), std::move(stop), std::move(outputRead)));
  if (!ours || input.get().empty()) return child;  // closing our end is the end of its input
  try {
    child->writer_ = std::thread(&ChildProcess::writeInput, child.get(), ours.release(),
                                 input.release());
  } catch (const std::system_error& e) {
    return systemError("start input writer", e.code().value());  // the child dies with `child`
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidFd, UniqueFd stopFd, UniqueFd outputFd)
    : pid_(pid), pidFd_(std::move(pidFd)), stopFd_(std::move(stopFd)),
      outputFd_(std::move(outputFd)) {}

// Writes the input without ever blocking past the stop signal, then closes it and wipes the bytes.
void ChildProcess::writeInput(int inputFd, std::unique_ptr<std::string> data) {
  UniqueFd fd(inputFd);
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t n =
        ::send(fd.get(), data->data() + done, data->size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // the child closed it
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stopFd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
  }
  wipe(*data);
}

ChildProcess::~ChildProcess() {
  kill();
  if (writer_.joinable()) {
    // The writer never blocks past this signal, so the join is short.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
    writer_.join();
  }
  // A killed child normally ends within microseconds; give it a moment, never more.
  pollfd ended{pidFd_.get(), POLLIN, 0};
  const std::int64_t until = monotonicMs() + kChildKillGrace.count();
  for (std::int64_t left = kChildKillGrace.count(); left > 0; left = until - monotonicMs()) {
    const int ready = ::poll(&ended, 1, static_cast<int>(left));
    if (ready >= 0 || errno != EINTR) break;
  }
  siginfo_t info{};
  const int reaped = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_.get()),
                            &info, WEXITED | WNOHANG);
  if (reaped != 0 || info.si_pid != 0) return;  // reaped now (or by the kernel)
  // Still running although killed: most likely it is no longer ours to kill (it became another
  // user). Whoever dropped the handle must not wait for it.
  std::fprintf(stderr,
               "child process %d did not end when killed; it is reaped in the background\n",
               static_cast<int>(pid_));
  Reaper::instance().adopt(pid_, std::move(pidFd_));
}

std::optional<ExitStatus> ChildProcess::peekLocked() {
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie until the destructor reaps it, so its pid, and with it the
  // process group id, cannot be reused while this object may still signal them.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_.get()), &info,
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
    const int ctxFd = ctx.fd();
    pollfd fds[2] = {{pidFd_.get(), POLLIN, 0}, {ctxFd, POLLIN, 0}};
    // Without a descriptor for the context, look at it every 50 ms.
    KN_TRY(pollOnce(fds, ctxFd >= 0 ? 2 : 1, ctxFd >= 0 ? -1 : 50));
  }
}

void ChildProcess::kill() {
  ::kill(-pid_, SIGKILL);
  pidfdSendSignal(pidFd_.get(), SIGKILL);
}

// `runChild`'s way to the parts of a handle that only a run to the end may use.
struct RunAccess {
  static int output(ChildProcess& child) { return child.outputFd_.get(); }
  static int pidFd(ChildProcess& child) { return child.pidFd_.get(); }
};

Result<FinishedChild> runChild(const Context& ctx, LaunchSpec&& spec) {
  KN_TRY(ctx.check());
  const std::size_t limit = spec.outputLimit;
  KN_ASSIGN_OR_RETURN(std::unique_ptr<ChildProcess> child, ChildProcess::start(std::move(spec)));
  const int outputFd = RunAccess::output(*child);
  std::string output;
  bool outputOpen = outputFd >= 0;
  std::optional<std::int64_t> drainUntil;
  std::array<char, 65536> chunk;

  // Until the child has exited and its output has ended, or the drain time after its exit has
  // passed. Every way out kills the group (the handle goes with it).
  while (!drainUntil || outputOpen) {
    KN_TRY(ctx.check());
    const int ctxFd = ctx.fd();
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const nfds_t ctxSlot = ctxFd >= 0 ? n : fds.size();
    if (ctxFd >= 0) fds[n++] = {ctxFd, POLLIN, 0};
    const nfds_t outputSlot = outputOpen ? n : fds.size();
    if (outputOpen) fds[n++] = {outputFd, POLLIN, 0};
    const nfds_t childSlot = drainUntil ? fds.size() : n;
    if (!drainUntil) fds[n++] = {RunAccess::pidFd(*child), POLLIN, 0};

    int timeoutMs = ctxFd >= 0 ? -1 : 50;
    if (drainUntil) {
      const std::int64_t left = *drainUntil - monotonicMs();
      if (left <= 0) break;
      timeoutMs = timeoutMs < 0 ? static_cast<int>(left) : std::min(timeoutMs, static_cast<int>(left));
    }
    KN_TRY(pollOnce(fds.data(), n, timeoutMs));
    if (ctxSlot < n && fds[ctxSlot].revents != 0) return ErrorCode::CANCELLED;

    if (outputSlot < n && fds[outputSlot].revents != 0) {
      // One byte more than the room left, so that output beyond the limit is caught by the read
      // that would overflow.
      const std::size_t room = limit - output.size();
      const std::size_t want = std::min(room + 1, chunk.size());
      const ssize_t got = ::read(outputFd, chunk.data(), want);
      if (got > 0) {
        if (static_cast<std::size_t>(got) > room) return ErrorCode::INVALID_INPUT;
        output.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        outputOpen = false;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return systemError("read output", errno);
      }
    }
    if (childSlot < n && fds[childSlot].revents != 0) {
      drainUntil = monotonicMs() + kChildDrainLimit.count();
    }
  }
  std::optional<ExitStatus> status = child->exited();
  // Whatever the child left running in its group goes now.
  child->kill();
  if (!status) return systemError("wait", ECHILD);
  return FinishedChild{*status, std::move(output)};
}

std::size_t ChildrenAwaitingReap() { return Reaper::instance().pending(); }

Status WaitForReaper(const Context& ctx) { return Reaper::instance().waitIdle(ctx); }

}  // namespace kestrove
