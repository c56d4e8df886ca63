/*
 * Parses IPv4 and IPv6 literals into numbers and writes IPv6 addresses back in one canonical form.
 * The IPv6 parser cuts off a zone first, then reads group by group, handing a dotted tail to the
 * IPv4 parser, and finally places the groups around the "::" gap. Parsing failures are reported as
 * an empty optional, and nothing is kept between calls.
 */
#include "client/base/ip_literal.h"

namespace kestrove {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<IPv4Address> parseIPv4(std::string_view text) {
  IPv4Address out{};
  std::size_t pos = 0;
  for (std::size_t field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps the value at 999 or less. A fourth digit stays unread and
    // fails the check for "." or, in the last field, for the end of the text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    // A lone "0" passes, but "01" and "00" do not.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[field] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<IPv6Literal> parseIPv6Literal(std::string_view text) {
  IPv6Literal out;
  if (std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    out.zone = zone;
    text = text.substr(0, percent);
  }
  // Groups before and after the "::" (if any) are collected separately, then the gap between
  // them is filled with zeros.
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t headCount = 0;
  std::size_t tailCount = 0;
  bool compressed = false;
  std::size_t pos = 0;

  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    compressed = true;
    pos = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }

  while (pos < text.size()) {
    // Chosen anew for each group, because a "::" met in the previous round sends the groups after
    // it to the tail.
    auto& groups = compressed ? tail : head;
    std::size_t& count = compressed ? tailCount : headCount;
    // This limit also keeps the writes below inside the eight-element arrays.
    if (headCount + tailCount >= 8) return std::nullopt;

    // An embedded IPv4 address may stand where the last two groups go.
    std::size_t end = text.find(':', pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (end == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      // The dotted tail fills two groups, so at most six may come before it.
      if (headCount + tailCount > 6) return std::nullopt;
      auto v4 = parseIPv4(piece);
      if (!v4) return std::nullopt;
      // Two bytes form a group, high byte first: 192.0 becomes 0xC000.
      groups[count++] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      pos = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      int digit = hexValue(c);
      if (digit < 0) return std::nullopt;
      value = (value << 4) | static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (end == std::string_view::npos) {
      pos = text.size();
      break;
    }
    pos = end + 1;
    // A second ":" directly after the separator marks the gap, and the text may end there, as in
    // "1::".
    if (pos < text.size() && text[pos] == ':') {
      if (compressed) return std::nullopt;  // a second "::"
      compressed = true;
      ++pos;
    } else if (pos == text.size()) {
      return std::nullopt;  // a single trailing ":"
    }
  }

  const std::size_t total = headCount + tailCount;
  // A "::" has to stand for at least one zero group, so at most seven may be written beside it;
  // without it all eight are required.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  for (std::size_t i = 0; i < headCount; ++i) out.groups[i] = head[i];
  // The tail is aligned to the end, and the groups between stay zero from their initialisation.
  // For "1:0:0:2::3" the head fills groups 0 to 3 and the tail group 7.
  for (std::size_t i = 0; i < tailCount; ++i) out.groups[8 - tailCount + i] = tail[i];
  return out;
}

std::optional<IPv6Groups> parseIPv6(std::string_view text) {
  auto literal = parseIPv6Literal(text);
  if (!literal || literal->zone) return std::nullopt;
  return literal->groups;
}

bool isIPv4Mapped(const IPv6Groups& groups) {
  for (std::size_t i = 0; i < 5; ++i) {
    if (groups[i] != 0) return false;
  }
  return groups[5] == 0xFFFF;
}

std::string formatIPv6(const IPv6Groups& groups) {
  // The longest run of at least two zero groups; the first one wins a tie.
  std::size_t bestStart = 8;
  // Starting at 1 means a single zero group is not enough to be compressed; bestStart then stays
  // 8, an index the output loop does not reach.
  std::size_t bestLength = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A strict comparison keeps the earlier of two equally long runs.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The longest result is eight groups of four digits and seven colons, 39 characters.
  out.reserve(39);
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLength - 1;
      continue;
    }
    // The group right after the run gets no colon, as "::" already ends in one.
    if (i > 0 && i != bestStart + bestLength) out.push_back(':');
    const std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xF;
      // Leading zeros are skipped, so 0x0102 is written "102"; the last digit is written
      // regardless, so that a zero group becomes "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kDigits[nibble]);
        started = true;
      }
    }
  }
  return out;
}

}  // namespace kestrove
