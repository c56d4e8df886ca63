/*
 * Builds the argument lists for `ip` and `nft` and starts both through `run`; `ip` does not call
 * the name check, so callers must.
 */
#include "client/helper/network/tools.h"

#include "client/helper/os/common.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {

Result<std::string> SystemNetworkTools::ip(const Context& ctx,
                                           const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  // Global options precede the object: {"link", "show"} becomes `-j link show`.
  argv.emplace_back("-j");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(ctx, std::string(kIpProgram), "", argv, environment_, clock_);
}

Status SystemNetworkTools::nft(const Context& ctx, std::string_view document) {
  // The program's output is dropped; only failure reaches the caller.
  KN_TRY(run(ctx, std::string(kNftProgram), document, {"-j", "-f", "-"}, environment_, clock_,
             kChildTimeLimit, ChildInput::kFile));
  return okStatus();
}

bool validDeviceName(std::string_view name) {
  // Linux's IFNAMSIZ of 16 counts the terminating NUL, leaving 15 bytes.
  if (name.empty() || name.size() > 15 || name[0] == '-') return false;
  for (char c : name) {
    // "eth0.100" passes; "a/b" fails at the slash.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kestrove::helper
