/*
 * Lists the machine's IP addresses over a Linux rtnetlink socket and notices when addresses or
 * routes change. A snapshot takes two kernel dumps, links first and then addresses; each is
 * collected into one re-framed buffer, parsed, and joined on the interface index. The dump socket
 * and its sequence counter are shared state, used under the mutex for a whole snapshot. Change
 * notifications arrive on a second, non-blocking socket, which exists only when the object was
 * opened with a subscription. The parsers take plain bytes and need no socket.
 */
#include "client/desktop/core/connection/netlink_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// Fixed layouts of the messages read here (the kernel's ABI), copied out field by field so no
// buffer is ever read through a misaligned pointer.
constexpr std::size_t kHeaderBytes = 16;   // struct nlmsghdr
constexpr std::size_t kLinkBytes = 16;     // struct ifinfomsg
constexpr std::size_t kAddressBytes = 8;   // struct ifaddrmsg
constexpr std::size_t kAttrHeaderBytes = 4;
// A dump larger than this is refused rather than held in memory.
constexpr std::size_t kMaxDumpBytes = 16u << 20;
// Size of one receive, not of a whole dump: a datagram longer than this fails the dump instead of
// being parsed in part.
constexpr std::size_t kReceiveBufferBytes = 128u << 10;
constexpr int kDumpAttempts = 3;
// Limits each single wait for a datagram, not the dump as a whole, which may take many receives.
constexpr int kDumpTimeoutSec = 2;

// Netlink starts each message and attribute on a 4-byte boundary, while their length fields leave
// the padding out: a length of 17 advances by 20, one of 20 by 20.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::uint16_t u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `body` borrows from the walked buffer and excludes the 16-byte header, so a message must not
// outlive that buffer.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> body;
};

// Walks the messages of a buffer; false at the end, "INVALID_INPUT" on a malformed header.
class MessageWalker {
 public:
  explicit MessageWalker(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Each step checks the length field against the bytes left before building the body, so the span
  // stays inside the buffer. A length below 16 is refused because it could not cover its own
  // header, and a length of 0 would never advance the walk.
  Result<std::optional<Message>> next() {
    if (at_ >= bytes_.size()) return std::optional<Message>();
    const std::size_t left = bytes_.size() - at_;
    if (left < kHeaderBytes) return NewAppError(ErrorCode::INVALID_INPUT);
    const std::uint8_t* p = bytes_.data() + at_;
    const std::uint32_t length = u32(p);
    if (length < kHeaderBytes || length > left) return NewAppError(ErrorCode::INVALID_INPUT);
    Message m{u16(p + 4), u16(p + 6), u32(p + 8),
              bytes_.subspan(at_ + kHeaderBytes, length - kHeaderBytes)};
    // The last message may come without its padding. With 18 bytes left and a length of 18, the
    // aligned step of 20 is cut to 18, so `at_` lands on the end and never passes it.
    at_ += std::min(align4(length), left);
    return std::optional<Message>(m);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  // Never exceeds `bytes_.size()`, which keeps the subtraction in `next` from wrapping.
  std::size_t at_ = 0;
};

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
};

// The attributes after a message's fixed part; "INVALID_INPUT" when one overruns the message.
Result<std::vector<Attribute>> attributes(std::span<const std::uint8_t> bytes) {
  std::vector<Attribute> out;
  std::size_t at = 0;
  // Fewer than 4 trailing bytes cannot hold an attribute header and are ignored as padding. `at`
  // never passes the end, so the unsigned subtraction cannot wrap.
  while (bytes.size() - at >= kAttrHeaderBytes) {
    const std::uint16_t length = u16(bytes.data() + at);
    // The top two bits of the type field are flags (nested, network byte order); they are masked
    // off so that the type compares equal to the plain IFLA_ and IFA_ constants.
    const std::uint16_t type = u16(bytes.data() + at + 2) & NLA_TYPE_MASK;
    // The length counts the 4-byte header: an IPv4 address attribute says 8 and leaves a value of
    // 4 bytes.
    if (length < kAttrHeaderBytes || length > bytes.size() - at) {
      return NewAppError(ErrorCode::INVALID_INPUT);
    }
    out.push_back({type, bytes.subspan(at + kAttrHeaderBytes, length - kAttrHeaderBytes)});
    at += std::min(align4(length), bytes.size() - at);
  }
  return out;
}

// An attribute's text up to its terminating NUL (or its end).
std::string attributeText(std::span<const std::uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  return std::string(text.substr(0, text.find('\0')));
}

// Reads 4 bytes for AF_INET and 16 for AF_INET6, so the caller must have checked the width; an
// address that cannot be formatted gives an empty string.
std::string addressText(int family, const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes, text, sizeof text) == nullptr) return {};
  return text;
}

