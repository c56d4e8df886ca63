// The desktop client's error vocabulary: the fixed user message of every error code, the one
// error type `AppError`, and the small text checks that several record validations share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/error_code.h"
#include "client/base/result.h"

namespace kestrove::desktop {

// The client's single error type: a code and, for "RATE_LIMITED" only, a known retry delay.
struct AppError {
  ErrorCode Code = ErrorCode::CONTROL_UNAVAILABLE;
  std::int64_t RetryAfterMs = 0;

  // The user message of the code.
  std::string_view Error() const;
};

// An error carrying `code` with no retry delay.
kestrove::Error NewAppError(ErrorCode code);
// "RATE_LIMITED" with the delay the raiser knows.
kestrove::Error NewRateLimited(std::int64_t retryAfterMs);

// The first `AppError` along the error's chain, if any.
std::optional<AppError> AsAppError(const kestrove::Error& err);

// The code of the first `AppError` along the chain; "CONTROL_UNAVAILABLE" when there is none,
// and for an absent error (nullptr), so callers test for success before asking.
ErrorCode CodeOf(const kestrove::Error& err);
ErrorCode CodeOf(const kestrove::Error* err);
template <typename T>
ErrorCode CodeOf(const Result<T>& result) {
  return result.ok() ? ErrorCode::CONTROL_UNAVAILABLE : CodeOf(result.error());
}

// The fixed Simplified Chinese message of a code.
std::string_view UserMessage(ErrorCode code);
// The message for a code given as text; a text outside the table gets the message of
// "CONTROL_UNAVAILABLE".
std::string_view UserMessage(std::string_view code);

// The text's length in code points, the unit of every text limit in the client's validations.
std::size_t stringLength(std::string_view text);

bool validEmail(std::string_view text);
// An RFC 3339 date-time with a "Z" or a numeric offset.
bool validUTC(std::string_view text);
// A URL reference with a scheme (any scheme) and a host name, or an opaque one such as
// "mailto:a@b.c". The https-only rules are `HTTPSURL`'s (url.h).
bool validURL(std::string_view text);

// "^[a-f0-9]{64}$": a lower-case hexadecimal SHA-256 digest.
bool matchesDigest(std::string_view text);
// "^(0|[1-9][0-9]{0,29})$": a decimal byte count.
bool matchesByteCount(std::string_view text);

// The TLS client fingerprint names a share link may give, compared exactly.
inline constexpr std::array<std::string_view, 8> kFingerprints = {
    "chrome", "firefox", "safari", "edge", "ios", "android", "randomized", "hellochrome_120"};
bool validFingerprint(std::string_view name);

}  // namespace kestrove::desktop
