// The helper program: the build record check, the verb, the elevation test, and the composition
// of the real parts each verb runs with.
#pragma once

#include <string>
#include <vector>

namespace kestrove::helper {

// Runs the helper with `arguments` (argv[1] on) and gives its exit status.
int helperMain(const std::vector<std::string>& arguments);

}  // namespace kestrove::helper
