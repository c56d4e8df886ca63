#include "client/desktop/core/common/validation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "client/base/ascii.h"
#include "client/base/civil_time.h"
#include "client/base/text.h"
#include "client/base/url.h"

namespace kestrove::desktop {
namespace {

bool alnumOrHyphen(char c) {
  return asciiAlnum(c) || c == '-';
}

// The e-mail form's domain: one or more labels of letters, digits and hyphens, each starting with
// a letter or digit and followed by a dot, then a top-level name of at least two letters.
bool emailDomain(std::string_view domain) {
  const std::size_t lastDot = domain.rfind('.');
  if (lastDot == std::string_view::npos) return false;
  const std::string_view top = domain.substr(lastDot + 1);
  if (top.size() < 2) return false;
  for (char c : top) {
    if (!asciiAlpha(c)) return false;
  }
  return dotSeparatedNames(domain.substr(0, lastDot), asciiAlnum, alnumOrHyphen);
}

// The local part before the "@": letters, digits and "_'+-.", not ending in "'" or ".".
bool emailLocalPart(std::string_view local) {
  if (local.empty() || local.back() == '\'' || local.back() == '.') return false;
  for (char c : local) {
    if (!asciiAlnum(c) && c != '_' && c != '\'' && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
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
  const std::size_t at = text.find('@');
  return at != std::string_view::npos && emailLocalPart(text.substr(0, at)) &&
         emailDomain(text.substr(at + 1));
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
  // "0", or up to 30 digits without a leading zero.
  if (text.empty() || text.size() > 30 || (text.size() > 1 && text.front() == '0')) return false;
  for (char c : text) {
    if (!asciiDigit(c)) return false;
  }
  return true;
}

bool dotSeparatedNames(std::string_view text, bool (*first)(char), bool (*rest)(char)) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    if (end == start || !first(text[start])) return false;
    for (std::size_t i = start + 1; i < end; ++i) {
      if (!rest(text[i])) return false;
    }
    if (end == text.size()) return true;
    start = end + 1;
  }
}

bool validFingerprint(std::string_view name) {
  for (auto known : kFingerprints) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