std::string netmaskText(int family, unsigned prefix) {
  std::uint8_t mask[16] = {};
  const unsigned width = family == AF_INET ? 32 : 128;
  for (unsigned bit = 0; bit < std::min(prefix, width); ++bit) {
    mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80u >> (bit % 8)));
  }
  return addressText(family, mask);
}

Status errorMessage(const Message& m) {
  // An error message carries the negative errno first; 0 is an acknowledgement.
  if (m.body.size() < 4) return NewAppError(ErrorCode::INVALID_INPUT);
  std::int32_t err;
  std::memcpy(&err, m.body.data(), sizeof err);
  if (err == 0) return okStatus();
  // Only the kernel's own errno values are named; anything else is not a message it sends.
  if (err > 0 || err < -4095) return NewAppError(ErrorCode::INVALID_INPUT);
  return Error::plain("netlink request refused: " + std::string(std::strerror(-err)));
}

// Reads `errno`, so it has to be called before anything else can overwrite the failing call's
// value.
Error osError(const char* what) {
  return Error::plain(std::string(what) + ": " + std::strerror(errno));
}

// Walks a dump up to its end and hands the body of every message of `type` to `take`. An error
// message, a body shorter than `minBody` or a failure of `take` ends the walk with that failure.
template <typename Take>
Status forEachMessage(std::span<const std::uint8_t> bytes, std::uint16_t type, std::size_t minBody,
                      Take&& take) {
  MessageWalker walker(bytes);
  for (;;) {
    KN_ASSIGN_OR_RETURN(std::optional<Message> m, walker.next());
    // Running out of bytes counts as a normal end, just like NLMSG_DONE. This matters because
    // `dumpOnce` leaves the DONE message out of what it collects.
    if (!m || m->type == NLMSG_DONE) return okStatus();
    if (m->type == NLMSG_ERROR) {
      KN_TRY(errorMessage(*m));
      continue;
    }
    if (m->type != type) continue;
    if (m->body.size() < minBody) return NewAppError(ErrorCode::INVALID_INPUT);
    KN_TRY(take(m->body));
  }
}

Result<UniqueFd> openSocket(std::uint32_t groups, bool nonBlocking) {
  int flags = SOCK_RAW | SOCK_CLOEXEC;
  if (nonBlocking) flags |= SOCK_NONBLOCK;
  UniqueFd fd(::socket(AF_NETLINK, flags, NETLINK_ROUTE));
  if (fd.get() < 0) return osError("netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // A bit mask of multicast groups; 0 subscribes to nothing. The port id stays 0, so the kernel
  // assigns one and both sockets of a process can be bound.
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return osError("netlink bind");
  }
  // Only the blocking dump socket needs a timeout: without it, a reply that never came would hang
  // the caller while it holds the mutex.
  if (!nonBlocking) {
    timeval timeout{kDumpTimeoutSec, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      return osError("netlink receive timeout");
    }
  }
  return fd;
}

}  // namespace

Result<std::vector<LinkInfo>> parseLinkMessages(std::span<const std::uint8_t> bytes) {
  std::vector<LinkInfo> links;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    LinkInfo link;
    // Offsets within ifinfomsg: the interface index is at 4, the flags at 8. `forEachMessage` has
    // already made sure that the 16 fixed bytes are there.
    link.index = u32(body.data() + 4);
    link.loopback = (u32(body.data() + 8) & IFF_LOOPBACK) != 0;
    KN_ASSIGN_OR_RETURN(std::vector<Attribute> attrs, attributes(body.subspan(kLinkBytes)));
    for (const Attribute& a : attrs) {
      if (a.type == IFLA_IFNAME) link.name = attributeText(a.value);
    }
    links.push_back(std::move(link));
    return okStatus();
  };
  KN_TRY(forEachMessage(bytes, RTM_NEWLINK, kLinkBytes, take));
  return links;
}

