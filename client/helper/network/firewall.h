// The guard's firewall: nftables documents applied in the helper's own process through
// libnftables, each one transaction (all of it or nothing), never a command text and never a
// child program. Any failure is "NETWORK_RECOVERY_REQUIRED".
#pragma once

#include <string_view>

#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::helper {

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Applies an nftables JSON document as one transaction.
  virtual Status apply(const Context& ctx, std::string_view document) = 0;
};

// libnftables with JSON input. The library talks to the kernel over a netlink socket of its own
// and gives no way to bound the exchange, which the kernel answers at once; the context is
// looked at before the call.
class NftablesFirewall final : public Firewall {
 public:
  Status apply(const Context& ctx, std::string_view document) override;
};

}  // namespace kestrove::helper
