// The one shape of every HTTPS request of the desktop client, the one-slot interface that carries
// it, and how an answer is judged: `RequireSuccess` maps a status to an error code for the kind of
// request, with `RetryAfter` reading the delay of a "429".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::desktop {

struct HTTPRequest {
  std::string URL;                             // absolute https URL
  std::string Method;                          // "GET" or "POST"; empty means "GET"
  std::map<std::string, std::string> Headers;  // name -> one value
  std::string Body;                            // empty for none
  std::int64_t MaxBytes = 0;  // limit of the response body; 0 means 524288, negative is refused
};

struct HTTPResponse {
  std::int64_t Status = 0;
  // Lower-case name -> its values joined with "," (no space).
  std::map<std::string, std::string> Headers;
  // The body with every run of invalid UTF-8 bytes replaced by one U+FFFD.
  std::string Body;
};

inline constexpr std::int64_t kDefaultMaxBytes = 524288;

// The "CONTROL_UNAVAILABLE" of an answer whose body is longer than the request's `MaxBytes`:
// nothing past the limit was read. A transport gives exactly this for that case, so a caller can
// tell a long answer from a failed exchange.
Error bodyOverLimitError();
bool isBodyOverLimit(const Error& err);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `request` and returns the answer; `ctx` carries the caller's cancellation.
  virtual Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) = 0;
};

// Request kinds, as `RequireSuccess` judges their answers.
inline constexpr std::string_view kRequestLogin = "login";
inline constexpr std::string_view kRequestAccount = "account";
inline constexpr std::string_view kRequestSubscription = "subscription";
inline constexpr std::string_view kRequestPublic = "public";

// Success for a 2xx answer; otherwise the error for the kind of request: 429 "RATE_LIMITED" with
// the delay from "retry-after"; 401 and 403 "LOGIN_FAILED" (login), "AUTH_INVALID" (account),
// "SUBSCRIPTION_CREDENTIAL_INVALID" (subscription), else "CONTROL_UNAVAILABLE"; any other status
// below 500 of a login "LOGIN_FAILED"; the rest "CONTROL_UNAVAILABLE". `nowMs` is the wall clock
// in Unix milliseconds.
Status RequireSuccess(std::int64_t status, const std::map<std::string, std::string>& headers,
                      std::string_view body, std::string_view kind, std::int64_t nowMs);

// The delay in milliseconds that a "retry-after" value asks for, at least 1000: 30000 for an
// empty or unreadable value, 1000 for white space only; a number of seconds (decimal or
// hexadecimal floating point; capped at 2^53 - 1 ms), or an HTTP date (IMF-fixdate, RFC 850 or
// asctime form) minus `nowMs`.
std::int64_t RetryAfter(std::string_view value, std::int64_t nowMs);

}  // namespace kestrove::desktop
