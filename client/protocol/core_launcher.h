// Starting the proxy core (and the helper's probe verb, which stands in front of it) as a child
// process. Both programs start it the same way:
// - fixed arguments: "run", then "-test" when only testing, then "-format", "json", "-config",
//   "stdin:", so the configuration never touches the disk;
// - the configuration written on standard input, which is then closed;
// - a replaced environment (nothing of the caller's leaks in) that always holds
//   "XRAY_LOCATION_ASSET" set to the core's directory, which is also its working directory;
// - standard output and error discarded;
// - its own process group, so killing it also ends anything it started, and a parent-death
//   signal, so it never outlives the program that started it;
// - stopped only by killing: the core has no orderly shutdown its callers rely on.
#pragma once

#include <sys/types.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"

namespace kestrove::protocol {

enum class CoreMode : std::uint8_t { Test, Run };

inline constexpr std::array<std::string_view, 6> kCoreTestArguments = {"run",  "-test",   "-format",
                                                                       "json", "-config", "stdin:"};
inline constexpr std::array<std::string_view, 5> kCoreRunArguments = {"run", "-format", "json",
                                                                      "-config", "stdin:"};

// The core's arguments for `mode` (without the program name).
std::vector<std::string> CoreArguments(CoreMode mode);

// The name of the environment entry that tells the core where its data files are.
inline constexpr std::string_view kCoreAssetVariable = "XRAY_LOCATION_ASSET";

// One child to start. Nothing is searched for or spliced: the executable is run by its absolute
// path with exactly these arguments and exactly this environment.
struct LaunchSpec {
  std::string executable;                // absolute path
  std::vector<std::string> arguments;    // after the program name
  std::vector<std::string> environment;  // the complete environment, "NAME=value" each
  std::string workingDirectory;          // absolute path
  std::string input;                     // written to standard input, which is then closed
  // When set, a descriptor (open for reading) of the file to run: the child executes exactly that
  // file (fexecve), never opening `executable` again, so what was verified through the descriptor
  // is what runs. `executable` is then only the program's name. It must be a binary, not a
  // script: the descriptor is closed as the program starts. The caller keeps it.
  int executableFd = -1;
};

// The start of the core at `coreExecutable` in `mode`: its directory as working directory and
// as "XRAY_LOCATION_ASSET" (an entry of that name in `environment` is replaced).
LaunchSpec CoreLaunch(const std::string& coreExecutable, CoreMode mode,
                      std::vector<std::string> environment, std::string input);

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when it exited, else 0; -1 when its status was lost
  int signal = 0;  // the signal that ended it, else 0

  bool success() const { return signal == 0 && code == 0; }
};

// A started child. It is killed (with its whole process group) and reaped when this object goes,
// so a child never outlives its handle. `wait`, `exited` and `kill` may be called from several
// threads at once (a watcher may wait while another thread kills); destruction must not race
// them.
class ChildProcess {
 public:
  // Starts the child. Fails with "INVALID_INPUT" for a spec that cannot be passed on as it is
  // (relative paths, a NUL byte, an environment entry without a name) and with
  // "COMPONENTS_UNAVAILABLE" (wrapping the system's reason) when the child cannot be started,
  // including a working directory that cannot be entered or an executable that cannot be run.
  [[nodiscard]] static Result<std::unique_ptr<ChildProcess>> start(const LaunchSpec& spec);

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
  ChildProcess(pid_t pid, int pidFd, int stopFd);
  void writeInput(int inputFd, std::string data);
  std::optional<ExitStatus> peekLocked() KN_REQUIRES(mu_);

  const pid_t pid_;
  const int pidFd_;
  const int stopFd_;  // eventfd that ends the input writer
  Mutex mu_;
  std::optional<ExitStatus> status_ KN_GUARDED_BY(mu_);
  std::thread writer_;
};

}  // namespace kestrove::protocol
