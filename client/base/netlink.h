// The kernel's routing socket (NETLINK_ROUTE), spoken in-process by both programs: the framing
// of its messages, one request with its whole answer under a time limit, and on top of that the
// links and addresses of a namespace with their change notifications (the desktop client's
// network monitor) and the routes and rules the helper changes (client/helper/network).
// Sockets belong to the network namespace they were opened in, so a socket keeps answering for
// that namespace whichever thread later uses it.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/unique_fd.h"

namespace kestrove {
namespace netlink {

// One message of a buffer: its header's type, flags and sequence, and the bytes after the header.
struct Message {
  std::uint16_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> body;
};

// Walks the messages of a buffer; an empty optional at the end, "INVALID_INPUT" on a malformed
// header. Fields are copied out byte by byte, so no buffer is read through a misaligned pointer.
class MessageWalker {
 public:
  explicit MessageWalker(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::optional<Message>> next();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
};

// The attributes of `bytes` (what follows a message's fixed part, or a nested attribute's value);
// "INVALID_INPUT" when one overruns them.
Result<std::vector<Attribute>> attributes(std::span<const std::uint8_t> bytes);
// An attribute's text up to its terminating NUL (or its end).
std::string attributeText(std::span<const std::uint8_t> value);
// A 32-bit attribute in host order; nothing when the value has another size.
std::optional<std::uint32_t> attributeU32(std::span<const std::uint8_t> value);
// The kernel's errno in an error message (0: an acknowledgement); "INVALID_INPUT" when the body
// is too short or holds no errno value.
Result<int> errorNumber(std::span<const std::uint8_t> body);
// An error message as a status: success for an acknowledgement, a plain error naming the errno
// for a refusal.
Status errorStatus(const Message& m);
// An address's text (inet_ntop); empty when `bytes` is not the family's width.
std::string addressText(int family, std::span<const std::uint8_t> bytes);

// Walks a dump up to its end and hands the body of every message of `type` to `take`. An error
// message, a body shorter than `minBody` ("INVALID_INPUT") or a failure of `take` ends the walk
// with that failure.
template <typename Take>
Status forEachMessage(std::span<const std::uint8_t> bytes, std::uint16_t type, std::size_t minBody,
                      Take&& take) {
  MessageWalker walker(bytes);
  for (;;) {
    KN_ASSIGN_OR_RETURN(std::optional<Message> m, walker.next());
    if (!m || m->type == NLMSG_DONE) return okStatus();
    if (m->type == NLMSG_ERROR) {
      KN_TRY(errorStatus(*m));
      continue;
    }
    if (m->type != type) continue;
    if (m->body.size() < minBody) return Error(ErrorCode::INVALID_INPUT);
    KN_TRY(take(m->body));
  }
}

// One request: a message type, the family's fixed part (struct rtmsg, fib_rule_hdr, ...) and
// attributes. Outside input only ever becomes attribute values, never the message's shape.
class Request {
 public:
  template <typename Fixed>
  Request(std::uint16_t type, std::uint16_t flags, const Fixed& fixed)
      : type_(type), flags_(flags),
        fixed_(reinterpret_cast<const std::uint8_t*>(&fixed),
               reinterpret_cast<const std::uint8_t*>(&fixed) + sizeof fixed) {}

  Request& add(std::uint16_t type, std::span<const std::uint8_t> value);
  Request& addU32(std::uint16_t type, std::uint32_t value);
  // A NUL-terminated text.
  Request& addText(std::uint16_t type, std::string_view text);

  std::uint16_t type() const { return type_; }
  std::uint16_t flags() const { return flags_; }
  bool isDump() const;
  std::span<const std::uint8_t> fixed() const { return fixed_; }
  // The whole message with its header, NLM_F_REQUEST added, and NLM_F_ACK unless it is a dump.
  std::vector<std::uint8_t> framed(std::uint32_t sequence) const;

 private:
  std::uint16_t type_;
  std::uint16_t flags_;
  std::vector<std::uint8_t> fixed_;
  std::vector<std::uint8_t> attributes_;
};

// A dump of every network device, without each device's counters, which the kernel gathers
// per device and no reader of links here needs.
Request linkDump();

// What the kernel said to one request.
struct Answer {
  // Its errno when it refused the request (a change or a dump); 0 when it carried it out.
  int error = 0;
  // A dump that a concurrent change interrupted (NLM_F_DUMP_INTR): it may be inconsistent.
  bool interrupted = false;
  // The messages of a dump, framed again one after the other; empty for a change.
  std::vector<std::uint8_t> messages;
};

// An answer refusing a request with `error` (as the kernel refuses it): for tests' channels.
Answer refusal(int error);

// A change or a dump takes at most this long, and a dump's answer at most this many bytes, as for
// every other call of the helper's network layer.
inline constexpr std::chrono::milliseconds kExchangeLimit{3000};
inline constexpr std::size_t kAnswerLimit = 1'048'576;
// How often a dump that a concurrent change interrupted is asked again before the reader gives
// up on a consistent one.
inline constexpr int kDumpAttempts = 3;

// The answer to one request, put together from the kernel's datagrams as they come: messages of
// other sequence numbers (answers to earlier, abandoned requests) are skipped, an NLM_F_DUMP_INTR
// on any message marks the answer interrupted, and an error message or the end of a dump
// completes it. A malformed datagram is "INVALID_INPUT"; a dump whose messages exceed the limit
// is a plain error.
class AnswerReader {
 public:
  AnswerReader(std::uint32_t sequence, std::size_t answerLimit)
      : sequence_(sequence), limit_(answerLimit) {}
  // Takes one datagram: true once the answer is complete (later datagrams are not looked at).
  Result<bool> take(std::span<const std::uint8_t> datagram);
  bool complete() const { return complete_; }
  Answer& answer() { return answer_; }

 private:
  std::uint32_t sequence_;
  std::size_t limit_;
  bool complete_ = false;
  Answer answer_;
};

// One NETLINK_ROUTE socket. Not shared between threads: each exchange uses the socket's own
// sequence numbers.
class Socket {
 public:
  // A socket for requests, or with `groups` one that also receives those notification groups
  // (non-blocking: notifications are drained, not waited for).
  static Result<Socket> open(std::uint32_t groups = 0);

  // Sends `request` and reads its whole answer: a dump up to its end, a change up to its
  // acknowledgement. A context that ends first is "CANCELLED"; no answer within `limit`, or a
  // dump larger than `answerLimit`, is a plain error.
  Result<Answer> exchange(const Context& ctx, const Request& request,
                          std::size_t answerLimit = kAnswerLimit,
                          std::chrono::milliseconds limit = kExchangeLimit);

  int fd() const { return fd_.get(); }

 private:
  explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

}  // namespace netlink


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
  std::string alias;  // IFLA_IFALIAS, empty when unset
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
  int notificationFd() const { return events_ ? events_->fd() : -1; }
  // Reads every queued notification without blocking: true when an address or route changed, or
  // when notifications were lost (the queue overran), since the last call.
  bool drainNotifications();

 private:
  NetlinkRoute(netlink::Socket dump, std::optional<netlink::Socket> events)
      : dump_(std::move(dump)), events_(std::move(events)) {}

  Mutex mu_;  // one dump at a time on the dump socket
  netlink::Socket dump_ KN_GUARDED_BY(mu_);
  std::optional<netlink::Socket> events_;
};

// The addresses of the calling thread's network namespace, over a socket opened for the call.
Result<std::vector<NetworkAddress>> readNetworkAddresses();

}  // namespace kestrove
