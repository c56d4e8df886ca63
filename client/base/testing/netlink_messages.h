// Routing-socket messages as the kernel frames them, for tests' channels and datagrams.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kestrove::testing {

// One message: its header (length, type, flags, sequence), then `body`, padded to the message
// alignment.
inline std::vector<std::uint8_t> netlinkMessage(std::uint16_t type, std::uint16_t flags,
                                                std::uint32_t sequence,
                                                std::span<const std::uint8_t> body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = sequence;
  std::vector<std::uint8_t> out(NLMSG_ALIGN(header.nlmsg_len), 0);
  std::memcpy(out.data(), &header, sizeof header);
  if (!body.empty()) std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
  return out;
}

// The body of an error message (0: an acknowledgement) or of the end of a dump.
inline std::vector<std::uint8_t> netlinkErrorBody(std::int32_t negativeErrno) {
  std::vector<std::uint8_t> body(sizeof(nlmsgerr), 0);
  std::memcpy(body.data(), &negativeErrno, sizeof negativeErrno);
  return body;
}

}  // namespace kestrove::testing
