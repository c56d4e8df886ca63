#include "client/base/url.h"
#include "client/base/testing/error_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove {
namespace {

TEST(ParseURL, SplitsAndDecodesTheParts) {
  struct Case {
    std::string_view text;
    std::string_view scheme, opaque, host, hostname, port, path, rawQuery, fragment;
    std::string_view written;  // toString()
  };
  static constexpr Case kCases[] = {
      {"HTTPS://Example.COM:8443/a%20b/c?x=1&y=%zz#frag%21", "https", "", "Example.COM:8443",
       "Example.COM", "8443", "/a b/c", "x=1&y=%zz", "frag!",
       "https://Example.COM:8443/a%20b/c?x=1&y=%zz#frag%21"},
      {"mailto:a@b.c", "mailto", "a@b.c", "", "", "", "", "", "", "mailto:a@b.c"},
      {"https://[FE80::1%25en0]:443/", "https", "", "[FE80::1%en0]:443", "FE80::1%en0", "443", "/",
       "", "", "https://[FE80::1%25en0]:443/"},
      {"file:///x", "file", "", "", "", "", "/x", "", "", "file:///x"},
      {"//h/p", "", "", "h", "h", "", "/p", "", "", "//h/p"},
      {"/a/../b?", "", "", "", "", "", "/a/../b", "", "", "/a/../b?"},
      {"a/b", "", "", "", "", "", "a/b", "", "", "a/b"},
      {"https://h:/", "https", "", "h:", "h", "", "/", "", "", "https://h:/"},
      // A path written with escapes that the default encoding would not use keeps them.
      {"https://h/%41%2fb", "https", "", "h", "h", "", "/A/b", "", "", "https://h/%41%2fb"},
      // Raw bytes that a path may not hold are written back encoded.
      {"https://h/\xE4\xB8\xAD\"", "https", "", "h", "h", "", "/\xE4\xB8\xAD\"", "", "",
       "https://h/%E4%B8%AD%22"},
      {"https://%E4%B8%AD.cn/", "https", "", "\xE4\xB8\xAD.cn", "\xE4\xB8\xAD.cn", "", "/", "", "",
       "https://%E4%B8%AD.cn/"},
      {"https://h/#", "https", "", "h", "h", "", "/", "", "", "https://h/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    auto url = parseURL(c.text);
    ASSERT_TRUE(url.ok()) << url.error().describe();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->opaque, c.opaque);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hostname(), c.hostname);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->toString(), c.written);
  }
}

TEST(ParseURL, UserInformation) {
  auto url = parseURL("https://us%40er:p%3Ass@h/");
  ASSERT_TRUE(url.ok());
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "us@er");
  EXPECT_EQ(url->user->password, "p:ss");
  EXPECT_EQ(url->toString(), "https://us%40er:p%3Ass@h/");

  // The last "@" ends the user information.
  url = parseURL("ss://a@b@host:8388");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->user->username, "a@b");
  EXPECT_FALSE(url->user->password.has_value());
  EXPECT_EQ(url->hostname(), "host");
  EXPECT_EQ(url->port(), "8388");

  url = parseURL("https://@h/");
  ASSERT_TRUE(url.ok());
  ASSERT_TRUE(url->user.has_value());
  EXPECT_EQ(url->user->username, "");
}

TEST(ParseURL, RefusesMalformedReferences) {
  static constexpr std::string_view kCases[] = {
      "https://h/\x01",       // control character
      "https://h/\x7F",       // DEL
      "https://h/#\n",        // control character in the fragment
      "https://h/%zz",        // malformed escape in the path
      "https://h/%4",         // escape cut short
      "https://h/%",          //
      "https://h/#%g0",       // malformed escape in the fragment
      "https://h:80a/",       // port that is not a number
      "https://h:-1/",        //
      "https://[::1]x/",      // junk after the IPv6 literal
      "https://[::1/",        // no closing bracket
      "https://h h/",         // characters a host may not hold
      "https://h^/",          //
      "https://h|x/",         //
      "https://h{x}/",        //
      "https://h%41/",        // escaped ASCII in a host
      "https://us er@h/",     // user information with a space
      "https://\xC3\xA9@h/",  // non-ASCII user information
      ":foo",                 // missing scheme
      "1a:b",                 // colon in the first segment of a relative reference
  };
  for (std::string_view text : kCases) {
    SCOPED_TRACE(std::string(text));
    auto url = parseURL(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().ownCode(), ErrorCode::INVALID_INPUT);
  }
}

TEST(URLEscaping, ModesKeepTheirOwnCharacters) {
  EXPECT_EQ(urlEscape("a b/?#@:", URLEncoding::Path), "a%20b/%3F%23@:");
  EXPECT_EQ(urlEscape("a b&=+", URLEncoding::QueryComponent), "a+b%26%3D%2B");
  EXPECT_EQ(urlEscape("u@s:r", URLEncoding::UserPassword), "u%40s%3Ar");
  EXPECT_EQ(urlUnescape("a+b%20c", URLEncoding::QueryComponent).valueOr(""), "a b c");
  EXPECT_EQ(urlUnescape("a+b", URLEncoding::Path).valueOr(""), "a+b");
  EXPECT_EQ(urlUnescape("%e4%B8%ad", URLEncoding::Host).valueOr(""), "\xE4\xB8\xAD");
  EXPECT_EQ(failureCode(urlUnescape("%2F", URLEncoding::Host)), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove
