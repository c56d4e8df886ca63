// What the helper does to the machine's network during a session, on Linux.
//
// The session machine calls these steps in order; each says what it needs and gives back. Every
// change to the machine is made in the helper's own process: links, addresses, routes and rules
// over rtnetlink (`RouteChannel`, one request and its answer at a time), the guard through
// libnftables (`Firewall`) and DNS through one of the two tunnel DNS forms. No child program runs
// and nothing of the inputs becomes command text.
//
// - the guard: one nftables table per guard, "<tag>.<journal id>" in the inet family, whose
//   output chain drops what leaves by the physical interface towards `blockedAddresses` and
//   towards the tunnel's own addresses (its resolver among them: while the guard holds, a
//   resolv.conf that still names it must not send queries out by the physical interface);
// - the take-over: once the core has made the tunnel device, the device gets the tag in its
//   alias, a routing table of our own (kTunnelTable) holds "0.0.0.0/0" and "::/0" through it, and
//   two policy rules per family send traffic there: first the main table for every route more
//   specific than a default route (so the local networks and the core's link stay where they
//   are), then the tunnel table. Sockets bound to the physical device (the core's outbounds, the
//   helper's physical transport) find no route in the tunnel table, since its routes leave by
//   another device, and fall through to the main table: they never loop into the tunnel. The
//   main table itself is never changed. DNS points at the tunnel's resolver, in the form the
//   journal records;
// - IPv6 goes into the tunnel when the tunnel device carries it, and is blocked otherwise (an
//   unreachable default in the tunnel table; sockets bound to the physical device keep the main
//   table by a rule of their own), since the physical devices may route IPv6 although the tunnel
//   does not. Only a kernel without IPv6 has nothing to take over, and the undo treats a family
//   the kernel does not know as holding nothing of ours;
// - recovery removes exactly those rules, the tunnel table and the DNS change, then the guard.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/context.h"
#include "client/base/netlink.h"
#include "client/base/result.h"
#include "client/helper/network/firewall.h"
#include "client/helper/network/tunnel_dns.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

// The routing table that holds the tunnel's default routes, and the priorities of the policy
// rules (below the kernel's "main" rule at 32766, above nothing of the system's own): the
// physical device's own sockets to the main table (only while IPv6 is blocked), the main table
// for everything more specific than a default route, then the tunnel table.
inline constexpr std::uint32_t kTunnelTable = 7813;
inline constexpr std::uint32_t kBoundRulePriority = 30999;
inline constexpr std::uint32_t kMainRulePriority = 31000;
inline constexpr std::uint32_t kTunnelRulePriority = 31001;

// The tunnel's own network and resolver (the session document gives the device these), which
// lie in local ranges that `blockedAddresses` leaves open.
inline constexpr std::string_view kTunnelNetworks[] = {"172.19.0.0/30", "fdfe:dcba:9876::/126"};

// Whether a name may stand for a device: 1 to 15 bytes of letters, digits, ".", "_" and "-", not
// starting with "-". Device names come from the kernel's own answers, but are checked before they
// go into a guard or a session document all the same.
bool validDeviceName(std::string_view name);

// The product id with every "-" removed: names guards and marks the tunnel device.
std::string firewallTag(std::string_view productId);
// "<tag>.<journal id>": the guard's nftables table.
std::string guardTableName(std::string_view tag, std::string_view journalId);
// The prefixes a journal's guard blocks: `blockedAddresses`, then the tunnel's own networks
// (less any bypass entry inside them).
std::vector<std::string> guardPrefixes(const Journal& journal);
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
  // The DNS form a session started now would use (kDNSFormResolved or kDNSFormResolvConf); the
  // journal records it before the DNS moves, so that the undo undoes that form.
  virtual std::string dnsForm() = 0;
  // Once the tunnel device exists: tags it and moves the default routes and DNS (in the
  // journal's `dnsForm`) to it.
  virtual Status platformTakeOver(const Context& ctx, const Journal& journal) = 0;
  // Undoes the take-over (DNS in the journal's form; both forms for a journal that names none)
  // and removes the guard; clears `protection` on success.
  virtual Status platformRecover(const Context& ctx, Journal& journal) = 0;
  // SHA-256 (lower-case hex) of the default routes of every device but the tunnel and of the
  // resolver settings outside the tunnel as the session's DNS form (`dnsForm`, the journal's)
  // sees them, in a form that member and list order do not change.
  virtual Result<std::string> platformNetworkFingerprint(const Context& ctx,
                                                         std::string_view dnsForm) = 0;
  // Removes the temporary files that a helper which died in the middle of an atomic write of the
  // network layer left behind (only those of its own files). Called at start-up, under the
  // machine lock, before any session runs.
  virtual Status removeLeftovers() { return okStatus(); }
};