Result<std::vector<NetworkAddress>> parseAddressMessages(std::span<const std::uint8_t> bytes,
                                                         const std::vector<LinkInfo>& links) {
  std::vector<NetworkAddress> out;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    const int family = body[0];
    const unsigned prefix = body[1];
    const std::uint32_t index = u32(body.data() + 4);
    const std::size_t width = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    // Other address families are skipped, not treated as errors, since the dump asks for every
    // family.
    if (width == 0) return okStatus();
    if (prefix > width * 8) return NewAppError(ErrorCode::INVALID_INPUT);
    KN_ASSIGN_OR_RETURN(std::vector<Attribute> attrs, attributes(body.subspan(kAddressBytes)));
    // The local address wins over the peer's, as on a point-to-point link.
    std::optional<std::span<const std::uint8_t>> address, local;
    for (const Attribute& a : attrs) {
      if (a.type == IFA_ADDRESS) address = a.value;
      if (a.type == IFA_LOCAL) local = a.value;
    }
    std::optional<std::span<const std::uint8_t>> chosen = local ? local : address;
    if (!chosen) return okStatus();
    // The formatting, the loopback comparison and the link-local test below read `width` bytes
    // without further checks, so they depend on this one.
    if (chosen->size() != width) return NewAppError(ErrorCode::INVALID_INPUT);
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const LinkInfo& l) { return l.index == index; });
    // The links were dumped earlier, so an interface created in between may be unknown here; its
    // addresses are left out, as they would have no name.
    if (link == links.end()) return okStatus();

    const std::uint8_t* a = chosen->data();
    NetworkAddress entry;
    entry.Name = link->name;
    entry.Family = family == AF_INET ? "IPv4" : "IPv6";
    entry.Address = addressText(family, a);
    entry.Netmask = netmaskText(family, prefix);
    bool loopbackAddress = false;
    if (family == AF_INET) {
      loopbackAddress = a[0] == 127;
    } else {
      static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
      loopbackAddress = std::memcmp(a, kLoopback6, 16) == 0;
      // Matches fe80::/10, where only the top two bits of the second byte count: febf:: passes
      // (0xbf & 0xc0 is 0x80), fec0:: does not. Such an address is unique only on its link, hence
      // the interface index as its scope.
      const bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
      if (linkLocal) entry.ScopeID = index;
    }
    entry.Internal = link->loopback || loopbackAddress;
    out.push_back(std::move(entry));
    return okStatus();
  };
  KN_TRY(forEachMessage(bytes, RTM_NEWADDR, kAddressBytes, take));
  return out;
}

Result<std::unique_ptr<NetlinkRoute>> NetlinkRoute::Open(bool subscribe) {
  KN_ASSIGN_OR_RETURN(UniqueFd dump, openSocket(0, /*nonBlocking=*/false));
  UniqueFd events;
  if (subscribe) {
    KN_ASSIGN_OR_RETURN(events, openSocket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                               RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                                           /*nonBlocking=*/true));
  }
  return std::unique_ptr<NetlinkRoute>(new NetlinkRoute(std::move(dump), std::move(events)));
}

