#include "client/desktop/core/common/validation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "client/base/testing/random_text.h"

namespace kestrove::desktop {
namespace {

TEST(StringLength, CountsCodePoints) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"\xED\xA0\x80", 1},       // lone surrogate form
      {"\xFF", 1},               // invalid byte
      {"a\xF0\x9F\x98\x80", 2},  // a and an emoji
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},
      {"\xC3", 1},          // truncated sequence
      {"\xE0\x80\x80", 3},  // overlong: three invalid bytes
      {"\xED\xA0", 2},      // surrogate form cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringLength(c.text), c.length);
  }
}

TEST(ValidEmail, Boundaries) {
  const std::string local(243, 'a');  // 243 + "@example.com" (12) = 255
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"user@example.com", true},
      {"o'neil+tag@mail.example.co", true},
      {".user@example.com", false},
      {"us..er@example.com", false},
      {"user.@example.com", false},
      {"user@example.c", false},
      {"user@example", false},
      {"user@-example.com", false},
      {"", false},
      {local + "@example.com", false},
      {local.substr(1) + "@example.com", true},  // 254
      {"user@example.com\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validEmail(c.text), c.valid);
  }
}

// The e-mail and byte-count checks are the forms' regular expressions written out by hand; they
// must accept exactly what the expressions do, over texts made of the characters that matter.
TEST(SharedPatterns, AcceptWhatTheirExpressionsAccept) {
  const RE2 email(
      R"(^[A-Za-z0-9_'+\-.]*[A-Za-z0-9_+\-]@(?:[A-Za-z0-9][A-Za-z0-9\-]*\.)+[A-Za-z]{2,}$)");
  const RE2 byteCount("^(0|[1-9][0-9]{0,29})$");
  ASSERT_TRUE(email.ok() && byteCount.ok());
  RandomText text(20261218);
  int addresses = 0;
  for (int i = 0; i < 50000; ++i) {
    // Shaped like an address, then now and then one character replaced by any of them.
    std::string address = text("aZ9_'+-.", 3) + "@";
    for (std::size_t labels = text.below(3); labels > 0; --labels) {
      address += text("aZ9-_.", 3) + ".";
    }
    address += text("aZz9", 3);
    if (text.below(4) == 0) {
      constexpr std::string_view kAny = "aZ9_'+-.@\n\xC3";
      address[text.below(address.size())] = kAny[text.below(kAny.size())];
    }
    const bool expected = address.front() != '.' &&
                          address.find("..") == std::string::npos &&
                          RE2::PartialMatch(address, email);
    ASSERT_EQ(validEmail(address), expected) << address;
    addresses += expected;
    const std::string count = i % 2 == 0 ? text("0123456789-", 4) : std::string(i % 33, '9');
    ASSERT_EQ(matchesByteCount(count), RE2::PartialMatch(count, byteCount)) << count;
  }
  EXPECT_GT(addresses, 100) << "the texts must hold addresses as well as non-addresses";
}

TEST(ValidUTC, Boundaries) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"2024-02-29T00:00:00Z", true},       {"2023-02-29T00:00:00Z", false},
      {"2000-02-29T12:00:00Z", true},       {"1900-02-29T12:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T08:00:00+08:00", true},  {"2024-01-01T08:00:00-23:59", true},
      {"2024-01-01T08:00:00+24:00", false}, {"2024-01-01T00:00:00.123456789Z", true},
      {"2024-01-01T24:00:00Z", false},      {"2024-01-01T23:59:60Z", false},
      {"2024-01-01T23:60:00Z", false},      {"2024-01-01T00:00:00z", false},
      {"2024-01-01t00:00:00Z", false},      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00Z\n", false},    {"2024-01-01 00:00:00Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(validUTC(c.text), c.valid);
  }
}

TEST(ValidURL, AnySchemeWithAHostOrAnOpaquePart) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"https://example.com/path?q=1#top", true},
      {"ftp://files.example.com", true},
      {"custom+scheme://h:8080", true},
      {"mailto:a@b.c", true},      // opaque
      {"urn:isbn:123", true},      //
      {"file:///x", false},        // empty host
      {"http://:80/", false},      // a port but no host name
      {"//example.com/x", false},  // no scheme
      {"/relative/path", false},
      {"example.com", false},
      {"", false},
      {"https:", false},
      {"https://h/\x01", false},  // control character
      {"https://h/%zz", false},   // malformed escape
      {"https://h:8o/", false},   // port that is not a number
      {"https://h h/", false},    // character a host may not hold
      {"https://[::1/", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(validURL(c.text), c.valid);
  }
}

TEST(SharedPatterns, DigestAndByteCount) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(matchesDigest(digest));
  EXPECT_TRUE(matchesDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(matchesDigest(std::string(64, 'A')));
  EXPECT_FALSE(matchesDigest(std::string(63, 'a')));
  EXPECT_FALSE(matchesDigest(std::string(65, 'a')));
  EXPECT_FALSE(matchesDigest(digest + "\n"));
  EXPECT_FALSE(matchesDigest(""));

  // Every byte value at every place (the check reads eight bytes at a time, so a fault may sit
  // in one lane only): accepted exactly when it is a digit or a lower-case letter a to f.
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    for (std::size_t at = 0; at < digest.size(); ++at) {
      std::string text = digest;
      text[at] = c;
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      EXPECT_EQ(matchesDigest(text), hex);
    }
  }

  for (std::string_view ok : {"0", "1", "123456789012345678901234567890"}) {
    EXPECT_TRUE(matchesByteCount(ok)) << ok;
  }
  for (std::string_view bad : {"", "007", "00", "-1", "1.0", "1234567890123456789012345678901"}) {
    EXPECT_FALSE(matchesByteCount(bad)) << bad;
  }
}

TEST(SharedPatterns, Fingerprints) {
  for (auto name : kFingerprints) EXPECT_TRUE(validFingerprint(name)) << name;
  for (std::string_view bad : {"Chrome", "chrome ", "", "qq", "hellochrome_100"}) {
    EXPECT_FALSE(validFingerprint(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrove::desktop
