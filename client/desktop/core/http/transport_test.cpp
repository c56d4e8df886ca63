/*
 * Pins down how a server's answer becomes a delay or an error, mostly through tables of literal
 * expectations. Both clocks are fixed constants passed in as arguments, so the date cases give the
 * same delay on every run. The delay cases call `RetryAfter` directly and the status cases go
 * through `RequireSuccess` without headers. The last test joins the two by reading the delay back
 * out of the error for a 429.
 */
#include "client/desktop/core/http/transport.h"

#include <gtest/gtest.h>

#include <string>

#include "client/desktop/core/common/errors.h"
#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kNow1994 = 784111777000;
// Wed, 16 Dec 2026 00:00:00 GMT
constexpr std::int64_t kNow2026 = 1797379200000;

// One header text, the clock it is read against and the exact delay expected. The clock affects
// the result only where the text is a valid date.
struct RetryCase {
  std::string_view value;
  std::int64_t nowMs;
  std::int64_t delayMs;
};

// Fractions of a millisecond are dropped (1.0015 s is 1001.5 ms, giving 1001), results below 1000
// are raised to 1000, and large ones stop at 9007199254740991. Apart from white space, text that
// is neither a finite number nor a valid date gives 30000, so "1e400" takes the default while
// "1e300" takes the cap. For a date the clock is subtracted: 08:51:07 minus 08:49:37 is 90
// seconds, or 90000.
constexpr RetryCase kRetryCases[] = {
    {"", kNow1994, 30000},
    {"  ", kNow1994, 1000},
    {"\t\r\n", kNow1994, 1000},
    {"\xC2\xA0", kNow1994, 1000},  // no-break space is white space too
    // Seconds.
    {"0", kNow1994, 1000},
    {"1.5", kNow1994, 1500},
    {"1.0015", kNow1994, 1001},
    {"-5", kNow1994, 1000},
    {"120", kNow1994, 120000},
    {" 120 ", kNow1994, 120000},
    {"+2", kNow1994, 2000},
    {"2.", kNow1994, 2000},
    {".5e1", kNow1994, 5000},
    {"3E2", kNow1994, 300000},
    {"1e-400", kNow1994, 1000},  // underflows to zero
    {"0x1p3", kNow1994, 8000},   // hexadecimal floating point
    {"0X1.8P1", kNow1994, 3000},
    {"9007199254740.99", kNow1994, 9007199254740990},
    {"9007199254741", kNow1994, 9007199254740991},
    {"1e300", kNow1994, 9007199254740991},
    {"-1e300", kNow1994, 1000},
    {"1e400", kNow1994, 30000},  // out of range is infinite
    {"inf", kNow1994, 30000},
    {"-Infinity", kNow1994, 30000},
    {"NaN", kNow1994, 30000},
    // Not numbers.
    {"1,5", kNow1994, 30000},
    {"0x10", kNow1994, 30000},  // hexadecimal needs its exponent
    {"1_000", kNow1994, 30000},
    {"1e", kNow1994, 30000},
    {".", kNow1994, 30000},
    {"12 s", kNow1994, 30000},
    {"soon", kNow1994, 30000},
    // HTTP dates in the three forms.
    {"Sun, 06 Nov 1994 08:51:07 GMT", kNow1994, 90000},
    {"Sun, 06 Nov 1994 08:49:37 GMT", kNow1994, 1000},
    {"Sat, 05 Nov 1994 08:49:37 GMT", kNow1994, 1000},
    {"Sunday, 06-Nov-94 08:51:07 GMT", kNow1994, 90000},
    {"Sun Nov  6 08:51:07 1994", kNow1994, 90000},
    {"Sun Nov 06 08:51:07 1994", kNow1994, 90000},
    {"Mon, 07 Nov 1994 08:49:37 GMT", kNow1994, 86400000},
    // The weekday is not checked against the date.
    {"Fri, 06 Nov 1994 08:51:07 GMT", kNow1994, 90000},
    // A two-digit year more than 50 years ahead lies in the past century.
    {"Wednesday, 02-Jan-30 03:04:05 GMT", kNow2026, 1893553445000 - kNow2026},
    {"Sunday, 06-Nov-94 08:49:37 GMT", kNow2026, 1000},
    // Malformed dates.
    {" Sun, 06 Nov 1994 08:51:07 GMT", kNow1994, 30000},  // the date is read untrimmed
    {"Sun, 06 Nov 1994 08:51:07 UTC", kNow1994, 30000},
    {"Sun, 6 Nov 1994 08:51:07 GMT", kNow1994, 30000},
    {"sun, 06 nov 1994 08:51:07 GMT", kNow1994, 30000},
    {"Sun, 31 Nov 1994 08:51:07 GMT", kNow1994, 30000},
    {"Sun, 06 Nov 1994 24:00:00 GMT", kNow1994, 30000},
    {"Sun Nov 6 08:51:07 1994", kNow1994, 30000},
    {"Sun, 06 Nov 1994 08:51:07 GMT x", kNow1994, 30000},
};

