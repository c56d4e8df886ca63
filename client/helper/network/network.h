// What the helper does to the machine's network during a session, on Linux.
//
// The session machine calls these steps in order; each says what it needs and gives back, and
// every change to the machine goes through `NetworkTools` (ip, nft) or the tunnel DNS seam:
//
// - the guard: one nftables table per guard, "<tag>.<journal id>" in the inet family, whose
//   output chain drops what leaves by the physical interface towards `blockedAddresses`;
// - the take-over: once the core has made the tunnel device, the device gets the tag in its
//   alias, a routing table of our own (kTunnelTable) holds "0.0.0.0/0" and "::/0" through it, and
//   two policy rules per family send traffic there: first the main table for every route more
//   specific than a default route (so the local networks and the core's link stay where they
//   are), then the tunnel table. Sockets bound to the physical device (the core's outbounds, the
//   helper's physical transport) find no route in the tunnel table, since its routes leave by
//   another device, and fall through to the main table: they never loop into the tunnel. The
//   main table itself is never changed. DNS points at the tunnel's resolver;
// - recovery removes exactly those rules, the tunnel table and the DNS change, then the guard.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/network/tools.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

// The routing table that holds the tunnel's default routes, and the priorities of the two policy
// rules (below the kernel's "main" rule at 32766, above nothing of the system's own).
inline constexpr std::string_view kTunnelTable = "7813";
inline constexpr std::string_view kMainRulePriority = "31000";
inline constexpr std::string_view kTunnelRulePriority = "31001";

// The product id with every "-" removed: names guards and marks the tunnel device.
std::string firewallTag(std::string_view productId);
// "<tag>.<journal id>": the guard's nftables table.
std::string guardTableName(std::string_view tag, std::string_view journalId);
// The nftables documents that put up (or replace) and take down one guard. The blocked prefixes
// go into two interval sets; nothing of the inputs becomes command text.
Result<std::string> guardDocument(std::string_view tag, std::string_view journalId,
                                  std::string_view physicalInterface,
                                  const std::vector<std::string>& blocked);
Result<std::string> unguardDocument(std::string_view tag, std::string_view journalId);

// The network steps of a session. The session machine holds one; tests give it a fake.
class NetworkPlatform {
 public:
  virtual ~NetworkPlatform() = default;

  // The IPv4 default route of lowest metric on a device other than the tunnel: its device name,
  // index, gateway and the device's addresses.
  virtual Result<Interface> discoverInterface(const Context& ctx) = 0;
  // The tunnel's name is free and the TUN device can be opened.
  virtual Status platformPrepare(const Context& ctx, const Journal& journal) = 0;
  // Puts up (or puts up again) the journal's guard.
  virtual Status platformProtect(const Context& ctx, const Journal& journal) = 0;
  // Removes the journal's guard when its `protection` is set; one that is not there is fine.
  // Leaves `protection` to the caller.
  virtual Status platformUnprotect(const Context& ctx, const Journal& journal) = 0;
  // Once the tunnel device exists: tags it and moves the default routes and DNS to it.
  virtual Status platformTakeOver(const Context& ctx, const Journal& journal) = 0;
  // Undoes the take-over and removes the guard; clears `protection` on success.
  virtual Status platformRecover(const Context& ctx, Journal& journal) = 0;
  // SHA-256 (lower-case hex) of the default routes and resolver settings of every device but the
  // tunnel, in a form that member and list order do not change.
  virtual Result<std::string> platformNetworkFingerprint(const Context& ctx) = 0;
};

struct LinuxNetworkOptions {
  std::string productId;
  std::string tun{kTunName};
  std::string tunDevicePath = "/dev/net/tun";
};

class LinuxNetwork final : public NetworkPlatform {
 public:
  LinuxNetwork(LinuxNetworkOptions options, NetworkTools& tools, TunnelDNS& dns)
      : options_(std::move(options)), tag_(firewallTag(options_.productId)), tools_(tools),
        dns_(dns) {}

  Result<Interface> discoverInterface(const Context& ctx) override;
  Status platformPrepare(const Context& ctx, const Journal& journal) override;
  Status platformProtect(const Context& ctx, const Journal& journal) override;
  Status platformUnprotect(const Context& ctx, const Journal& journal) override;
  Status platformTakeOver(const Context& ctx, const Journal& journal) override;
  Status platformRecover(const Context& ctx, Journal& journal) override;
  Result<std::string> platformNetworkFingerprint(const Context& ctx) override;

  const std::string& tag() const { return tag_; }

 private:
  // Whether a device of the tunnel's name exists, and whether it carries our tag.
  struct TunnelDevice {
    bool exists = false;
    bool tagged = false;
  };
  Result<TunnelDevice> tunnelDevice(const Context& ctx);
  Status removeRules(const Context& ctx);

  LinuxNetworkOptions options_;
  std::string tag_;
  NetworkTools& tools_;
  TunnelDNS& dns_;
};

}  // namespace kestrove::helper
