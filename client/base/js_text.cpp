/*
 * Turns texts and doubles into the bytes JavaScript would print, and measures and trims texts by
 * its rules. Quoting and trimming walk a text through `jsStringRune`, so both treat lone
 * surrogates and invalid bytes alike; quoting first copies runs of plain bytes without decoding
 * them. The quoting functions all end in the `appendJSString` that takes the HTML switch.
 * `jsNumberString` parses its text and hands the double to `appendJSNumber`, which alone decides
 * the layout. The only shared data are constant tables.
 */
#include "client/base/js_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "client/base/strict_json.h"

namespace kestrove {
namespace {

// Bytes written as they are without looking further: printable ASCII but the quote and the
// backslash.
constexpr std::array<bool, 256> plainBytes(bool html) {
  // Bytes from 0x80 up stay false, so the quoting loop stops at them and decodes; 0x7F counts as
  // plain and is written raw.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlainBytes = plainBytes(false);
constexpr std::array<bool, 256> kPlainBytesHTML = plainBytes(true);

constexpr char kHexDigits[] = "0123456789abcdef";

// Whether eight bytes are all plain (printable ASCII but the quote and the backslash), tested
// together: a byte is flagged when its high bit is set, it is below 0x20, or it equals one of
// the two.
bool plainBlock(const char* at) {
  // A subtraction can borrow into the next byte and flag it wrongly, but only above a byte that is
  // rightly flagged. The answer for the whole block is therefore exact, while a single flag bit is
  // not to be relied on.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t x;
  // `at` need not be aligned, but eight bytes must be readable there.
  std::memcpy(&x, at, 8);
  auto zeroByte = [&](std::uint64_t y) { return (y - kOnes) & ~y & kHigh; };
  const std::uint64_t flagged = (x & kHigh) | ((x - kOnes * 0x20) & ~x & kHigh) |
                                zeroByte(x ^ (kOnes * '"')) | zeroByte(x ^ (kOnes * '\\'));
  return flagged == 0;
}

void appendUnitEscape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\',
                       'u',
                       kHexDigits[(unit >> 12) & 0xF],
                       kHexDigits[(unit >> 8) & 0xF],
                       kHexDigits[(unit >> 4) & 0xF],
                       kHexDigits[unit & 0xF]};
  out.append(esc, 6);
}

}  // namespace

Rune jsStringRune(std::string_view text, std::size_t pos) {
  return decodeRune(text, pos);
}

std::string JSString(std::string_view text) {
  std::string out;
  appendJSString(out, text);
  return out;
}

void appendJSString(std::string& out, std::string_view text) {
  appendJSString(out, text, false);
}

// `text` must not view into `out`, whose buffer may move when it grows. The reservation covers the
// two quotes and an unescaped text; escapes may grow it further.
void appendJSString(std::string& out, std::string_view text, bool escapeHTML) {
  const auto& plain = escapeHTML ? kPlainBytesHTML : kPlainBytes;
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    // `plainBlock` does not look for "<", ">" and "&" and would let them through unescaped, so
    // HTML mode goes byte by byte.
    if (!escapeHTML) {
      while (i + 8 <= n && plainBlock(text.data() + i)) i += 8;
    }
    while (i < n && plain[static_cast<unsigned char>(text[i])]) ++i;
    if (i != run) out.append(text.data() + run, i - run);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\r':
          out.append("\\r");
          break;
        default:
          appendUnitEscape(out, c);
          break;
      }
      ++i;
      continue;
    }
    const Rune r = jsStringRune(text, i);
    if (r.value >= 0xD800 && r.value <= 0xDFFF) {
      appendUnitEscape(out, static_cast<unsigned>(r.value));
    } else if (r.value == kReplacementChar && r.length == 1) {
      // The length of one marks an invalid byte; a U+FFFD really present in the text is three
      // bytes long and is copied below.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.data() + i, r.length);
    }
    i += r.length;
  }
  out.push_back('"');
}

std::size_t jsUTF16Length(std::string_view text) {
  return utf16Length(text);
}

bool jsWhitespace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view jsTrim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = jsStringRune(text, begin);
    if (!jsWhitespace(r.value)) break;
    begin += r.length;
  }
  std::size_t end = begin;
  // Runes are decoded forwards only, so the end is found by remembering where the last rune that
  // is not white space stopped. A text of white space alone leaves `end` at `begin` and gives an
  // empty view.
  for (std::size_t pos = begin; pos < text.size();) {
    const Rune r = jsStringRune(text, pos);
    pos += r.length;
    if (!jsWhitespace(r.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string jsNumberString(std::string_view text) {
  double value = 0;
  const char* last = text.data() + text.size();
  // Parsing stops at the first byte that does not fit, so "1.5.5" ends before `last` and is
  // returned as it came. "nan" does parse, and the finiteness test turns it away.
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (ec == std::errc::result_out_of_range && ptr == last && jsonNumberGrammar(text)) {
    // Too small to represent reads as zero; too large does not convert.
    const auto tiny = jsonNumberDouble(text);
    if (!tiny) return std::string(text);
    value = *tiny;
  } else if (ec != std::errc() || ptr != last || !std::isfinite(value)) {
    return std::string(text);
  }
  std::string out;
  appendJSNumber(out, value, false);
  return out;
}

void appendJSNumber(std::string& out, double value, bool minusZero) {
  if (value == 0) {
    out.append(minusZero && std::signbit(value) ? "-0" : "0");
    return;
  }
  // Shortest round-trip digits in the form [-]d[.ddd]e(+|-)xx.
  char buf[40];
  // The value must be finite, since the parsing below relies on an 'e' being there. Shortest
  // digits number at most 17, which `digits` has room for.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int k = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool negativeExponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negativeExponent) exponent = -exponent;
  // 123.456 arrives as 1.23456e+02: six digits, exponent 2, so n is 3 and the point follows "123".
  const int n = exponent + 1;  // position of the decimal point relative to the digits
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5: five zeros, then the digit, giving 0.000001. With 1e-7, n is -6 and the
    // exponent form takes over.
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char exp[8];
    // The exponent is written anew because `to_chars` pads it to two digits: 1.5e-07 must become
    // 1.5e-7.
    const auto er = std::to_chars(exp, exp + sizeof exp, n - 1 < 0 ? 1 - n : n - 1);
    out.append(exp, er.ptr);
  }
}

}  // namespace kestrove