TEST(RetryAfter, NumbersDatesAndDefaults) {
  for (const RetryCase& c : kRetryCases) {
    SCOPED_TRACE(std::string(c.value));
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row under its
    // trace.
    EXPECT_EQ(RetryAfter(c.value, c.nowMs), c.delayMs);
  }
}

TEST(RequireSuccess, StatusMapsToTheKindsError) {
  struct Case {
    std::int64_t status;
    std::string_view kind;
    std::optional<ErrorCode> code;  // nothing: success
  };
  // The kind picks the code: 403 is LOGIN_FAILED for a login, AUTH_INVALID for an account and
  // CONTROL_UNAVAILABLE for a public request. 429 outranks the kind, so a login gets RATE_LIMITED
  // there. Rows such as 299 and 300, or 499 and 500, sit on both sides of a range's edge.
  static constexpr Case kCases[] = {
      {200, kRequestLogin, std::nullopt},
      {204, kRequestPublic, std::nullopt},
      {299, kRequestAccount, std::nullopt},
      {401, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {403, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {401, kRequestAccount, ErrorCode::AUTH_INVALID},
      {403, kRequestAccount, ErrorCode::AUTH_INVALID},
      {401, kRequestSubscription, ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID},
      {403, kRequestSubscription, ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID},
      {403, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE},
      {401, "other", ErrorCode::CONTROL_UNAVAILABLE},
      {404, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {400, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {302, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {100, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {499, kRequestLogin, ErrorCode::LOGIN_FAILED},
      {500, kRequestLogin, ErrorCode::CONTROL_UNAVAILABLE},
      {503, kRequestLogin, ErrorCode::CONTROL_UNAVAILABLE},
      {404, kRequestAccount, ErrorCode::CONTROL_UNAVAILABLE},
      {404, kRequestSubscription, ErrorCode::CONTROL_UNAVAILABLE},
      {500, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE},
      {300, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE},
      {429, kRequestLogin, ErrorCode::RATE_LIMITED},
      {429, kRequestPublic, ErrorCode::RATE_LIMITED},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.kind));
    Status s = RequireSuccess(c.status, {}, "", c.kind, kNow1994);
    // A success row has no error to compare, so it must leave the loop body before `s.error()` is
    // reached.
    if (!c.code) {
      EXPECT_TRUE(s.ok());
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), *c.code);
  }
}

TEST(RequireSuccess, RateLimitCarriesTheDelay) {
  // A missing header counts as an empty value, hence the default of 30000 and not the floor of
  // 1000.
  Status missing = RequireSuccess(429, {}, "", kRequestAccount, kNow1994);
  // The code is asserted first because the next line dereferences what `AsAppError` returns for
  // this error.
  ASSERT_EQ(failureCode(missing), ErrorCode::RATE_LIMITED);
  EXPECT_EQ(AsAppError(missing.error())->RetryAfterMs, 30000);

  // The key is in lower case, the form `HTTPResponse` keeps header names in.
  Status seconds = RequireSuccess(429, {{"retry-after", "7"}}, "", kRequestAccount, kNow1994);
  ASSERT_FALSE(seconds.ok());
  EXPECT_EQ(CodeOf(seconds.error()), ErrorCode::RATE_LIMITED);
  EXPECT_EQ(AsAppError(seconds.error())->RetryAfterMs, 7000);

  // Shows that `nowMs` reaches the date arithmetic: against kNow2026 the same header would lie in
  // the past and give 1000.
  Status date = RequireSuccess(429, {{"retry-after", "Sun, 06 Nov 1994 08:51:07 GMT"}}, "",
                               kRequestLogin, kNow1994);
  ASSERT_EQ(failureCode(date), ErrorCode::RATE_LIMITED);
  EXPECT_EQ(AsAppError(date.error())->RetryAfterMs, 90000);
}

}  // namespace
}  // namespace kestrove::desktop
