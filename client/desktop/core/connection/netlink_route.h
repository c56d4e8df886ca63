// The machine's interface addresses and their change notifications, over the kernel's routing
// socket (NETLINK_ROUTE). Sockets belong to the network namespace they were opened in, so a
// `NetlinkRoute` keeps answering for that namespace whichever thread later uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove::desktop {

// One address of one interface.
struct NetworkAddress {
  std::string Name;     // the interface's name
  std::string Family;   // "IPv4" or "IPv6"
  std::string Address;  // text form
  std::string Netmask;  // dotted for IPv4, IPv6 text for IPv6
  std::uint32_t ScopeID = 0;  // the interface index of an IPv6 link-local unicast address, else 0
  bool Internal = false;      // a loopback interface or a loopback address

  friend bool operator==(const NetworkAddress&, const NetworkAddress&) = default;
};

// What a link dump says about one interface.
struct LinkInfo {
  std::uint32_t index = 0;
  std::string name;
  bool loopback = false;
};

// The links of a buffer of RTM_NEWLINK messages, and the addresses of a buffer of RTM_NEWADDR
// messages named after those links (an address of an unknown link is left out: it belongs to a
// link that came or went between the two dumps, and the next sample sees it). Malformed or
// truncated messages end the walk with "INVALID_INPUT"; other message types are skipped.
Result<std::vector<LinkInfo>> parseLinkMessages(std::span<const std::uint8_t> bytes);
Result<std::vector<NetworkAddress>> parseAddressMessages(std::span<const std::uint8_t> bytes,
                                                         const std::vector<LinkInfo>& links);

class NetlinkRoute {
 public:
  // Opens the sockets in the calling thread's network namespace. With `subscribe`, a second
  // socket receives address and route notifications (IPv4 and IPv6).
  static Result<std::unique_ptr<NetlinkRoute>> Open(bool subscribe);

  // Every address of every interface, interface by interface. A failed or inconsistent dump is an
  // error (a dump interrupted by a concurrent change is tried again a few times first).
  Result<std::vector<NetworkAddress>> Addresses() KN_EXCLUDES(mu_);

  // The notification socket for poll(), or -1 without a subscription.
  int notificationFd() const { return events_.get(); }
  // Reads every queued notification without blocking: true when an address or route changed, or
  // when notifications were lost (the queue overran), since the last call.
  bool drainNotifications();

 private:
  NetlinkRoute(UniqueFd dump, UniqueFd events) : dump_(std::move(dump)), events_(std::move(events)) {}
  Result<std::vector<std::uint8_t>> dumpOnce(std::uint16_t type, bool* interrupted)
      KN_REQUIRES(mu_);

  Mutex mu_;  // one dump at a time on the dump socket
  UniqueFd dump_;
  UniqueFd events_;
  std::uint32_t sequence_ KN_GUARDED_BY(mu_) = 0;
};

// The addresses of the calling thread's network namespace, over a socket opened for the call.
Result<std::vector<NetworkAddress>> readNetworkAddresses();

}  // namespace kestrove::desktop
