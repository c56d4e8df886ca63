#include "client/desktop/core/common/validation.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstring>

#include "client/base/civil_time.h"
#include "client/base/text.h"
#include "client/base/url.h"

namespace kestrove::desktop {
namespace {

// Compiled once, on first use, and only read afterwards. RE2's "$" matches only at the very end
// of the text, never before a final line feed.
const RE2& byteCountPattern() {
  static const RE2 re("^(0|[1-9][0-9]{0,29})$");
  return re;
}
const RE2& emailPattern() {
  static const RE2 re(
      R"(^[A-Za-z0-9_'+\-.]*[A-Za-z0-9_+\-]@(?:[A-Za-z0-9][A-Za-z0-9\-]*\.)+[A-Za-z]{2,}$)");
  return re;
}

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

std::size_t stringLength(std::string_view text) {
  return codePointCount(text);
}

bool validEmail(std::string_view text) {
  const std::size_t length = stringLength(text);
  if (length < 1 || length > 254) return false;
  if (text.front() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return matches(emailPattern(), text);
}

bool validUTC(std::string_view text) {
  return parseUTC(text).has_value();
}

bool validURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url.ok() || url->scheme.empty()) return false;
  // "scheme://:80" names a port but no host to reach.
  return !url->hostname().empty() || !url->opaque.empty();
}

bool matchesDigest(std::string_view text) {
  // Checked for every node of every snapshot read, so eight bytes at a time rather than a
  // pattern. With the high bit clear in every byte, adding 0x80 - c to a byte sets its high bit
  // exactly when the byte is c or above, and no sum carries into the next byte.
  if (text.size() != 64) return false;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = kOnes * 0x80;
  auto atLeast = [](std::uint64_t w, unsigned char c) { return w + kOnes * (0x80 - c); };
  for (std::size_t at = 0; at < 64; at += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    if ((w & kHighs) != 0) return false;
    const std::uint64_t digit = atLeast(w, '0') & ~atLeast(w, '9' + 1);
    const std::uint64_t letter = atLeast(w, 'a') & ~atLeast(w, 'f' + 1);
    if (((digit | letter) & kHighs) != kHighs) return false;
  }
  return true;
}

bool matchesByteCount(std::string_view text) {
  return matches(byteCountPattern(), text);
}

bool validFingerprint(std::string_view name) {
  for (auto known : kFingerprints) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
