/*
 * Pins the exact bytes of a query and runs replies, whole and damaged, through dnsAnswers. The
 * replies are put together from a real query by answerTo and record, so id and question match
 * unless a case changes them. Fixed random bytes make the query's id known.
 */
#include "client/helper/network/dns_message.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/fake_random.h"

namespace kestrove::helper {
namespace {

using namespace std::string_literals;

TEST(DNSQuestion, WireForm) {
  FixedRandom random("\xab\xcd"s);
  const Result<std::string> q = dnsQuestion("example.com", kDNSTypeAAAA, random);
  ASSERT_TRUE(q.ok());
  // The literals are split after each length because a hex escape takes all hex digits that
  // follow: "\x07e" would be one byte, 0x7e.
  EXPECT_EQ(*q, "\xab\xcd\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                "\x07" "example" "\x03" "com" "\x00" "\x00\x1c\x00\x01"s);
  // In order: no name, an empty label in the middle, at the front and at the end, a label one byte
  // too long, a name one byte too long.
  const std::string kBad[] = {"", "a..b", ".a", "a.", std::string(64, 'a'), std::string(254, 'a')};
  for (const std::string& bad : kBad) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failureCode(dnsQuestion(bad, kDNSTypeA, random)), ErrorCode::INVALID_INPUT);
  }
}

// An answer to `query`: its header with the given flags and counts, the question copied, then
// the records.
std::string answerTo(const std::string& query, std::uint16_t flags, std::uint16_t count,
                     const std::string& records) {
  std::string out = query.substr(0, 2);
  out.push_back(static_cast<char>(flags >> 8));
  out.push_back(static_cast<char>(flags & 0xff));
  out += "\x00\x01"s;
  // The count is not derived from the records, so a case can claim more answers than it carries.
  out.push_back(static_cast<char>(count >> 8));
  out.push_back(static_cast<char>(count & 0xff));
  out += "\x00\x00\x00\x00"s;
  out += query.substr(12);
  out += records;
  return out;
}

// A record with a compression pointer to the question's name.
std::string record(std::uint16_t type, const std::string& data) {
  // 0x0c is offset 12, the first byte after the header, where the question's name starts.
  std::string out = "\xc0\x0c"s;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  // Class 1, then a time to live of 0x0e10, 3600 seconds.
  out += "\x00\x01\x00\x00\x0e\x10"s;
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  return out + data;
}

TEST(DNSAnswers, Table) {
  FixedRandom random("\x12\x34"s);
  const std::string q = dnsQuestion("example.com", kDNSTypeA, random).value();
  const std::string a1 = record(kDNSTypeA, "\xc0\x00\x02\x01"s);
  const std::string a2 = record(kDNSTypeAAAA, "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s);
  const std::string cname = record(5, "\x03www\xc0\x0c"s);
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> addresses;  // empty: refused
  };
  std::string otherId = answerTo(q, 0x8180, 1, a1);
  otherId[1] = '\x35';
  // 0x40 is a length of 64, refused as soon as it is read; a1 loses its 2-byte pointer because the
  // label stands in its place.
  std::string longLabel = answerTo(q, 0x8180, 1, "\x40"s + std::string(64, 'a') + a1.substr(2));
  const Case kCases[] = {
      {"A and AAAA in order", answerTo(q, 0x8180, 3, a1 + cname + a2), {"192.0.2.1", "2001:db8::1"}},
      {"only a CNAME", answerTo(q, 0x8180, 1, cname), {}},
      {"another id", otherId, {}},
      {"no response bit", answerTo(q, 0x0180, 1, a1), {}},
      {"response code 3", answerTo(q, 0x8183, 1, a1), {}},
      {"A with 5 bytes is skipped", answerTo(q, 0x8180, 2, record(kDNSTypeA, "12345") + a1), {"192.0.2.1"}},
      {"data past the end", answerTo(q, 0x8180, 1, a1.substr(0, a1.size() - 1)), {}},
      {"more answers counted than there are", answerTo(q, 0x8180, 2, a1), {}},
      {"label of 64", longLabel, {}},
      {"257 answers", answerTo(q, 0x8180, 257, a1), {}},
      {"short", q.substr(0, 11), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<std::string>> got = dnsAnswers(c.answer, q);
    if (c.addresses.empty()) {
      EXPECT_EQ(failureCode(got), ErrorCode::CONNECT_TIMEOUT);
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.addresses);
    }
  }
}

}  // namespace
}  // namespace kestrove::helper
