/*
 * Checks which address texts the parsers accept, which numbers they yield and how IPv6 addresses
 * are written back. The tests are mostly tables of accepted and refused texts, traced by the text
 * itself. Canonical output is tested by parsing a text and formatting the groups found, so those
 * cases depend on parser and formatter together. Zones get their own test, as one function keeps
 * them and the other refuses the text.
 */
#include "client/base/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove {
namespace {

TEST(IPv4Literal, AcceptsOnlyDottedDecimalWithoutLeadingZeros) {
  struct Case {
    std::string_view text;
    bool ok;
    IPv4Address bytes;
  };
  // The refused texts cover each rule by itself: a value above 255, a leading zero, too few or too
  // many fields, an empty field, and foreign characters before, inside or after the address.
  // "1.2.3.1000" fails through its fourth digit, which is left over once three have been read.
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
    auto got = parseIPv6Literal(c.text);
    // An empty canonical text marks a refusal; it cannot be mistaken for a result, since even the
    // all-zero address is written "::".
    ASSERT_EQ(got.has_value(), !c.canonical.empty());
    if (got) {
      EXPECT_FALSE(got->zone.has_value());
      EXPECT_EQ(formatIPv6(got->groups), c.canonical);
    }
  }
}

TEST(IPv6Literal, KeepsTheZoneTextForTheCaller) {
  // The dot in the zone must not be taken for an embedded IPv4 address, which holds because the
  // zone is cut off before the groups are read.
  auto got = parseIPv6Literal("fe80::1%eth0.5");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->zone.has_value());
  EXPECT_EQ(*got->zone, "eth0.5");
  EXPECT_EQ(formatIPv6(got->groups), "fe80::1");

  auto odd = parseIPv6Literal("fe80::1%a b/c");  // characters are the caller's to judge
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd->zone, "a b/c");

  // A "%" with nothing after it is refused outright, whereas "%eth0" has a zone but leaves an
  // empty address, which lacks its eight groups.
  EXPECT_FALSE(parseIPv6Literal("fe80::1%").has_value());
  EXPECT_FALSE(parseIPv6Literal("%eth0").has_value());
}

TEST(IPv4Literal, CanonicalOnly) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"1.2.3.4", true},    {"0.0.0.0", true},   {"255.255.255.255", true}, {"1.2.3.04", false},
      {"1.2.3", false},     {"1.2.3.4.", false}, {"256.1.1.1", false},      {"0x7f.0.0.1", false},
      {"1.2.3.4.5", false}, {"", false},         {"1..2.3", false},         {"1.2.3.1234", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseIPv4(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(parseIPv4("10.0.200.7"), (IPv4Address{10, 0, 200, 7}));
}

TEST(IPv6Literal, AddressWithoutZone) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // "1:2:3:4:5:6:7::" is valid because seven groups leave one for the gap to fill, while the same
  // text without "::" is a group short. "fe80::1%en0" fails for its zone alone: parseIPv6Literal
  // would accept it.
  static constexpr Case kCases[] = {
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7::", true},
      {"::ffff:1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"ABCD:ef::12", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1::2::3", false},
      {"::1:2:3:4:5:6:7:8", false},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7", false},
      {"12345::", false},
      {":1::", false},
      {"1:", false},
      {":::", false},
      {"fe80::1%en0", false},  // zone
      {"::1.2.3.04", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1.2.3.4", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parseIPv6(c.text).has_value(), c.valid);
  }
  auto mapped = parseIPv6("::ffff:1.2.3.4");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(isIPv4Mapped(*mapped));
  // The four decimal fields end up in the last two groups, two bytes in each: 1.2 is 0x0102 and
  // 3.4 is 0x0304.
  EXPECT_EQ((*mapped)[6], 0x0102);
  EXPECT_EQ((*mapped)[7], 0x0304);
  auto gap = parseIPv6("1:0:0:2::3");
  ASSERT_TRUE(gap.has_value());
  // Five groups are written, so "::" stands for three zeros, at positions 4 to 6; the zeros
  // written out at positions 1 and 2 stay where they are.
  EXPECT_EQ(*gap, (IPv6Groups{1, 0, 0, 2, 0, 0, 0, 3}));
  // The first group is 1, and a mapped address needs its first five groups to be zero.
  EXPECT_FALSE(isIPv4Mapped(*gap));
}

}  // namespace
}  // namespace kestrove
