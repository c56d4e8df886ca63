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
#include "client/protocol/helper_wire.h"
#include "client/protocol/hosts.h"

namespace kestrove::helper {

// The wire codes in the order in which a failure's text is matched against them.
using protocol::kWireCodes;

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

// The host checks of the wire (client/protocol/hosts.h): `host` is an IP address literal or a
// `domain`, a DNS name of 1 to 253 bytes in labels of 1 to 63 letters, digits and hyphens.
using protocol::domain;
using protocol::host;

// For a URL that parses, has the scheme "https" (any letter case), a host, no user information
// and no fragment: "https://" and its host (with the port when one is written). Otherwise "".
std::string safeOrigin(std::string_view url);

}  // namespace kestrove::helper
