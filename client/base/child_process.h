// The one child launcher of both programs. Every child is started the same way:
// - by absolute path (or from a descriptor of the verified file) with exactly the arguments and
//   exactly the environment given: nothing is searched for, nothing of the caller's leaks in;
// - in its own process group, with a parent-death signal, so that killing it ends everything it
//   started and it never outlives the program that started it;
// - standard input written from the bytes given and then closed; those bytes often hold
//   credentials, so every copy the launcher makes, and the caller's, is overwritten with zeros
//   before it is freed;
// - standard output discarded, or captured up to a bound (`runChild`); standard error discarded.
//
// Every wait has a limit. A handle that goes kills the child's group and does not wait for a
// child that has not ended: a background reaper takes it over, reaps it whenever it ends, and the
// case is reported on standard error. A child that cannot be killed (one that became another
// user, the kill failing) therefore never holds up the thread that dropped it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove {

// How a child gets its standard input.
enum class ChildInput : std::uint8_t {
  // A socket written while the child runs (a child that stops reading cannot raise SIGPIPE in
  // the caller).
  kStream,
  // A sealed in-memory file holding all of the input, for programs that open "/dev/stdin" by
  // name, which a socket cannot be opened as.
  kFile,
};

// One child to start.
struct LaunchSpec {
  std::string executable;                // absolute path
  std::vector<std::string> arguments;    // after the program name
  std::vector<std::string> environment;  // the complete environment, "NAME=value" each
  // Absolute path; empty keeps the caller's own working directory.
  std::string workingDirectory;
  // Written to standard input, which is then closed. The launcher takes it over: `start` leaves
  // it empty, and every copy is overwritten with zeros before its memory is freed.
  std::string input;
  // When set, a descriptor (open for reading) of the file to run: the child executes exactly that
  // file (fexecve), never opening `executable` again, so what was verified through the descriptor
  // is what runs. `executable` is then only the program's name. It must be a binary, not a
  // script: the descriptor is closed as the program starts. The caller keeps it.
  int executableFd = -1;
  ChildInput inputKind = ChildInput::kStream;
  // 0: standard output is discarded. Otherwise it is captured, at most this many bytes, by
  // `runChild` (a handle of `ChildProcess::start` never reads it: give 0 there).
  std::size_t outputLimit = 0;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited, else 0; -1 when its status was lost
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
};

// How long the last of a captured output is still read once the child has exited (a grandchild
// may hold the pipe open; it dies with the group).
inline constexpr std::chrono::milliseconds kChildDrainLimit{200};
// How long a dropped handle gives a killed child to end before the reaper takes it over.
inline constexpr std::chrono::milliseconds kChildKillGrace{50};

// A started child. `wait`, `exited` and `kill` may be called from several threads at once (a
// watcher may wait while another thread kills); destruction must not race them.
class ChildProcess {
 public:
  // Starts the child. Fails with "INVALID_INPUT" for a spec that cannot be passed on as it is
  // (relative paths, a NUL byte, an environment entry without a name) and with
  // "COMPONENTS_UNAVAILABLE" (wrapping the system's reason) when the child cannot be started,
  // including a working directory that cannot be entered or an executable that cannot be run.
  // The spec's input is taken over (and wiped) whatever the outcome.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(LaunchSpec&& spec);

  // Kills the child's group. A child that has not ended within kChildKillGrace is handed to the
  // background reaper and reported; this never waits longer.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child has exited (its status) or `ctx` has ended ("CANCELLED").
  [[nodiscard]] Result<ExitStatus> wait(const Context& ctx);
  // The exit status if the child has exited, without blocking.
  std::optional<ExitStatus> exited();
  // Sends SIGKILL to the child's process group and to the child itself. Does not wait.
  void kill();

 private:
  struct Output;
  friend struct RunAccess;
  ChildProcess(pid_t pid, UniqueFd pidFd, UniqueFd stopFd, UniqueFd outputFd);
  void writeInput(int inputFd, std::unique_ptr<std::string> data);
  std::optional<ExitStatus> peekLocked() KN_REQUIRES(mu_);

  const pid_t pid_;
  UniqueFd pidFd_;
  UniqueFd stopFd_;    // eventfd that ends the input writer
  UniqueFd outputFd_;  // read end of a captured standard output
  Mutex mu_;
  std::optional<ExitStatus> status_ KN_GUARDED_BY(mu_);
  std::thread writer_;
};

// What a child that ran to its end left.
struct FinishedChild {
  ExitStatus status;
  std::string output;  // captured standard output ("" when discarded)
};

// Runs `spec` to its end within `ctx`: starts it, reads its output (when captured), waits for
// its exit, and kills its group however the run ends. Fails as `start` does, with "CANCELLED"
// when `ctx` ended first, and with "INVALID_INPUT" when the child wrote more than
// `outputLimit` bytes. A child that exits with a failure is not a failed run: see `status`.
[[nodiscard]] Result<FinishedChild> runChild(const Context& ctx, LaunchSpec&& spec);

// Children whose handle went before they ended and that the background reaper still waits for.
std::size_t ChildrenAwaitingReap();
// Blocks until the background reaper waits for no child or `ctx` ends ("CANCELLED").
Status WaitForReaper(const Context& ctx);

}  // namespace kestrove
