/*
 * Exercises the reading side of the routing socket on byte buffers built in memory, so no socket
 * or kernel takes part. Two tests give whole dumps to parseLinkMessages and parseAddressMessages;
 * the other two give an AnswerReader datagrams and look at the answer it has gathered. A failure
 * is compared by its code: INVALID_INPUT stands for malformed bytes, an absent code for a plain
 * error such as a refusal or an exceeded limit.
 */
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
#include "client/base/testing/netlink_messages.h"

namespace kestrove {
namespace {


using testing::netlinkErrorBody;
using testing::netlinkMessage;

// Flags and sequence stay 0 because the dump walk, forEachMessage, looks only at a message's type
// and body.
void appendMessage(std::vector<std::uint8_t>& out, std::uint16_t type,
                   const std::vector<std::uint8_t>& body) {
  const std::vector<std::uint8_t> m = netlinkMessage(type, 0, 0, body);
  out.insert(out.end(), m.begin(), m.end());
}

// Takes the value with the kernel's sign: 0 acknowledges, a negated errno such as -EPERM refuses.
std::vector<std::uint8_t> errorBody(std::int32_t err) {
  return netlinkErrorBody(err);
}

// Both parsers must treat an error message alike. INT_MIN is a case of its own because negating it
// overflows an int, so it has to be turned away before it is made an errno.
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
    // An acknowledgement does not stop the walk, which goes on to this end marker; a refusal ends
    // it earlier.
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
  // One byte short of the fixed part, the longest body that must still be refused.
  appendMessage(dump, RTM_NEWLINK, std::vector<std::uint8_t>(sizeof(ifinfomsg) - 1, 0));
  EXPECT_EQ(failureCode(parseLinkMessages(dump)), ErrorCode::INVALID_INPUT);

