#include "client/base/netlink.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "client/base/testing/error_codes.h"

namespace kestrove {
namespace {


// One routing-socket message: its header, then `body`, padded to the message alignment.
void appendMessage(std::vector<std::uint8_t>& out, std::uint16_t type,
                   const std::vector<std::uint8_t>& body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  const std::size_t start = out.size();
  out.resize(start + NLMSG_ALIGN(header.nlmsg_len));
  std::memcpy(out.data() + start, &header, sizeof header);
  std::memcpy(out.data() + start + NLMSG_HDRLEN, body.data(), body.size());
}

std::vector<std::uint8_t> errorBody(std::int32_t err) {
  std::vector<std::uint8_t> body(sizeof(nlmsgerr), 0);
  std::memcpy(body.data(), &err, sizeof err);
  return body;
}

TEST(NetlinkRoute, ErrorMessagesInADump) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool ok;
    std::optional<ErrorCode> code;  // when not ok: the code, or none for a plain refusal
  };
  const Case cases[] = {
      {"acknowledgement", errorBody(0), true, std::nullopt},
      {"refusal with an errno", errorBody(-EPERM), false, std::nullopt},
      {"the most negative value", errorBody(INT_MIN), false, ErrorCode::INVALID_INPUT},
      {"a positive value", errorBody(5), false, ErrorCode::INVALID_INPUT},
      {"too short for its value", {0, 0}, false, ErrorCode::INVALID_INPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> dump;
    appendMessage(dump, NLMSG_ERROR, c.body);
    appendMessage(dump, NLMSG_DONE, std::vector<std::uint8_t>(4, 0));
    auto links = parseLinkMessages(dump);
    auto addresses = parseAddressMessages(dump, {});
    EXPECT_EQ(links.ok(), c.ok);
    EXPECT_EQ(addresses.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(failureCode(links), c.code);
      EXPECT_EQ(failureCode(addresses), c.code);
    }
  }
}

TEST(NetlinkRoute, ShortBodiesAreRefusedAndOtherTypesSkipped) {
  std::vector<std::uint8_t> dump;
  appendMessage(dump, RTM_NEWROUTE, std::vector<std::uint8_t>(2, 0));  // not asked for: skipped
  appendMessage(dump, RTM_NEWLINK, std::vector<std::uint8_t>(sizeof(ifinfomsg) - 1, 0));
  EXPECT_EQ(failureCode(parseLinkMessages(dump)), ErrorCode::INVALID_INPUT);

  std::vector<std::uint8_t> addressDump;
  appendMessage(addressDump, RTM_NEWLINK, std::vector<std::uint8_t>(2, 0));
  appendMessage(addressDump, RTM_NEWADDR, std::vector<std::uint8_t>(sizeof(ifaddrmsg) - 1, 0));
  EXPECT_EQ(failureCode(parseAddressMessages(addressDump, {})), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove
