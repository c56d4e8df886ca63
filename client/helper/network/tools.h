// The two network programs the helper runs, behind one seam. Every change to the machine's routes,
// links, addresses and firewall goes through `ip` (iproute2, JSON output) and `nft` (nftables,
// a JSON document on standard input), each started by `run`: fixed absolute program, an argument
// vector the layer builds from its own constants (never a command text, never a shell), the six
// entries of the child environment, 3 s, at most 1 MiB of output. Any failure of either program
// is "NETWORK_RECOVERY_REQUIRED".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::helper {

inline constexpr std::string_view kIpProgram = "/usr/bin/ip";
inline constexpr std::string_view kNftProgram = "/usr/sbin/nft";

class NetworkTools {
 public:
  virtual ~NetworkTools() = default;
  // `ip -j <arguments>`; its standard output (JSON for "show" and "get", empty for changes).
  virtual Result<std::string> ip(const Context& ctx, const std::vector<std::string>& arguments) = 0;
  // `nft -j -f -` with `document` (an nftables JSON document) on standard input, applied as one
  // transaction: all of it or nothing.
  virtual Status nft(const Context& ctx, std::string_view document) = 0;
};

// The real programs through `run`.
class SystemNetworkTools final : public NetworkTools {
 public:
  SystemNetworkTools(Clock& clock, std::vector<std::string> environment)
      : clock_(clock), environment_(std::move(environment)) {}

  Result<std::string> ip(const Context& ctx, const std::vector<std::string>& arguments) override;
  Status nft(const Context& ctx, std::string_view document) override;

 private:
  Clock& clock_;
  std::vector<std::string> environment_;
};

// Whether a name may be handed to `ip` as one argument: 1 to 15 bytes of letters, digits, ".",
// "_" and "-", not starting with "-" (so it can never read as an option). Device names come from
// the kernel's own answers, but are checked before use all the same.
bool validDeviceName(std::string_view name);

}  // namespace kestrove::helper
