#include "client/protocol/hosts.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "client/base/url.h"

namespace kestrove::protocol {
namespace {

enum Class : unsigned char { kOther, kLabel, kHyphen, kDot };

constexpr auto kClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLabel;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLabel;
  for (int c = '0'; c <= '9'; ++c) t[c] = kLabel;
  t['-'] = kHyphen;
  t['.'] = kDot;
  return t;
}();

// How many of the eight bytes at `p` are lower-case letters or digits (the bulk of every name)
// before the first that is not; 8 when all are. Each byte below 0x80 is tested against both
// ranges by adding offsets that set its high bit from the range's lower end and from just past
// its upper end. A byte of 0x80 or more is flagged by its own high bit; the sums may carry out of
// it, but only into the bytes after it, so the first flagged byte is exact on a little-endian
// machine.
std::size_t lowerOrDigitRun(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t lower = (w + kOnes * (0x80 - 'a')) & ~(w + kOnes * (0x7F - 'z'));
    const std::uint64_t digit = (w + kOnes * (0x80 - '0')) & ~(w + kOnes * (0x7F - '9'));
    const std::uint64_t other = (~(lower | digit) | w) & kHighs;
    return other == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(other)) >> 3;
  } else {
    std::size_t k = 0;
    while (k < 8 && ((p[k] >= 'a' && p[k] <= 'z') || (p[k] >= '0' && p[k] <= '9'))) ++k;
    return k;
  }
}

}  // namespace

// One pass over the bytes, eight at a time through runs of lower-case letters and digits (rule
// sets hold some 200,000 names).
bool domain(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0 || n > 253) return false;
  std::size_t label = 0;  // where the current label starts
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      const std::size_t run = lowerOrDigitRun(text.data() + i);
      i += run;
      if (run == 8) continue;
    }
    switch (kClasses[static_cast<unsigned char>(text[i])]) {
      case kLabel:
        break;
      case kHyphen:
        if (i == label) return false;
        break;
      case kDot:
        if (i == label || i - label > 63 || text[i - 1] == '-') return false;
        label = i + 1;
        break;
      default:
        return false;
    }
    ++i;
  }
  return n != label && n - label <= 63 && text[n - 1] != '-';
}

bool host(std::string_view text) {
  return parseIPv4(text).has_value() || parseIPv6(text).has_value() || domain(text);
}

}  // namespace kestrove::protocol
