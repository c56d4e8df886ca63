#include "client/desktop/core/common/url.h"
#include "client/base/testing/error_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove::desktop {
namespace {

TEST(HTTPSURL, NormalisesTheOperatorsAddresses) {
  struct Case {
    std::string_view text;
    std::string_view normalised;
  };
  static constexpr Case kCases[] = {
      {"HTTPS://API.Example.COM/v1?Q=A", "https://api.example.com/v1?Q=A"},
      {"https://h", "https://h/"},
      {"https://h:443/x", "https://h/x"},
      {"https://h:00443/x", "https://h/x"},
      {"https://h:8443/x", "https://h:8443/x"},
      {"https://h:08443/x", "https://h:8443/x"},
      {"https://h:0/", "https://h:0/"},
      {"https://h:/", "https://h/"},
      {"https://@h/", "https://h/"},   // empty user information is dropped
      {"https://:@h/", "https://h/"},  //
      // Dot segments, also when written encoded.
      {"https://h/a/b/../c", "https://h/a/c"},
      {"https://h/a/..", "https://h/"},
      {"https://h/..", "https://h/"},
      {"https://h/../../a", "https://h/a"},
      {"https://h/a/.", "https://h/a/"},
      {"https://h/a/./b", "https://h/a/b"},
      {"https://h/a/%2e%2E/b", "https://h/b"},
      {"https://h/a/%2E", "https://h/a/"},
      {"https://h//a//", "https://h//a//"},  // empty segments stay
      {"https://h/a//../b", "https://h/a/b"},
      // Percent forms: escapes as written stay, raw bytes a path may not hold get encoded.
      {"https://h/%41b", "https://h/%41b"},
      {"https://h/a%20b", "https://h/a%20b"},
      {"https://h/\xE4\xB8\xAD", "https://h/%E4%B8%AD"},
      {"https://h/a\"b", "https://h/a%22b"},
      {"https://h/p?x=%zz&y=\"", "https://h/p?x=%zz&y=\""},  // the query stays as it is
      {"https://h/?", "https://h/?"},
      {"https://1.2.3.4/", "https://1.2.3.4/"},
      {"https://example.123x/", "https://example.123x/"},  // not a number label
      {"https://[2001:DB8::ABCD]:443/", "https://[2001:db8::abcd]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto url = HTTPSURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().describe();
    EXPECT_EQ(url->toString(), c.normalised);
    // Normalising again changes nothing.
    auto again = HTTPSURL(url->toString());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->toString(), c.normalised);
  }
}

TEST(HTTPSURL, RefusesWhatCouldMisleadTheTrustTest) {
  static constexpr std::string_view kCases[] = {
      "http://h/",         // not https
      "https:h",           // opaque
      "https:///p",        // no host
      "https://:8443/",    // port without host name
      "https://h/#frag",   // fragment
      "https://h/a%2fb",   // encoded solidus
      "https://h/a%5Cb",   // encoded backslash
      "https://h/a%00b",   // encoded zero byte
      "https://h\\x/",     // backslash
      "https://h/a\\b",    //
      "https://h/a b",     // space
      "https://h/\t",      // control character
      "https://user@h/",   // user name
      "https://:pw@h/",    // password
      "https://h:65536/",  // port out of range
      "https://h:999999999999999999999/",
      "https://%C3%A9.com/",          // non-ASCII host name
      "https://\xC3\xA9.com/",        //
      "https://\xE2\x84\xAA.com/",    // Kelvin sign: folds to "k" but is not ASCII
      "https://h%25x/",               // "%" in a host name
      "https://a<b/",                 //
      "https://a]b/",                 //
      "https://1.2.3.04/",            // IPv4 in another form than canonical dotted decimal
      "https://1.2.3/",               //
      "https://0x7f.1/",              //
      "https://1.2.3.4./",            //
      "https://2130706433/",          //
      "https://example.123/",         // numeric last label that is no address
      "https://example.0x1f./",       //
      "https://[fe80::1%25eth0]/",    // zone
      "https://[::ffff:127.0.0.1]/",  // IPv4-mapped
      "https://[::ffff:7f00:1]/",     //
      "https://[1.2.3.4]/",           // brackets around no IPv6 address
      "https://[example.com]/",       //
      "https://[1::2::3]/",           //
      "https://1::2:80/",             // IPv6 without brackets is ambiguous
      "",
      "not a url",
  };
  for (std::string_view text : kCases) {
    SCOPED_TRACE(std::string(text));
    auto url = HTTPSURL(text);
    ASSERT_FALSE(url.ok()) << url->toString();
    EXPECT_EQ(url.error().ownCode(), ErrorCode::INVALID_INPUT);
  }
}

TEST(IPv6URLHost, CompressesTheFirstLongestZeroRun) {
  struct Case {
    IPv6Groups address;
    std::string_view text;
  };
  static constexpr Case kCases[] = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},     // first of equal runs
      {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"},  // single zero
      {{0x2001, 0x0db8, 0, 0, 0, 0, 0xABCD, 0x000F}, "2001:db8::abcd:f"},
      {{0, 0, 0, 0, 0, 0xFFFF, 0xC000, 0x0280}, "::ffff:c000:280"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ipv6URLHost(c.address), c.text);
  }
}

