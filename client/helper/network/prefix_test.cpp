/*
 * Checks prefix parsing, subtraction and the blocked-address list, mostly by comparing canonical
 * text, so a stray host bit or a changed order fails. Tables cover parsing and subtraction first.
 * The blocked list is then probed with single addresses near range borders and compared with a
 * slow reference built on `subtractPrefix`, so that comparison means something only while the
 * subtraction table passes.
 */
#include "client/helper/network/prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrove::helper {
namespace {

using Texts = std::vector<std::string>;

Texts texts(const std::vector<Prefix>& list) {
  Texts out;
  for (const Prefix& p : list) out.push_back(prefixText(p));
  return out;
}

TEST(Prefix, ParsesCanonicalFormsAndClearsHostBits) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  constexpr Case kCases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"2001:DB8:0:0::1/64", "2001:db8::/64"},
      {"::1", "::1/128"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/33", nullptr},
      {"::/129", nullptr},
      {"10.0.0.0/08", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"010.0.0.1", nullptr},
      {"fe80::1%eth0", nullptr},
      {"example.com", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::optional<Prefix> p = parsePrefix(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(p.has_value());
    } else {
      // An ASSERT, because the next line dereferences `p`; it ends the whole test, so later cases
      // do not run.
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(prefixText(*p), c.canonical);
    }
  }
}

