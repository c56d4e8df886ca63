// The stand-in proxy core's program: the command line, standard-input and exit-status contract
// of the real core, with a probe listener that connects each request directly.
#pragma once

#include <string>
#include <vector>

namespace kestrove::standin {

// Exit statuses.
inline constexpr int kExitAccepted = 0;
inline constexpr int kExitFailure = 1;   // a listener or device could not be set up
inline constexpr int kExitUsage = 2;     // arguments other than the two fixed command lines
inline constexpr int kExitRefused = 23;  // the configuration was refused

// Runs the stand-in with `args` (after the program name), reading the configuration from
// `inputFd`. Returns the exit status; in run mode it returns only when its parent has gone or
// a listener failed, and is otherwise ended by being killed.
int RunStandin(const std::vector<std::string>& args, int inputFd);

}  // namespace kestrove::standin
