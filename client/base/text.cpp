/*
 * Walks and builds UTF-8 byte by byte, with lone surrogates let through as three-byte forms. The
 * counting and validity functions hold no byte rules of their own: each loops over decodeRune and
 * advances by the length it returns, so a change there shifts lengths and validity together.
 * appendUTF8 is the inverse, and nothing here keeps state between calls.
 */
#include "client/base/text.h"

namespace kestrove {
namespace {

constexpr bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Rune decodeRune(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (left >= 3 && b0 == 0xED && s[1] >= 0xA0 && s[1] <= 0xBF && continuation(s[2])) {
    // The 0xFFF mask drops the marker bit of the second byte that the shift moves up: ED A0 BD
    // gives 0x800 | 0x3D | 0xD000 = 0xD83D.
    return {static_cast<char32_t>(((s[1] << 6) & 0xFFF) | (s[2] & 0x3F) | 0xD000), 3};
  }
  if (b0 < 0x80) return {b0, 1};
  // Consuming a single byte lets the walk resume at the very next one, so E4 B8 'a' gives two
  // replacements and then 'a'.
  const Rune invalid{kReplacementChar, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !continuation(s[1])) return invalid;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length test must come first, since it keeps the reads of s[1] and s[2] inside the view.
    if (left < 3 || !continuation(s[1]) || !continuation(s[2])) return invalid;
    if (b0 == 0xE0 && s[1] < 0xA0) return invalid;  // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return invalid;  // surrogate (handled above when well-formed)
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)),
            3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !continuation(s[1]) || !continuation(s[2]) || !continuation(s[3])) {
      return invalid;
    }
    if (b0 == 0xF0 && s[1] < 0x90) return invalid;  // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return invalid;  // above U+10FFFF
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) |
                                  ((s[2] & 0x3F) << 6) | (s[3] & 0x3F)),
            4};
  }
  return invalid;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t count = 0;
  // Ends because every decoded length is at least 1.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decodeRune(text, pos).length;
  return count;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    Rune r = decodeRune(text, pos);
    count += r.value > 0xFFFF ? 2 : 1;
    pos += r.length;
  }
  return count;
}

bool validUTF8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Rune r = decodeRune(text, pos);
    if (r.value >= 0xD800 && r.value <= 0xDFFF) return false;
    // The length tells an invalid byte from a real U+FFFD, which is EF BF BD and decodes with
    // length 3.
    if (r.value == kReplacementChar && r.length == 1) return false;
    pos += r.length;
  }
  return true;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogate units take this branch too: 0xD83D becomes ED A0 BD.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kestrove