Result<std::vector<std::uint8_t>> NetlinkRoute::dumpOnce(std::uint16_t type, bool* interrupted) {
  *interrupted = false;
  // Every request gets a new number, so replies still queued from a dump that timed out or failed
  // can be told apart below. The caller must hold `mu_`.
  const std::uint32_t sequence = ++sequence_;
  // The request: a header and a zeroed family message (AF_UNSPEC: every family).
  std::uint8_t request[kHeaderBytes + kLinkBytes] = {};
  // The two families' fixed parts differ: 16 + 16 = 32 bytes for links, 16 + 8 = 24 for addresses.
  // The array is sized for the larger.
  const std::size_t size = kHeaderBytes + (type == RTM_GETLINK ? kLinkBytes : kAddressBytes);
  const std::uint32_t length = static_cast<std::uint32_t>(size);
  const std::uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
  std::memcpy(request, &length, 4);
  std::memcpy(request + 4, &type, 2);
  std::memcpy(request + 6, &flags, 2);
  std::memcpy(request + 8, &sequence, 4);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(dump_.get(), request, size, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(size)) {
    return osError("netlink dump request");
  }

  std::vector<std::uint8_t> collected;
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  for (;;) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    // With MSG_TRUNC the call returns the datagram's full length even when it did not fit, which
    // is what lets the check below detect truncation.
    const ssize_t n = ::recvfrom(dump_.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("netlink dump");
    }
    if (static_cast<std::size_t>(n) > buffer.size()) return Error::plain("netlink message truncated");
    if (from.nl_pid != 0) continue;  // only the kernel answers a dump
    MessageWalker walker(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    for (;;) {
      KN_ASSIGN_OR_RETURN(std::optional<Message> m, walker.next());
      if (!m) break;
      if (m->sequence != sequence) continue;  // a reply to an earlier, abandoned dump
      // Tested before the type, so that the flag also counts when it arrives on the closing DONE
      // message.
      if ((m->flags & NLM_F_DUMP_INTR) != 0) *interrupted = true;
      if (m->type == NLMSG_ERROR) {
        KN_TRY(errorMessage(*m));
        continue;
      }
      if (m->type == NLMSG_DONE) return collected;
      const std::uint32_t total = static_cast<std::uint32_t>(kHeaderBytes + m->body.size());
      // Counts the padding too, and is checked before appending, so `collected` never grows past
      // the limit.
      if (collected.size() + align4(total) > kMaxDumpBytes) {
        return Error::plain("netlink dump too large");
      }
      // Re-frame the message so the parsers see one clean buffer of this dump only.
      std::uint8_t header[kHeaderBytes] = {};
      std::memcpy(header, &total, 4);
      std::memcpy(header + 4, &m->type, 2);
      std::memcpy(header + 6, &m->flags, 2);
      std::memcpy(header + 8, &m->sequence, 4);
      collected.insert(collected.end(), header, header + kHeaderBytes);
      collected.insert(collected.end(), m->body.begin(), m->body.end());
      // Zero bytes pad the message to the boundary the walker expects next: a 21-byte body gives a
      // total of 37, so 3 bytes are added to reach 40.
      collected.resize(collected.size() + (align4(total) - total));
    }
  }
}

Result<std::vector<NetworkAddress>> NetlinkRoute::Addresses() {
  MutexLock lock(mu_);
  for (int attempt = 1;; ++attempt) {
    bool linksInterrupted = false;
    bool addressesInterrupted = false;
    KN_ASSIGN_OR_RETURN(std::vector<std::uint8_t> linkBytes,
                        dumpOnce(RTM_GETLINK, &linksInterrupted));
    KN_ASSIGN_OR_RETURN(std::vector<std::uint8_t> addressBytes,
                        dumpOnce(RTM_GETADDR, &addressesInterrupted));
    // An interrupted dump may mix old and new state. Both dumps are then repeated, not just the
    // interrupted one, so that links and addresses come from the same round; the third interrupted
    // round is an error.
    if ((linksInterrupted || addressesInterrupted) && attempt < kDumpAttempts) continue;
    if (linksInterrupted || addressesInterrupted) {
      return Error::plain("netlink dump kept changing");
    }
    KN_ASSIGN_OR_RETURN(std::vector<LinkInfo> links, parseLinkMessages(linkBytes));
    return parseAddressMessages(addressBytes, links);
  }
}

// Empties the notification queue without blocking and tells whether an address or route message
// was among what it read. Uncertain cases count as a change, since a needless refresh costs less
// than a missed one. Without a subscription the answer is false.
bool NetlinkRoute::drainNotifications() {
  if (events_.get() < 0) return false;
  bool changed = false;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(events_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // the queue overran: something changed, we cannot tell what
        changed = true;
        continue;
      }
      return changed;  // EAGAIN: drained
    }
    if (n == 0) return changed;
    MessageWalker walker(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
    for (;;) {
      Result<std::optional<Message>> m = walker.next();
      if (!m.ok()) {
        changed = true;  // unreadable: count it rather than miss a change
        // Leaves only this datagram; the outer loop goes on reading the queue.
        break;
      }
      if (!*m) break;
      switch ((*m)->type) {
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
}

// A one-off snapshot: the route is opened without a subscription and lasts only for this call.
Result<std::vector<NetworkAddress>> readNetworkAddresses() {
  KN_ASSIGN_OR_RETURN(std::unique_ptr<NetlinkRoute> route, NetlinkRoute::Open(false));
  return route->Addresses();
}

}  // namespace kestrove::desktop
