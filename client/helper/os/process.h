// Child processes of the helper. Every program the helper starts (network tools, the proxy core's
// configuration test) runs through `run`: fixed absolute program, argument vector, standard input
// given as bytes, a replaced environment, its own process group, a time limit, and a cap on what it
// may write back. Nothing here goes through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/child_exec.h"
#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::helper {

inline constexpr std::size_t kChildOutputLimit = 1'048'576;
inline constexpr Duration kChildTimeLimit = std::chrono::seconds(3);
// How long output is still collected once the child has exited (a grandchild may hold the pipe).
inline constexpr std::chrono::milliseconds kChildDrainLimit{200};

// A byte buffer that refuses, with "INVALID_INPUT", any write that would make its unread content
// exceed its limit, whether the bytes come in one write or are read from a descriptor.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(std::size_t limit = kChildOutputLimit) : limit_(limit) {}

  Status write(std::string_view bytes);
  // One read(2) from `fd` into the buffer. Sets `*eof` at end of stream. A descriptor that has
  // more bytes than the room left fails with "INVALID_INPUT"; EAGAIN reads nothing. Other read
  // failures are returned as operating-system failures.
  Status readFrom(int fd, bool* eof);

  std::string_view view() const { return data_; }
  std::string take() { return std::move(data_); }
  std::size_t size() const { return data_.size(); }

 private:
  std::size_t limit_;
  std::string data_;
};

// The directories that make up a child's environment.
struct ChildDirectories {
  std::string systemRoot;  // the operating system's own directory
  std::string path;        // the program search path
  std::string stateDir;    // the helper's state directory: the children's temporary directory
  std::string coreDir;     // the directory of the installed proxy core
};

// The six entries every child gets, in this order and nothing else: "SystemRoot=", "WINDIR=",
// "PATH=", "TEMP=", "TMP=", "XRAY_LOCATION_ASSET=".
std::vector<std::string> safeEnvironment(const ChildDirectories& dirs);

// The directories of this platform for a state directory and the installed core's path.
ChildDirectories childDirectories(std::string stateDir, std::string_view corePath);

// How a child gets its standard input.
enum class ChildInput {
  // A socket the helper writes into while the child runs (a child that stops reading cannot
  // raise SIGPIPE in the helper).
  kStream,
  // A sealed in-memory file holding all of the input, for programs that open "/dev/stdin" by
  // name (nft), which a socket cannot be opened as.
  kFile,
};

// Runs `program` (an absolute path) with `arguments` (argv[1..]) and `environment` as its whole
// environment, writes `input` to its standard input and returns what it wrote to standard output.
// Standard error is discarded. The child gets its own process group, which is killed when the run
// ends however it ends. The run is limited to `timeLimit` on `clock` below `ctx`.
//
// Every failure (cannot start, exit status other than 0 or death by a signal, time limit or `ctx`
// ended, more than kChildOutputLimit bytes of output) is "NETWORK_RECOVERY_REQUIRED".
Result<std::string> run(const Context& ctx, const std::string& program, std::string_view input,
                        const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, Clock& clock,
                        Duration timeLimit = kChildTimeLimit,
                        ChildInput inputKind = ChildInput::kStream);

}  // namespace kestrove::helper

namespace kestrove::helper {

using kestrove::execVector;  // client/base/child_exec.h

// Starts `program` (an absolute path) with `arguments` and `environment` so that it outlives the
// helper: a new session and process group, no parent-death signal, standard input, output and
// error on /dev/null, every other descriptor closed. The helper keeps no handle on it. Fails (an
// operating-system failure) when the program could not be started; its later exit is not seen.
Status startDetached(const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment);

}  // namespace kestrove::helper
