/*
 * Reduces failures to the codes that may leave the helper, and supplies its diagnostic line,
 * nonces, text digest and URL origins. `wireCode` compares a failure's text with the wire codes,
 * and both forms of `cleanError` as well as `logCode` go through it, so a system message or a path
 * in a failure does not reach the log line.
 */
#include "client/helper/os/common.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/base/sha256.h"
#include "client/base/url.h"

namespace kestrove::helper {

Error osFailure(std::string_view what, int err) {
  char buffer[256];
  // The GNU form returns the message, which may or may not be in `buffer`.
  const char* message = ::strerror_r(err, buffer, sizeof buffer);
  std::string text(what);
  text += ": ";
  text += message;
  return Error::plain(std::move(text));
}

std::string failureText(const Error& error) {
  if (const auto code = error.ownCode()) return std::string(codeName(*code));
  return error.message();
}

ErrorCode wireCode(const Error& error) {
  const std::string text = failureText(error);
  // The whole text must equal a code's name: a plain "STORAGE_FAILED" matches, "x: INVALID_INPUT"
  // does not.
  for (const ErrorCode code : kWireCodes) {
    if (text == codeName(code)) return code;
  }
  return ErrorCode::COMPONENTS_UNAVAILABLE;
}

std::string_view cleanError(const Error& error) {
  return codeName(wireCode(error));
}

std::string_view cleanError(const Status& status) {
  if (status.ok()) return {};
  return cleanError(status.error());
}

std::string diagnosticLine(std::string_view productId, std::string_view code) {
  std::string line(productId);
  line += "-helper: ";
  line += code;
  line += '\n';
  return line;
}

void logCode(std::string_view productId, std::string_view code, int fd) {
  const std::string line = diagnosticLine(productId, cleanError(Error::plain(std::string(code))));
  // One write so lines of concurrent tasks never interleave; a failed diagnostic has nowhere to
  // be reported.
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

std::string nonce(RandomSource& source) {
  Result<std::string> token = protocol::newToken(source);
  if (!token.ok()) {
    static constexpr std::string_view kFatal = "random source unavailable\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kFatal.data(), kFatal.size());
    // `_Exit` runs no exit handlers or static destructors. The message went out through `write`,
    // so no buffer is left to flush.
    std::_Exit(1);
  }
  return std::move(*token);
}

std::string nonce() {
  return nonce(osRandom());
}

Result<std::string> stringHash(std::string_view text) {
  return sha256Hex(text);
}

std::string safeOrigin(std::string_view url) {
  const Result<ParsedURL> parsed = parseURL(url);
  if (!parsed.ok()) return {};
  const ParsedURL& u = *parsed;
  if (u.scheme != "https" || u.user.has_value() || !u.fragment.empty() || !u.rawFragment.empty() ||
      u.host.empty()) {
    return {};
  }
  return "https://" + u.host;
}

}  // namespace kestrove::helper
