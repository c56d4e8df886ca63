// Child processes of the helper. The programs whose answer the helper reads (network tools) run
// through `run`, on the child launcher of client/base: fixed absolute program, argument vector,
// standard input given as bytes, a replaced environment, its own process group, a time limit, and
// a cap on what it may write back. Nothing here goes through a shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/child_exec.h"
#include "client/base/child_process.h"
#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::helper {

inline constexpr std::size_t kChildOutputLimit = 1'048'576;
inline constexpr Duration kChildTimeLimit = std::chrono::seconds(3);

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

}  // namespace kestrove::helper
