// Failures of the helper and the small validators its parts share.
//
// Every failure in the helper ends as one of the twelve codes that may cross its socket. A helper
// either fails with one of them or passes an operating-system failure on unchanged; `cleanError`
// turns anything that is not a wire code into "COMPONENTS_UNAVAILABLE".
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "client/base/error_code.h"
#include "client/base/random.h"
#include "client/base/result.h"

namespace kestrove::helper {

// The wire codes in the order in which a failure's text is matched against them.
inline constexpr std::array<ErrorCode, 12> kWireCodes = {
    ErrorCode::CANCELLED,
    ErrorCode::INVALID_INPUT,
    ErrorCode::NO_COMPATIBLE_NODES,
    ErrorCode::PERMISSION_REQUIRED,
    ErrorCode::NETWORK_CONFLICT,
    ErrorCode::COMPONENTS_UNAVAILABLE,
    ErrorCode::CONNECT_TIMEOUT,
    ErrorCode::NETWORK_RECOVERY_REQUIRED,
    ErrorCode::UPDATE_VERIFY_FAILED,
    ErrorCode::UPDATE_DOWNLOAD_FAILED,
    ErrorCode::STORAGE_FAILED,
    ErrorCode::CONTROL_UNAVAILABLE,
};

// A failure whose text is the code.
inline Error failure(ErrorCode code) {
  return Error(code);
}

// A failed operating-system call: the text "<what>: <system message>", no code.
Error osFailure(std::string_view what, int err);

// The failure's text: its own code's name when it has one, else its message.
std::string failureText(const Error& error);

// "" for success; the failure's text when it is a wire code; otherwise "COMPONENTS_UNAVAILABLE".
std::string_view cleanError(const Status& status);
std::string_view cleanError(const Error& error);
// The wire code `cleanError` gives for a failure.
ErrorCode wireCode(const Error& error);

// The helper's one diagnostic line: the product id, "-helper:", a space, the code, a line feed.
std::string diagnosticLine(std::string_view productId, std::string_view code);
// Writes the diagnostic line for `cleanError` of a failure whose text is `code` to `fd`
// (standard error unless told otherwise), in one write.
void logCode(std::string_view productId, std::string_view code, int fd = 2);

// 24 bytes from `source` as 48 lower-case hexadecimal digits: session tickets, journal ids and
// temporary-file names. A source that fails stops the process with the fatal error "random source
// unavailable", since nothing the helper does is safe without fresh random values.
std::string nonce(RandomSource& source);
// The same from the operating system's generator.
std::string nonce();

// Lower-case hexadecimal SHA-256 of the text's bytes.
Result<std::string> stringHash(std::string_view text);

// An IP address literal (IPv4 in dotted decimal, or IPv6), else `domain`.
bool host(std::string_view text);
// 1 to 253 bytes of dot-separated labels, each 1 to 63 ASCII letters, digits and hyphens, not
// beginning or ending with a hyphen.
bool domain(std::string_view text);

// For a URL that parses, has the scheme "https" (any letter case), a host, no user information
// and no fragment: "https://" and its host (with the port when one is written). Otherwise "".
std::string safeOrigin(std::string_view url);

}  // namespace kestrove::helper