TEST(TrustedURL, MatchesOriginsByNormalisedHostAndPort) {
  const std::vector<std::string> origins = {"https://API.example.com",
                                            "https://cdn.example.com:8443/"};
  struct Case {
    std::string_view text;
    std::string_view trusted;  // empty: refused
  };
  static constexpr Case kCases[] = {
      {"https://api.example.com/v1/../v2?x=1", "https://api.example.com/v2?x=1"},
      {"HTTPS://API.EXAMPLE.COM:443", "https://api.example.com/"},
      {"https://cdn.example.com:8443/f", "https://cdn.example.com:8443/f"},
      {"https://cdn.example.com/f", ""},          // other port
      {"https://api.example.com:8443/", ""},      //
      {"https://evil.example.com/", ""},          //
      {"https://api.example.com.evil.net/", ""},  //
      {"http://api.example.com/", ""},            // not https
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto result = TrustedURL(c.text, origins);
    if (c.trusted.empty()) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().ownCode(), ErrorCode::INVALID_INPUT);
    } else {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, c.trusted);
    }
  }
}

TEST(TrustedURL, OriginsMustBeBareAndWellFormedUpToTheMatch) {
  const std::string url = "https://h.example/x";
  // An origin listed with a path or a query is no origin.
  for (const std::vector<std::string>& origins :
       {std::vector<std::string>{"https://h.example/api/"},
        std::vector<std::string>{"https://h.example/?a"},
        std::vector<std::string>{"https://h.example/?"}, std::vector<std::string>{}}) {
    EXPECT_EQ(TrustedURL(url, origins).error().ownCode(), ErrorCode::INVALID_INPUT);
  }
  // A malformed origin ahead of the match fails the test; after it, it is never looked at.
  EXPECT_EQ(failureCode(TrustedURL(url, {"http://bad", "https://h.example"})), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(failureCode(TrustedURL(url, {"https://h.example:x", "https://h.example"})), ErrorCode::INVALID_INPUT);
  auto result = TrustedURL(url, {"https://h.example", "http://bad"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "https://h.example/x");
  // The text's own error comes first.
  EXPECT_EQ(TrustedURL("https://user@h.example/", {"https://h.example"}).error().ownCode(),
            ErrorCode::INVALID_INPUT);
}

TEST(MirrorURLs, OneEntryPerOtherHttpsOrigin) {
  using List = std::vector<std::string>;
  struct Case {
    std::string_view url;
    List origins;
    List mirrors;
  };
  const Case cases[] = {
      {"https://a.example/r/x.json?v=2",
       {"https://a.example", "https://b.example", "https://b.example/"},
       {"https://a.example/r/x.json?v=2", "https://b.example/r/x.json?v=2",
        "https://b.example/r/x.json?v=2"}},
      // Another way of writing the same host counts as another host; non-https and unparsable
      // origins are skipped.
      {"https://a.example/f",
       {"https://A.example", "https://a.example:443", "http://c.example", "https://c.example:x",
        "https://d.example:8443"},
       {"https://a.example/f", "https://A.example/f", "https://a.example:443/f",
        "https://d.example:8443/f"}},
      {"https://a.example:%zz/f", {"https://b.example"}, {"https://a.example:%zz/f"}},
      {"https://a.example/f", {}, {"https://a.example/f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(MirrorURLs(c.url, c.origins), c.mirrors);
  }
}

}  // namespace
}  // namespace kestrove::desktop