TEST(Prefix, SubtractPrefix) {
  struct Case {
    const char* a;
    const char* b;
    Texts result;
  };
  const Case kCases[] = {
      // A prefix without its own first half is its second half.
      {"10.0.0.0/8", "10.0.0.0/9", {"10.128.0.0/9"}},
      {"10.0.0.0/8", "10.128.0.0/9", {"10.0.0.0/9"}},
      {"10.0.0.0/8", "10.0.0.0/8", {}},
      {"10.1.0.0/16", "10.0.0.0/8", {}},
      {"10.0.0.0/8", "11.0.0.0/8", {"10.0.0.0/8"}},
      {"10.0.0.0/8", "::/0", {"10.0.0.0/8"}},  // families never overlap
      {"10.0.0.0/30", "10.0.0.1/32", {"10.0.0.0/32", "10.0.0.2/31"}},
      {"::/0", "8000::/1", {"::/1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " - " + c.b);
    EXPECT_EQ(texts(subtractPrefix(*parsePrefix(c.a), *parsePrefix(c.b))), c.result);
  }
}

// Whether `address` lies inside any of the prefixes.
bool covered(const Texts& list, const std::string& address) {
  // An address without a length parses at full length, so overlapping it means containing it.
  const Prefix a = *parsePrefix(address);
  for (const std::string& t : list) {
    if (overlaps(*parsePrefix(t), a)) return true;
  }
  return false;
}

TEST(BlockedAddresses, EverythingButTheLocalRangesAndTheBypass) {
  const Texts none = blockedAddresses(std::vector<std::string>{});
  struct Case {
    const char* address;
    bool blocked;
  };
  constexpr Case kCases[] = {
      {"0.0.0.0", true},          {"9.255.255.255", true},    {"11.0.0.0", true},
      {"172.15.255.255", true},   {"172.32.0.0", true},       {"192.167.255.255", true},
      {"169.253.255.255", true},  {"255.255.255.255", true},  {"2001:db8::1", true},
      {"::", true},               {"ff01::1", true},          {"fe7f:ffff::1", true},
      {"127.0.0.1", false},       {"10.1.2.3", false},        {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.1", false},     {"169.254.1.1", false},
      {"::1", false},             {"fd00::1", false},         {"fe80::1", false},
      {"ff02::1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(covered(none, c.address), c.blocked);
  }
  // Canonical, disjoint and sorted within each family: every text parses back to itself.
  for (const std::string& t : none) EXPECT_EQ(prefixText(*parsePrefix(t)), t);
}

TEST(BlockedAddresses, BypassEntries) {
  const Texts none = blockedAddresses(std::vector<std::string>{});
  // A bypass inside a local range changes nothing; one that is not an address is skipped.
  EXPECT_EQ(blockedAddresses(std::vector<std::string>{"10.9.9.9", "192.168.0.0/24"}), none);
  EXPECT_EQ(blockedAddresses(std::vector<std::string>{"not-an-address", "1.2.3.4/40", ""}), none);

  // Taking a /n out of a wider /k that covers it leaves n - k pieces in place of one, so the list
  // grows by n - k - 1: at most 23 for the /24, when k is 0.
  const Texts some = blockedAddresses(std::vector<std::string>{
      "198.51.100.7", "2001:db8::/32", "203.0.113.0/24"});
  EXPECT_FALSE(covered(some, "198.51.100.7"));
  EXPECT_TRUE(covered(some, "198.51.100.6"));
  EXPECT_TRUE(covered(some, "198.51.100.8"));
  EXPECT_FALSE(covered(some, "203.0.113.200"));
  EXPECT_TRUE(covered(some, "203.0.114.0"));
  EXPECT_FALSE(covered(some, "2001:db8:ffff::1"));
  EXPECT_TRUE(covered(some, "2001:db9::"));
  // One /32 more costs at most 31 more prefixes than before.
  EXPECT_LE(some.size(), none.size() + 31 + 30 + 23);
}

// The ranges taken out one by one, each list entry split with `subtractPrefix`: the plain form
// of the computation, which the fast one must match exactly (order included).
Texts referenceBlocked(const std::vector<std::string>& bypass) {
  std::vector<Prefix> list = {*parsePrefix("0.0.0.0/0"), *parsePrefix("::/0")};
  std::vector<std::string> exclusions(kLocalRanges.begin(), kLocalRanges.end());
  exclusions.insert(exclusions.end(), bypass.begin(), bypass.end());
  for (const std::string& e : exclusions) {
    const std::optional<Prefix> b = parsePrefix(e);
    if (!b) continue;
    std::vector<Prefix> next;
    // A piece that `b` does not touch comes back unchanged, and one inside `b` vanishes. Pieces
    // take their parent's place, which keeps IPv4 before IPv6 and addresses ascending.
    for (const Prefix& a : list) {
      for (const Prefix& p : subtractPrefix(a, *b)) next.push_back(p);
    }
    list.swap(next);
  }
  return texts(list);
}

TEST(BlockedAddresses, MatchesTakingTheRangesOutOneByOne) {
  // A fixed seed repeats the same entries in each run, so the round number is enough to find a
  // failure again. The state must not be zero, or these shifts would keep it zero.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The third set removes both families whole and leaves an empty list; the fourth takes the first
  // and last address of each family.
  const std::vector<std::vector<std::string>> fixed = {
      {},
      {"0.0.0.0/0"},
      {"::/0", "0.0.0.0/1", "128.0.0.0/1"},
      {"255.255.255.255", "0.0.0.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::"},
      {"11.0.0.0/8", "11.1.0.0/16", "11.0.0.0/8"},  // nested and repeated
  };
  for (const auto& bypass : fixed) EXPECT_EQ(blockedAddresses(bypass), referenceBlocked(bypass));
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> bypass;
    const int n = static_cast<int>(next() % 30);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t r = next();
      // IPv6 lengths run from 32 to 128, IPv4 lengths from 1 to 32. Few distinct middle groups
      // make overlaps likely, and short lengths often leave host bits for parsing to clear.
      if (r % 3 == 0) {
        bypass.push_back("2001:db8:" + std::to_string(r % 7) + "::" + std::to_string(r % 9) + "/" +
                         std::to_string(32 + r % 97));
      } else {
        bypass.push_back(std::to_string(r % 256) + "." + std::to_string((r >> 8) % 4) + ".0.0/" +
                         std::to_string(1 + (r >> 16) % 32));
      }
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(blockedAddresses(bypass), referenceBlocked(bypass));
  }
}

}  // namespace
}  // namespace kestrove::helper
