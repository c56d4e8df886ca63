// The guard's firewall: nftables documents applied in the helper's own process through
// libnftables, each one transaction (all of it or nothing), never a command text and never a
// child program. Any failure is "NETWORK_RECOVERY_REQUIRED".
#pragma once

#include <string_view>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"

struct nft_ctx;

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
//
// The library context, and with it its socket, is kept from one document to the next: closing a
// netfilter socket makes the kernel finish freeing what earlier transactions removed, which waits
// for a grace period of the whole machine (tens of milliseconds, far more than the transaction).
// A call that finds the kept context in use by another makes one of its own.
class NftablesFirewall final : public Firewall {
 public:
  NftablesFirewall() = default;
  NftablesFirewall(const NftablesFirewall&) = delete;
  NftablesFirewall& operator=(const NftablesFirewall&) = delete;
  ~NftablesFirewall() override;

  Status apply(const Context& ctx, std::string_view document) override;

 private:
  Mutex mu_;
  nft_ctx* idle_ KN_GUARDED_BY(mu_) = nullptr;  // the kept context while no call uses it
};

}  // namespace kestrove::helper
