/*
 * Checks the failure codes, the diagnostic line, the nonces and the host and URL checks, mostly
 * with tables of inputs and expected results. Random sources with known behaviour make the nonce
 * predictable or make it fail, and a pipe stands in for standard error. `SCOPED_TRACE` names the
 * table row in a failure message.
 */
#include "client/helper/os/common.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/base/testing/fake_random.h"

namespace kestrove::helper {
namespace {

TEST(CleanError, KeepsWireCodesAndHidesEverythingElse) {
  struct Case {
    const char* name;
    Error error;
    std::string_view want;
  };
  // The rows separate the two sources of a failure's text, its own code and its message.
  // AUTH_INVALID is a real code that is not among the wire codes, and a wrapped failure does not
  // take over the code of the one inside it.
  const Case cases[] = {
      {"a wire code", failure(ErrorCode::STORAGE_FAILED), "STORAGE_FAILED"},
      {"a plain failure whose text is a wire code", Error::plain("STORAGE_FAILED"),
       "STORAGE_FAILED"},
      {"an operating-system failure", osFailure("open /x", ENOENT), "COMPONENTS_UNAVAILABLE"},
      {"a code that does not cross the socket", Error(ErrorCode::AUTH_INVALID),
       "COMPONENTS_UNAVAILABLE"},
      {"a text that only contains a code", Error::plain("x: INVALID_INPUT"),
       "COMPONENTS_UNAVAILABLE"},
      {"a wrapped failure without a code of its own",
       Error::wrap("context", failure(ErrorCode::CANCELLED)), "COMPONENTS_UNAVAILABLE"},
      {"the last wire code", failure(ErrorCode::CONTROL_UNAVAILABLE), "CONTROL_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanError(c.error), c.want);
    EXPECT_EQ(cleanError(Status(c.error)), c.want);
  }
  EXPECT_EQ(cleanError(okStatus()), "");
  // Each wire code must come back as itself, so a code whose name matched an earlier entry would
  // be noticed.
  for (const ErrorCode code : kWireCodes) EXPECT_EQ(wireCode(failure(code)), code);
}

TEST(OsFailure, CarriesTheSystemMessageAndNoCode) {
  const Error e = osFailure("open /nowhere", ENOENT);
  EXPECT_EQ(e.ownCode(), std::nullopt);
  // The wording is glibc's for ENOENT in the C locale, in which a program starts.
  EXPECT_EQ(e.message(), "open /nowhere: No such file or directory");
}

TEST(LogCode, WritesOneLineOfTheCleanCode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  logCode("kestrove-network", "NETWORK_CONFLICT", fds[1]);
  // This text is no wire code, so the path in it must not show up in the output.
  logCode("kestrove-network", "open /x: denied", fds[1]);
  ::close(fds[1]);
  char buf[256];
  // Both lines, 42 and 48 bytes, are already in the pipe, so a single `read` into 256 bytes
  // returns them together.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
            "kestrove-network-helper: NETWORK_CONFLICT\n"
            "kestrove-network-helper: COMPONENTS_UNAVAILABLE\n");
}

TEST(Nonce, IsFortyEightLowerCaseHexDigitsOfTwentyFourBytes) {
  // The source repeats its two bytes: twelve times AB 01 makes 24 bytes, which are written as 48
  // digits.
  FixedRandom fixed(std::string("\xAB\x01", 2));
  EXPECT_EQ(nonce(fixed), "ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01ab01");
  const std::string a = nonce();
  const std::string b = nonce();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two values of 192 random bits are equal with a chance of 1 in 2^192, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
}

TEST(NonceDeathTest, AnUnavailableSourceStopsTheProcess) {
  FailingRandom failing;
  // The statement runs in a child process, so the exit does not end the test program. The text is
  // matched against the child's standard error.
  EXPECT_EXIT(nonce(failing), ::testing::ExitedWithCode(1), "random source unavailable");
}

TEST(StringHash, IsTheHexDigestOfTheBytes) {
  EXPECT_EQ(*stringHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*stringHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Host, AcceptsAddressLiteralsAndDomainNames) {
  struct Case {
    std::string text;
    bool host;
    bool domain;
  };
  static const std::string kLongLabel(63, 'a');
  static const std::string kTooLongLabel(64, 'a');
  // Three labels of 63, three dots and 61 more make 189 + 3 + 61 = 253. One more "b" gives a last
  // label of 62, which is still allowed, so only the total of 254 can refuse that name.
  static const std::string kLongName =
      kLongLabel + "." + kLongLabel + "." + kLongLabel + "." + std::string(61, 'b');  // 253 bytes
  // A domain is also a host in each row, but not the reverse: the IPv6 literals are hosts only.
  // The NUL row passes its length, as the string would otherwise end after "a".
  static const Case kCases[] = {
      {"example.com", true, true},
      {"a-b.c0", true, true},
      {"EXAMPLE.Com", true, true},
      {"localhost", true, true},
      {"192.0.2.1", true, true},  // also a valid dotted name
      {"2001:db8::1", true, false},
      {"::ffff:192.0.2.1", true, false},
      {"fe80::1%eth0", false, false},
      {"", false, false},
      {"-a.com", false, false},
      {"a-.com", false, false},
      {"a..com", false, false},
      {"a.com.", false, false},
      {".a.com", false, false},
      {"a_b.com", false, false},
      {"exa mple.com", false, false},
      {"bücher.de", false, false},
      {kLongLabel, true, true},
      {kTooLongLabel, false, false},
      {kLongName, true, true},
      {kLongName + "b", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(host(c.text), c.host);
    EXPECT_EQ(domain(c.text), c.domain);
  }
}

TEST(SafeOrigin, GivesTheOriginOfPlainHTTPSURLsOnly) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  static constexpr Case kCases[] = {
      {"https://control.example.com/api/v1?x=1", "https://control.example.com"},
      {"HTTPS://control.example.com:8443/", "https://control.example.com:8443"},
      {"https://[2001:db8::1]:443/x", "https://[2001:db8::1]:443"},
      {"http://control.example.com/", ""},
      {"https://user@control.example.com/", ""},
      {"https://user:pw@control.example.com/", ""},
      {"https://control.example.com/#frag", ""},
      {"https:///path", ""},
      {"https:opaque", ""},
      {"ftp://control.example.com/", ""},
      {"https://bad host/", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(safeOrigin(c.url), c.want);
  }
}

}  // namespace
}  // namespace kestrove::helper