// What a helper that died during a session may have left of its atomic writes, removed at
// start-up before the journal is read: the journal's temporaries in `stateDir` and the network
// layer's own (`removeLeftovers`). Only the helper's own files are touched; call it under the
// machine lock, which every writer of these files holds.
Status removeSessionLeftovers(NetworkPlatform& network, const std::string& stateDir);

// One rtnetlink request and its whole answer (netlink::Socket's contract: 3 s, a bounded answer).
class RouteChannel {
 public:
  virtual ~RouteChannel() = default;
  virtual Result<netlink::Answer> exchange(const Context& ctx, const netlink::Request& request) = 0;
};

// The kernel, over a socket of the helper's own opened for each exchange: the session's steps
// and the watchdog's fingerprint never share one, and a socket costs a few system calls.
class KernelRouteChannel final : public RouteChannel {
 public:
  Result<netlink::Answer> exchange(const Context& ctx, const netlink::Request& request) override;
};

// The two DNS forms and how to tell which one the machine uses now.
struct DNSForms {
  TunnelDNS& resolved;
  TunnelDNS& resolvConf;
  std::function<bool()> resolvedRuns;
};

struct LinuxNetworkOptions {
  std::string productId;
  std::string tun{kTunName};
  std::string tunDevicePath = "/dev/net/tun";
};

class LinuxNetwork final : public NetworkPlatform {
 public:
  LinuxNetwork(LinuxNetworkOptions options, RouteChannel& routes, Firewall& firewall, DNSForms dns)
      : options_(std::move(options)), tag_(firewallTag(options_.productId)), routes_(routes),
        firewall_(firewall), dns_(std::move(dns)) {}

  Result<Interface> discoverInterface(const Context& ctx) override;
  Status platformPrepare(const Context& ctx, const Journal& journal) override;
  Status platformProtect(const Context& ctx, const Journal& journal) override;
  Status platformUnprotect(const Context& ctx, const Journal& journal) override;
  std::string dnsForm() override;
  Status platformTakeOver(const Context& ctx, const Journal& journal) override;
  Status platformRecover(const Context& ctx, Journal& journal) override;
  Result<std::string> platformNetworkFingerprint(const Context& ctx,
                                                 std::string_view dnsForm) override;
  Status removeLeftovers() override;

  const std::string& tag() const { return tag_; }

 private:
  // Whether a device of the tunnel's name exists, whether it carries our tag, and whether it
  // carries IPv6.
  struct TunnelDevice {
    bool exists = false;
    bool tagged = false;
    bool ipv6 = false;
    std::uint32_t index = 0;
  };
  Result<TunnelDevice> tunnelDevice(const Context& ctx);
  // Changes one thing; the kernel's refusal is "NETWORK_RECOVERY_REQUIRED" unless it is one of
  // `fine` (an errno that means the change was not needed).
  Status change(const Context& ctx, const netlink::Request& request,
                std::initializer_list<int> fine = {});
  // The same judgement of an answer already had.
  static Status changed(Result<netlink::Answer> answer, std::initializer_list<int> fine = {});
  // A dump; a family the kernel does not know is an empty dump.
  Result<std::vector<std::uint8_t>> dump(const Context& ctx, const netlink::Request& request);
  Status removeRules(const Context& ctx);
  TunnelDNS& form(std::string_view name);

  LinuxNetworkOptions options_;
  std::string tag_;
  RouteChannel& routes_;
  Firewall& firewall_;
  DNSForms dns_;
};

}  // namespace kestrove::helper
