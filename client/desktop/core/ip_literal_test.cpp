/*
 * Checks the reading of IP address literals against tables of accepted and refused text. Each
 * accepted IPv6 row also makes a round trip: `parseIPv6` yields groups and `formatIPv6` writes
 * them in one canonical spelling. Zone text is tested apart, since the formatter is given the
 * groups alone.
 */
#include "client/desktop/core/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::desktop {
namespace {

TEST(IPv4Literal, AcceptsOnlyDottedDecimalWithoutLeadingZeros) {
  struct Case {
    std::string_view text;
    bool ok;
    // Compared only when `ok` is true; refused rows leave it zeroed.
    IPv4Bytes bytes;
  };
  static constexpr Case kCases[] = {
      {"192.0.2.128", true, {192, 0, 2, 128}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"256.1.1.1", false, {}},
      {"010.1.1.1", false, {}},  // would be octal to inet_aton
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.4.", false, {}},
      {"1..3.4", false, {}},
      {"0x7f.0.0.1", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.4 ", false, {}},
      {"1.2.3.1000", false, {}},
      {"", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = parseIPv4(c.text);
    // ASSERT ends the test on a mismatch, so `*got` is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(IPv6Literal, ParsesTextFormsAndWritesTheCanonicalForm) {
  struct Case {
    std::string_view text;
    std::string_view canonical;  // empty: refused
  };
  static constexpr Case kCases[] = {
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // a single zero group is never compressed
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run wins
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},     // the first of equal runs wins
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
      {"::ffff:192.0.2.128", "::ffff:c000:280"},  // mapped addresses stay hexadecimal
      {"::192.0.2.128", "::c000:280"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"abcd:EF01::", "abcd:ef01::"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"1::2::3", ""},
      {":::", ""},
      {":1::", ""},
      {"1::2:", ""},
      {"1:", ""},
      {"12345::", ""},
      {"g::", ""},
      {"1.2.3.4", ""},
      {"::ffff:1.2.3", ""},
      {"::ffff:01.2.3.4", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3.4:5", ""},
      {"[::1]", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = parseIPv6(c.text);
    // Empty text can mark a refusal because even the all-zero address is written as "::".
    ASSERT_EQ(got.has_value(), !c.canonical.empty());
    if (got) {
      EXPECT_FALSE(got->zone.has_value());
      EXPECT_EQ(formatIPv6(got->groups), c.canonical);
    }
  }
}

TEST(IPv6Literal, KeepsTheZoneTextForTheCaller) {
  auto got = parseIPv6("fe80::1%eth0.5");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->zone.has_value());
  EXPECT_EQ(*got->zone, "eth0.5");
  EXPECT_EQ(formatIPv6(got->groups), "fe80::1");

  auto odd = parseIPv6("fe80::1%a b/c");  // characters are the caller's to judge
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd->zone, "a b/c");

  // A "%" needs text on both sides; an empty zone is refused, not reported as absent.
  EXPECT_FALSE(parseIPv6("fe80::1%").has_value());
  EXPECT_FALSE(parseIPv6("%eth0").has_value());
}

}  // namespace
}  // namespace kestrove::desktop
