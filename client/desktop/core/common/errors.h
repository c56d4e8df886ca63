// The desktop client's error vocabulary: the fixed user message of every error code and the one
// error type `AppError`. The text checks the record validations share are in validation.h.
#pragma once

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

}  // namespace kestrove::desktop
