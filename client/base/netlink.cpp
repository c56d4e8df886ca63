/*
 * Reads the machine's network addresses from the Linux kernel over rtnetlink and notices when
 * addresses or routes change. A Request is framed with a sequence number and sent by
 * Socket::exchange, which feeds the datagrams that come back to an AnswerReader until it has the
 * end of the answer. The collected messages go through parseLinkMessages and then
 * parseAddressMessages, which needs the links because an address message is matched to its
 * interface by index. NetlinkRoute keeps one socket for these dumps and, if asked, a second for
 * change notifications, so notifications do not mix with answers.
 */
#include "client/base/netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kestrove {
namespace netlink {
namespace {

constexpr std::size_t kHeaderBytes = 16;   // struct nlmsghdr
constexpr std::size_t kAttrHeaderBytes = 4;
constexpr std::size_t kReceiveBufferBytes = 128u << 10;

// Netlink starts messages and attributes on a multiple of four bytes: 17 becomes 20, 16 stays 16.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies the bytes out because a plain pointer cast could read a misaligned address. The value is
// in host byte order, as netlink headers are.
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

// Fills the first 12 of the 16 header bytes. The last four, the port id, are not touched, so the
// buffer must come zeroed; both callers see to that.
void putHeader(std::uint8_t* at, std::uint32_t length, std::uint16_t type, std::uint16_t flags,
               std::uint32_t sequence) {
  std::memcpy(at, &length, 4);
  std::memcpy(at + 4, &type, 2);
  std::memcpy(at + 6, &flags, 2);
  std::memcpy(at + 8, &sequence, 4);
}

Error osError(const char* what) {
  return Error::plain(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// An empty optional marks the end, an error a malformed message. An error does not move at_, so
// the caller has to stop there or it would get the same error again. The body is a view into the
// walked bytes, not a copy.
Result<std::optional<Message>> MessageWalker::next() {
  if (at_ >= bytes_.size()) return std::optional<Message>();
  const std::size_t left = bytes_.size() - at_;
  if (left < kHeaderBytes) return Error(ErrorCode::INVALID_INPUT);
  const std::uint8_t* p = bytes_.data() + at_;
  const std::uint32_t length = u32(p);
  if (length < kHeaderBytes || length > left) return Error(ErrorCode::INVALID_INPUT);
  Message m{u16(p + 4), u16(p + 6), u32(p + 8),
            bytes_.subspan(at_ + kHeaderBytes, length - kHeaderBytes)};
  // The last message may lack its padding: with 18 bytes left and a length of 18, align4 gives 20
  // and min keeps at_ at the end.
  at_ += std::min(align4(length), left);
  return std::optional<Message>(m);
}

// Splits a run of attributes into types and value views, which are valid only as long as the bytes
// are. Up to three stray bytes at the end are ignored, but a length under four or past the end
// fails the whole list.
Result<std::vector<Attribute>> attributes(std::span<const std::uint8_t> bytes) {
  std::vector<Attribute> out;
  std::size_t at = 0;
  while (bytes.size() - at >= kAttrHeaderBytes) {
    const std::uint16_t length = u16(bytes.data() + at);
    // The mask drops the two top bits, which flag nested or network-order attributes, so types
    // compare equal to the plain constants.
    const std::uint16_t type = u16(bytes.data() + at + 2) & NLA_TYPE_MASK;
    if (length < kAttrHeaderBytes || length > bytes.size() - at) {
      return Error(ErrorCode::INVALID_INPUT);
    }
    out.push_back({type, bytes.subspan(at + kAttrHeaderBytes, length - kAttrHeaderBytes)});
    // at must not pass the end, or the unsigned subtraction in the loop condition would wrap to a
    // huge number and reading would go on outside the span.
    at += std::min(align4(length), bytes.size() - at);
  }
  return out;
}

std::string attributeText(std::span<const std::uint8_t> value) {
  std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
  return std::string(text.substr(0, text.find('\0')));
}

std::optional<std::uint32_t> attributeU32(std::span<const std::uint8_t> value) {
  if (value.size() != 4) return std::nullopt;
  return u32(value.data());
}

Result<int> errorNumber(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return Error(ErrorCode::INVALID_INPUT);
  std::int32_t err;
  std::memcpy(&err, body.data(), sizeof err);
  // Only the kernel's own errno values are named; anything else is not a message it sends.
  if (err > 0 || err < -4095) return Error(ErrorCode::INVALID_INPUT);
  // The kernel sends errno negated, so -13 comes back as 13; 0 stands for success.
  return -err;
}

Status errorStatus(const Message& m) {
  KN_ASSIGN_OR_RETURN(const int err, errorNumber(m.body));
  if (err == 0) return okStatus();
  return Error::plain("netlink request refused: " + std::string(std::strerror(err)));
}

std::string addressText(int family, std::span<const std::uint8_t> bytes) {
  const std::size_t width = family == AF_INET ? 4 : 16;
  if (bytes.size() != width) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(family, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

Request& Request::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  const std::size_t length = kAttrHeaderBytes + value.size();
  const std::size_t at = attributes_.size();
  attributes_.resize(at + align4(length));
  // The length field counts header and value but not the padding: a 5-byte value gives length 9 in
  // a 12-byte slot, and resize has already zeroed the last three bytes.
  const auto length16 = static_cast<std::uint16_t>(length);
  std::memcpy(attributes_.data() + at, &length16, 2);
  std::memcpy(attributes_.data() + at + 2, &type, 2);
  if (!value.empty()) std::memcpy(attributes_.data() + at + kAttrHeaderBytes, value.data(), value.size());
  return *this;
}

Request& Request::addU32(std::uint16_t type, std::uint32_t value) {
  return add(type, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value),
                                                 sizeof value));
}

Request& Request::addText(std::uint16_t type, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return add(type, bytes);
}

bool Request::isDump() const {
  // NLM_F_DUMP is made of two bits, so both must be set; a plain non-zero test would take either
  // one alone for a dump.
  return (flags_ & NLM_F_DUMP) == NLM_F_DUMP;
}

std::vector<std::uint8_t> Request::framed(std::uint32_t sequence) const {
  const std::size_t fixedPadded = align4(fixed_.size());
  std::vector<std::uint8_t> out(kHeaderBytes + fixedPadded + attributes_.size(), 0);
  // A change has no closing message of its own, so it asks for an acknowledgement, while a dump
  // ends with NLMSG_DONE. AnswerReader finds the end of an answer by one of these.
  const auto flags = static_cast<std::uint16_t>(flags_ | NLM_F_REQUEST | (isDump() ? 0 : NLM_F_ACK));
  putHeader(out.data(), static_cast<std::uint32_t>(out.size()), type_, flags, sequence);
  if (!fixed_.empty()) std::memcpy(out.data() + kHeaderBytes, fixed_.data(), fixed_.size());
  if (!attributes_.empty()) {
    std::memcpy(out.data() + kHeaderBytes + fixedPadded, attributes_.data(), attributes_.size());
  }
  return out;
}

Answer refusal(int error) {
  Answer a;
  a.error = error;
  return a;
}

Request linkDump() {
  const ifinfomsg anyLink{};
  Request r(RTM_GETLINK, NLM_F_DUMP, anyLink);
  r.addU32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
  return r;
}

Result<Socket> Socket::open(std::uint32_t groups) {
  int flags = SOCK_RAW | SOCK_CLOEXEC;
  if (groups != 0) flags |= SOCK_NONBLOCK;
  UniqueFd fd(::socket(AF_NETLINK, flags, NETLINK_ROUTE));
  if (fd.get() < 0) return osError("netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // nl_pid stays 0, so the kernel picks the port id at bind; the bits set in groups join those
  // multicast groups.
  local.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return osError("netlink bind");
  }
  // The kernel's answer to a refused change says only why, not the whole request again.
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return Socket(std::move(fd));
}

// Sends one request and waits for its whole answer, until limit runs out or ctx is cancelled. An
// errno the kernel reports does not fail this call: it comes back in the answer's error field, and
// the caller must look there.
Result<Answer> Socket::exchange(const Context& ctx, const Request& request,
                                std::size_t answerLimit, std::chrono::milliseconds limit) {
  if (ctx.done()) return Error(ErrorCode::CANCELLED);
  // A new number for each request lets the reader skip late messages of one that was given up
  // after a timeout or cancel.
  const std::uint32_t sequence = ++sequence_;
  const std::vector<std::uint8_t> bytes = request.framed(sequence);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(bytes.size())) return osError("netlink request");

  const auto end = std::chrono::steady_clock::now() + limit;
  AnswerReader reader(sequence, answerLimit);
  // Not cleared first: only the bytes a datagram brings are read.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferBytes);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::plain("netlink answer did not come in time");
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    // left was cut down to whole milliseconds, so one is added: with 1.7 ms to go, poll waits 2
    // rather than waking early. The second entry is passed just when the context has a descriptor
    // to watch.
    const int ready = ::poll(fds, ctx.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return osError("netlink poll");
    }
    if (ctx.done()) return Error(ErrorCode::CANCELLED);
    if (ready == 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it did not fit, which
    // is what the size check below needs.
    const ssize_t n = ::recvfrom(fd_.get(), buffer.get(), kReceiveBufferBytes,
                                 MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                 &fromLength);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return osError("netlink answer");
    }
    if (static_cast<std::size_t>(n) > kReceiveBufferBytes) {
      return Error::plain("netlink message truncated");
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers
    KN_ASSIGN_OR_RETURN(const bool complete,
                        reader.take(std::span<const std::uint8_t>(buffer.get(),
                                                                  static_cast<std::size_t>(n))));
    if (complete) return std::move(reader.answer());
  }
}

// Returns true once the closing message was seen and false while more datagrams are needed.
// Messages ahead of the end are appended to the answer, so a dump can be spread over many
// datagrams.
Result<bool> AnswerReader::take(std::span<const std::uint8_t> datagram) {
  if (complete_) return true;
  MessageWalker walker(datagram);
  for (;;) {
    KN_ASSIGN_OR_RETURN(std::optional<Message> m, walker.next());
    if (!m) return false;
    if (m->sequence != sequence_) continue;  // an answer to an earlier, abandoned request
    // The kernel sets this flag when the table changed during the dump, so the listing may be
    // inconsistent; the caller decides whether to ask again.
    if ((m->flags & NLM_F_DUMP_INTR) != 0) answer_.interrupted = true;
    if (m->type == NLMSG_ERROR || m->type == NLMSG_DONE) {
      // An error message ends a change (0: its acknowledgement) or a refused dump; the end of
      // a dump carries the dump's own errno.
      complete_ = true;
      // A DONE without an errno counts as success, whereas a short NLMSG_ERROR fails in
      // errorNumber.
      if (m->type == NLMSG_DONE && m->body.size() < 4) return true;
      KN_ASSIGN_OR_RETURN(answer_.error, errorNumber(m->body));
      // A failed dump must not hand out the part that came before the error.
      if (answer_.error != 0) answer_.messages.clear();
      return true;
    }
    const std::size_t total = kHeaderBytes + m->body.size();
    if (answer_.messages.size() + align4(total) > limit_) {
      return Error::plain("netlink answer too large");
    }
    // Framed again so the parsers see one clean buffer of this answer only.
    const std::size_t at = answer_.messages.size();
    answer_.messages.resize(at + align4(total), 0);
    putHeader(answer_.messages.data() + at, static_cast<std::uint32_t>(total), m->type, m->flags,
              m->sequence);
    std::copy(m->body.begin(), m->body.end(),
              answer_.messages.begin() + static_cast<std::ptrdiff_t>(at + kHeaderBytes));
  }
}

}  // namespace netlink

namespace {

using netlink::Attribute;
using netlink::attributes;
using netlink::attributeText;
using netlink::Message;
using netlink::MessageWalker;
using netlink::u32;

// Fixed layouts of the messages read here (the kernel's ABI).
constexpr std::size_t kLinkBytes = 16;     // struct ifinfomsg
constexpr std::size_t kAddressBytes = 8;   // struct ifaddrmsg
// A dump larger than this is refused rather than held in memory.
constexpr std::size_t kMaxDumpBytes = 16u << 20;
using netlink::kDumpAttempts;


std::string netmaskText(int family, unsigned prefix) {
  std::uint8_t mask[16] = {};
  const unsigned width = family == AF_INET ? 32 : 128;
  // Sets bits from the top down: prefix 20 gives ff ff f0 00, or 255.255.240.0. min keeps a
  // too-long prefix inside the mask.
  for (unsigned bit = 0; bit < std::min(prefix, width); ++bit) {
    mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80u >> (bit % 8)));
  }
  return netlink::addressText(family, std::span<const std::uint8_t>(mask, family == AF_INET ? 4 : 16));
}

}  // namespace