  std::vector<std::uint8_t> addressDump;
  appendMessage(addressDump, RTM_NEWLINK, std::vector<std::uint8_t>(2, 0));
  appendMessage(addressDump, RTM_NEWADDR, std::vector<std::uint8_t>(sizeof(ifaddrmsg) - 1, 0));
  EXPECT_EQ(failureCode(parseAddressMessages(addressDump, {})), ErrorCode::INVALID_INPUT);
}

// What the kernel's datagrams make of one request's answer, as the exchange reads them.
TEST(NetlinkAnswerReader, KernelFramingTable) {
  constexpr std::uint32_t kSeq = 9;
  // A zeroed fixed part is enough, as these cases check framing and not link contents. With its
  // 16-byte header each such message is 32 bytes long.
  const std::vector<std::uint8_t> link(sizeof(ifinfomsg), 0);
  const auto m = [](std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                    const std::vector<std::uint8_t>& body) {
    return netlinkMessage(type, flags, seq, body);
  };
  const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The body of an end marker holds the dump's own errno, here 0 for success.
  const std::vector<std::uint8_t> done = m(NLMSG_DONE, NLM_F_MULTI, kSeq, errorBody(0));
  std::vector<std::uint8_t> hugeLength = m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link);
  const std::uint32_t all = 0xffffffffu;
  // The length is the header's first field, so overwriting four bytes changes nothing else. All
  // ones read the same in either byte order, and rounding that value up to a multiple of 4 in 32
  // bits would wrap to 0.
  std::memcpy(hugeLength.data(), &all, 4);
  std::vector<std::uint8_t> zeroLength = hugeLength;
  // A walk that advanced by a length of 0 would stay on the same message forever.
  std::memset(zeroLength.data(), 0, 4);
  std::vector<std::uint8_t> truncated = m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link);
  // The header still claims 32 bytes while only 28 remain.
  truncated.resize(truncated.size() - 4);

  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> datagrams;
    bool ok;
    bool complete;
    int error;
    bool interrupted;
    std::size_t messages;  // messages kept
  };
  // An errno, whether in an error message or in the end marker, drops the links gathered before
  // it, hence 0 messages in those rows. The interrupted mark, by contrast, keeps them. In rows
  // that fail, the columns after the second flag are not compared.
  const Case cases[] = {
      {"a dump over two datagrams", {m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), done})}, true, true, 0, false, 2},
      {"an earlier request's answer is skipped", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq - 1, link), m(NLMSG_DONE, NLM_F_MULTI, kSeq - 1, errorBody(0)), m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), done})}, true, true, 0, false, 1},
      {"one interrupted message", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), m(RTM_NEWLINK, NLM_F_MULTI | NLM_F_DUMP_INTR, kSeq, link), done})}, true, true, 0, true, 2},
      {"the end alone interrupted", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), m(NLMSG_DONE, NLM_F_MULTI | NLM_F_DUMP_INTR, kSeq, errorBody(0))})}, true, true, 0, true, 1},
      {"an end carrying the dump's errno", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), m(NLMSG_DONE, NLM_F_MULTI, kSeq, errorBody(-EBUSY))})}, true, true, EBUSY, false, 0},
      {"an end without a body", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), m(NLMSG_DONE, NLM_F_MULTI, kSeq, {})})}, true, true, 0, false, 1},
      {"an acknowledged change", {m(NLMSG_ERROR, 0, kSeq, errorBody(0))}, true, true, 0, false, 0},
      {"a refused dump", {m(NLMSG_ERROR, 0, kSeq, errorBody(-EAFNOSUPPORT))}, true, true, EAFNOSUPPORT, false, 0},
      {"an error in the middle ends it", {join({m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link), m(NLMSG_ERROR, 0, kSeq, errorBody(-EPERM)), m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link)})}, true, true, EPERM, false, 0},
      {"what follows the end is not read", {join({done, m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link)}), {1, 2, 3}}, true, true, 0, false, 0},
      {"no end yet", {m(RTM_NEWLINK, NLM_F_MULTI, kSeq, link)}, true, false, 0, false, 1},
      {"an empty datagram", {{}}, true, false, 0, false, 0},
      {"an error too short for its errno", {m(NLMSG_ERROR, 0, kSeq, {0, 0})}, false, false, 0, false, 0},
      {"a length of 2^32-1", {hugeLength}, false, false, 0, false, 0},
      {"a length of 0", {zeroLength}, false, false, 0, false, 0},
      {"a truncated header", {{16, 0, 0, 0, 3, 0}}, false, false, 0, false, 0},
      {"a message longer than its datagram", {truncated}, false, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netlink::AnswerReader reader(kSeq, netlink::kAnswerLimit);
    bool ok = true;
    // Datagrams are still handed over after completion: the stray bytes {1, 2, 3} are no valid
    // header, yet must succeed because a complete reader ignores them.
    for (const auto& d : c.datagrams) {
      Result<bool> taken = reader.take(d);
      if (!taken.ok()) {
        EXPECT_EQ(failureCode(taken), ErrorCode::INVALID_INPUT);
        ok = false;
        break;
      }
    }
    EXPECT_EQ(ok, c.ok);
    // After a failure the reader's state is not checked, only that it failed with the right code.
    if (!ok) continue;
    EXPECT_EQ(reader.complete(), c.complete);
    EXPECT_EQ(reader.answer().error, c.error);
    EXPECT_EQ(reader.answer().interrupted, c.interrupted);
    std::size_t kept = 0;
    // Counts by walking the kept bytes again, which also shows that they are still properly
    // framed.
    EXPECT_TRUE(netlink::forEachMessage(reader.answer().messages, RTM_NEWLINK, 0,
                                        [&](std::span<const std::uint8_t>) {
                                          ++kept;
                                          return okStatus();
                                        })
                    .ok());
    EXPECT_EQ(kept, c.messages);
  }
}

// The limit is inclusive: two 32-byte messages fit in 64 bytes and are refused at 63. The messages
// carry the reader's sequence number, 1, since others would be skipped and not count.
TEST(NetlinkAnswerReader, AnAnswerOverItsLimitIsRefused) {
  const std::vector<std::uint8_t> link(sizeof(ifinfomsg), 0);
  const std::vector<std::uint8_t> one = netlinkMessage(RTM_NEWLINK, NLM_F_MULTI, 1, link);
  netlink::AnswerReader exact(1, 2 * one.size());
  std::vector<std::uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_TRUE(exact.take(two).ok());
  netlink::AnswerReader over(1, 2 * one.size() - 1);
  const Result<bool> refused = over.take(two);
  ASSERT_FALSE(refused.ok());
  // Having no code tells an oversized answer from a malformed one.
  EXPECT_EQ(refused.error().firstCode(), std::nullopt);
}

}  // namespace
}  // namespace kestrove