Result<std::vector<LinkInfo>> parseLinkMessages(std::span<const std::uint8_t> bytes) {
  std::vector<LinkInfo> links;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    LinkInfo link;
    // ifinfomsg holds the index at byte 4 and the flags at byte 8, so the body must be at least
    // kLinkBytes long.
    link.index = u32(body.data() + 4);
    link.loopback = (u32(body.data() + 8) & IFF_LOOPBACK) != 0;
    KN_ASSIGN_OR_RETURN(std::vector<Attribute> attrs, attributes(body.subspan(kLinkBytes)));
    for (const Attribute& a : attrs) {
      if (a.type == IFLA_IFNAME) link.name = attributeText(a.value);
      if (a.type == IFLA_IFALIAS) link.alias = attributeText(a.value);
    }
    links.push_back(std::move(link));
    return okStatus();
  };
  KN_TRY(netlink::forEachMessage(bytes, RTM_NEWLINK, kLinkBytes, take));
  return links;
}

// Turns address messages into entries named after their link. Messages of other families, without
// an address or on an unknown link are left out, but a prefix or address of the wrong size fails
// the whole parse.
Result<std::vector<NetworkAddress>> parseAddressMessages(std::span<const std::uint8_t> bytes,
                                                         const std::vector<LinkInfo>& links) {
  std::vector<NetworkAddress> out;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    const int family = body[0];
    const unsigned prefix = body[1];
    const std::uint32_t index = u32(body.data() + 4);
    const std::size_t width = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
    if (width == 0) return okStatus();
    if (prefix > width * 8) return Error(ErrorCode::INVALID_INPUT);
    KN_ASSIGN_OR_RETURN(std::vector<Attribute> attrs, attributes(body.subspan(kAddressBytes)));
    // The local address wins over the peer's, as on a point-to-point link.
    std::optional<std::span<const std::uint8_t>> address, local;
    for (const Attribute& a : attrs) {
      if (a.type == IFA_ADDRESS) address = a.value;
      if (a.type == IFA_LOCAL) local = a.value;
    }
    std::optional<std::span<const std::uint8_t>> chosen = local ? local : address;
    if (!chosen) return okStatus();
    if (chosen->size() != width) return Error(ErrorCode::INVALID_INPUT);
    auto link = std::find_if(links.begin(), links.end(),
                             [&](const LinkInfo& l) { return l.index == index; });
    if (link == links.end()) return okStatus();

    const std::uint8_t* a = chosen->data();
    NetworkAddress entry;
    entry.Name = link->name;
    entry.Family = family == AF_INET ? "IPv4" : "IPv6";
    entry.Address = netlink::addressText(family, *chosen);
    entry.Netmask = netmaskText(family, prefix);
    bool loopbackAddress = false;
    if (family == AF_INET) {
      loopbackAddress = a[0] == 127;
    } else {
      static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
      loopbackAddress = std::memcmp(a, kLoopback6, 16) == 0;
      // Matches fe80::/10: the top ten bits are fixed, so fe80 to febf pass and fec0 does not.
      // Such an address is ambiguous without its interface, hence the scope id.
      const bool linkLocal = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
      if (linkLocal) entry.ScopeID = index;
    }
    entry.Internal = link->loopback || loopbackAddress;
    out.push_back(std::move(entry));
    return okStatus();
  };
  KN_TRY(netlink::forEachMessage(bytes, RTM_NEWADDR, kAddressBytes, take));
  return out;
}

Result<std::unique_ptr<NetlinkRoute>> NetlinkRoute::Open(bool subscribe) {
  KN_ASSIGN_OR_RETURN(netlink::Socket dump, netlink::Socket::open());
  std::optional<netlink::Socket> events;
  if (subscribe) {
    KN_ASSIGN_OR_RETURN(events, netlink::Socket::open(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                                      RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE));
  }
  return std::unique_ptr<NetlinkRoute>(new NetlinkRoute(std::move(dump), std::move(events)));
}

Result<std::vector<NetworkAddress>> NetlinkRoute::Addresses() {
  // Held across both dumps, since they share dump_ and its sequence counter, and concurrent calls
  // could take each other's answers off the socket.
  MutexLock lock(mu_);
  // A zeroed family message (AF_UNSPEC: every family) asks for everything.
  const ifaddrmsg anyAddress{};
  const netlink::Request links = netlink::linkDump();
  const netlink::Request addresses(RTM_GETADDR, NLM_F_DUMP, anyAddress);
  const Context ctx;
  // If either dump was interrupted, both are taken again, so that links and addresses belong
  // together. After kDumpAttempts tries it fails instead of returning a mixed list.
  for (int attempt = 1;; ++attempt) {
    KN_ASSIGN_OR_RETURN(netlink::Answer linkAnswer, dump_.exchange(ctx, links, kMaxDumpBytes));
    KN_ASSIGN_OR_RETURN(netlink::Answer addressAnswer,
                        dump_.exchange(ctx, addresses, kMaxDumpBytes));
    for (const netlink::Answer* a : {&linkAnswer, &addressAnswer}) {
      if (a->error != 0) {
        return Error::plain("netlink request refused: " + std::string(std::strerror(a->error)));
      }
    }
    const bool interrupted = linkAnswer.interrupted || addressAnswer.interrupted;
    if (interrupted && attempt < kDumpAttempts) continue;
    if (interrupted) return Error::plain("netlink dump kept changing");
    KN_ASSIGN_OR_RETURN(std::vector<LinkInfo> found, parseLinkMessages(linkAnswer.messages));
    return parseAddressMessages(addressAnswer.messages, found);
  }
}

// Empties the notification queue without waiting and tells whether an address or route change was
// in it. It reads on after the first change, so a queued burst gives one true rather than one per
// message.
bool NetlinkRoute::drainNotifications() {
  if (!events_) return false;
  bool changed = false;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(events_->fd(), buffer, sizeof buffer, MSG_DONTWAIT);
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

Result<std::vector<NetworkAddress>> readNetworkAddresses() {
  // A single read needs no subscription, so just the dump socket is opened.
  KN_ASSIGN_OR_RETURN(std::unique_ptr<NetlinkRoute> route, NetlinkRoute::Open(false));
  return route->Addresses();
}

}  // namespace kestrove
