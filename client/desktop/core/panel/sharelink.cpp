/*
 * Turns a share link and the JSON or query values around it into checked, normalised pieces, and
 * writes a finished node back out as JSON text. parseShareURL cuts a link into its parts and
 * decodes the user information and the fragment, but leaves the query raw for subscriptionQuery
 * and the port as bare digits. The overloads taking a JSONValue check its kind and then pass the
 * text to the string_view overloads, so both sources obey one set of rules. No state is shared
 * between calls. Refused input comes back as kInvalid, except where a decoder repairs the text
 * instead.
 */
#include "client/desktop/core/panel/sharelink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "client/base/ascii.h"
#include "client/base/encoding.h"
#include "client/base/js_text.h"
#include "client/base/sha256.h"
#include "client/base/strict_json.h"
#include "client/base/text.h"
#include "client/base/ip_literal.h"

namespace kestrove::desktop {
namespace {

constexpr ErrorCode kInvalid = ErrorCode::SUBSCRIPTION_INVALID;

std::string lowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// The number of a JSON number text, as the strict reader reads it.
std::optional<double> numberOf(const JSONValue& value) {
  return jsonNumberDouble(value.numberText());
}

// The shortest plain decimal digits of a finite double that read back to it, never an exponent.
void appendPlainNumber(std::string& out, double value) {
  // Catches negative zero as well, which to_chars would write as "-0".
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // The longest fixed form of a double (the smallest subnormal) has 2 + 323 + 1 characters.
  char buffer[400];
  // Given no precision, to_chars picks the fewest digits that still read back to the same value;
  // the fixed format then makes 1e21 a "1" followed by 21 zeros.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return;  // cannot happen for a finite double and this buffer
  out.append(buffer, end);
}

// Follows JavaScript's String(): array items are joined by commas at every depth and an object
// becomes a fixed text. For example [1,null,["a",2]] gives "1,,a,2". An absent value counts as
// null. It calls itself for array items, so the depth of the calls follows the nesting of the
// value.
void appendScriptString(std::string& out, const JSONValue* value) {
  if (value == nullptr || value->isNull()) {
    out += "null";
    return;
  }
  switch (value->kind()) {
    case JSONValue::Kind::kBoolean:
      out += value->booleanValue() ? "true" : "false";
      return;
    case JSONValue::Kind::kNumber:
      // The number is written anew from its value, not copied from its source text, so 443.0 and
      // 4.43e2 both come out as "443".
      if (auto d = numberOf(*value); d && std::isfinite(*d)) {
        appendPlainNumber(out, *d);
      } else {
        out += value->numberText();  // the strict reader never lets such a number through
      }
      return;
    case JSONValue::Kind::kString:
      out += value->stringValue();
      return;
    case JSONValue::Kind::kArray: {
      bool first = true;
      for (const JSONValue& item : value->items()) {
        if (!first) out.push_back(',');
        first = false;
        // A null item adds nothing between its commas; the call would have written "null" for it.
        if (!item.isNull()) appendScriptString(out, &item);
      }
      return;
    }
    case JSONValue::Kind::kObject:
      out += "[object Object]";
      return;
    case JSONValue::Kind::kNull:
      return;
  }
}

// Number() of a text after trimming, by the rules of share-link ports: radix prefixes, or the
// plain decimal grammar. Nothing when the text is not such a number.
std::optional<double> scriptNumber(std::string_view text) {
  // Blank text needs no test of its own: with nothing left after trimming, it reaches the digit
  // count below and is refused there.
  text = jsTrim(text);
  // A radix prefix counts only at the very start, so "+0x50" goes on to the decimal grammar and
  // fails at the "x". "0x1BB" is read as 1, then 1*16+11 = 27, then 27*16+11 = 443.
  if (text.size() >= 2 && text[0] == '0') {
    int base = 0;
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      default:
        break;
    }
    if (base != 0) {
      std::string_view digits = text.substr(2);
      if (digits.empty()) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : digits) {
        const int digit = hexDigitValue(c);
        // The hex digit reader serves all three bases, so this upper bound is what refuses "0b12"
        // and "0o8".
        if (digit < 0 || digit >= base) return std::nullopt;
        const auto b = static_cast<std::uint64_t>(base);
        // Tested before the multiplication, because unsigned arithmetic would wrap silently and
        // could turn a huge number into a valid port.
        if (value > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / b) return std::nullopt;
        value = value * b + static_cast<std::uint64_t>(digit);
      }
      return static_cast<double>(value);
    }
  }
  // ^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$
  std::size_t pos = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (pos < n && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // from_chars takes no leading "+", so parsing starts after the sign and the sign is applied to
  // the result.
  const std::size_t numberStart = pos;
  std::size_t intDigits = 0;
  while (pos < n && asciiDigit(text[pos])) ++pos, ++intDigits;
  std::size_t fracDigits = 0;
  if (pos < n && text[pos] == '.') {
    ++pos;
    while (pos < n && asciiDigit(text[pos])) ++pos, ++fracDigits;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, while ".", "+"
  // and empty text stop here.
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (pos < n && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < n && (text[pos] == '+' || text[pos] == '-')) ++pos;
    std::size_t expDigits = 0;
    while (pos < n && asciiDigit(text[pos])) ++pos, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (pos != n) return std::nullopt;
  double value = 0;
  const char* first = text.data() + numberStart;
  const char* last = text.data() + n;
  // The scan above has already fixed the grammar, which keeps out words such as "inf" and "nan"
  // that from_chars would otherwise accept.
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite and too small is zero; neither is a port, so either answer serves.
    return std::nullopt;
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return negative ? -value : value;
}

// Both the text and the JSON route to a port end here. The range test comes before the cast, as
// converting a double that does not fit the integer type is undefined. 443.0 passes; 443.5, 0 and
// 65536 are refused.
Result<std::int64_t> portOf(std::optional<double> number) {
  if (!number || !std::isfinite(*number)) return kInvalid;
  const double d = *number;
  if (d < 1 || d > 65535 || std::floor(d) != d) return kInvalid;
  return static_cast<std::int64_t>(d);
}

// ^[a-zA-Z0-9](?:[a-zA-Z0-9.-]*[a-zA-Z0-9])?$
bool hostNameForm(std::string_view text) {
  // Both ends are tested apart from the rest because a dot or hyphen may only stand inside; for a
  // single character, front and back are the same one.
  if (text.empty() || !asciiAlnum(text.front()) || !asciiAlnum(text.back())) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return asciiAlnum(c) || c == '.' || c == '-'; });
}

// ^[0-9A-Za-z.:-]+$
bool zoneForm(std::string_view zone) {
  return !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
    return asciiAlnum(c) || c == '.' || c == ':' || c == '-';
  });
}

// (?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$
bool uuidForm(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexDigitValue(text[i]) < 0) return false;
  }
  return true;
}

// Strict percent-decoding for the user information and the fragment.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the "%", so a cut-off "%4" at the end fails the whole text. A "+"
    // stays a plus here, unlike in queryDecode. Decoded bytes are not checked as UTF-8, and "%00"
    // yields a NUL byte.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexDigitValue(text[i + 1]);
    const int lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return out;
}

// Characters of an RFC 3986 registered name: unreserved, sub-delimiters and "%".
bool regNameChar(char c) {
  return urlUnreserved(c) || urlSubDelimiter(c) || c == '%';
}

// The rule of `subscriptionField`.
bool fieldForm(std::string_view text, std::size_t maxUnits) {
  // Text must be non-empty and free of bytes below 0x20. The length limit counts UTF-16 units, not
  // bytes.
  if (text.empty()) return false;
  bool ascii = true;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20) return false;
    if (b >= 0x80) ascii = false;
  }
  // ASCII text has one unit per byte, and no text has more units than bytes.
  if (ascii || text.size() <= maxUnits) return text.size() <= maxUnits;
  // Only non-ASCII text with more bytes than the limit gets this far. With a limit of 256, 100
  // characters of three bytes each are 300 bytes but 100 units, and pass.
  return jsUTF16Length(text) <= maxUnits;
}

// 1 for ".", 2 for "..", each dot also written "%2e" in either case; 0 for any other segment.
int dotSegment(std::string_view segment) {
  int dots = 0;
  for (std::size_t i = 0; i < segment.size();) {
    if (segment[i] == '.') {
      ++i;
    } else if (segment.size() - i >= 3 && segment[i] == '%' && segment[i + 1] == '2' &&
               asciiLower(segment[i + 2]) == 'e') {
      i += 3;
    } else {
      return 0;
    }
    // A third dot makes the segment an ordinary name, so "..." gives 0 while ".%2E" gives 2. An
    // empty segment never enters the loop and also gives 0.
    if (++dots > 2) return 0;
  }
  return dots;
}

// `appendJSString`, with the quoting skipped for the usual text that needs none: printable ASCII
// without a quotation mark or backslash is written as it is either way.
void appendQuoted(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    appendJSString(out, text);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

// Chooses the separator from the length of the output: empty text gets the opening brace, anything
// longer than one character a comma. The string must therefore start empty and hold nothing but
// this one object, and the caller adds the closing brace.
void appendKey(std::string& out, std::string_view key) {
  out.push_back(out.size() > 1 ? ',' : '{');
  appendQuoted(out, key);
  out.push_back(':');
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendQuoted(out, value);
}

// An absent value leaves the key out altogether, while a present but empty one is written as "".
void appendOptional(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (v) appendText(out, key, *v);
}

}  // namespace

// Accepts the standard and the URL-safe alphabet, even mixed, by mapping each character to its
// standard form and handing the result to the strict decoder without padding. The number of "=" is
// not compared with the length, so "TQ", "TQ=" and "TQ==" are all passed on as "TQ".
Result<std::string> decodeLenientBase64(std::string_view text, bool skipLineBreaks) {
  // Must differ from 0 and from each mapped character; those are all printable, so 1 is free.
  static constexpr char kLineBreak = 1;
  static constexpr auto kTables = [] {
    // 0: not a base64 character; kLineBreak: CR or LF; otherwise the standard character.
    std::array<std::array<char, 256>, 2> tables{};
    for (auto& table : tables) {
      for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c);
      for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c);
      for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<char>(c);
      table['+'] = '+';
      table['/'] = '/';
      table['-'] = '+';
      table['_'] = '/';
    }
    tables[1]['\r'] = kLineBreak;
    tables[1]['\n'] = kLineBreak;
    return tables;
  }();
  const auto& table = kTables[skipLineBreaks ? 1 : 0];

  // ^[A-Za-z0-9+/_-]+={0,2}$ once line breaks are gone; trailing "=" are dropped.
  std::size_t end = text.size();
  std::size_t padding = 0;
  while (end > 0) {
    const char c = text[end - 1];
    // Walks back over at most two "=" and, when line breaks are skipped, over those standing among
    // them, as in "TQ=\r\n=". A third "=" ends the walk, stays inside the range and is refused by
    // the loop below, where it maps to 0.
    if (c == '=' && padding < 2) {
      ++padding;
    } else if (table[static_cast<unsigned char>(c)] != kLineBreak) {
      break;
    }
    --end;
  }
  // Sized for the case without line breaks; the resize below cuts off what skipped ones leave
  // unused.
  std::string normal(end, '\0');
  std::size_t length = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char mapped = table[static_cast<unsigned char>(text[i])];
    if (mapped == kLineBreak) continue;
    if (mapped == 0) return kInvalid;  // also a third "=" or one in the middle
    normal[length++] = mapped;
  }
  // Text made only of padding and line breaks is an error, not an empty result.
  if (length == 0) return kInvalid;
  normal.resize(length);
  auto decoded = base64Decode(normal, Base64Form::StandardUnpadded);
  if (!decoded.ok()) return kInvalid;
  return std::move(decoded).value();
}

Result<std::string> DecodeBase64(std::string_view text) {
  return decodeLenientBase64(text, false);
}

bool wellFormedUTF8(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t pos = 0; pos < n;) {
    // Eight ASCII bytes at a time.
    if (n - pos >= 8) {
      // Copied with memcpy because the text need not be aligned for a 64-bit read. The mask tests
      // the top bit of all eight bytes alike, so byte order does not matter. A word with any top
      // bit set falls through, and the ASCII bytes before the first non-ASCII one are stepped over
      // singly.
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        pos += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // A genuine U+FFFD in the text takes three bytes, so only the replacement character with
    // length 1 marks bytes that did not decode.
    const Rune r = decodeRune(text, pos);
    if ((r.value >= 0xD800 && r.value <= 0xDFFF) ||
        (r.value == kReplacementChar && r.length == 1)) {
      return false;
    }
    pos += r.length;
  }
  return true;
}

Result<std::string> subscriptionUTF8(std::string bytes) {
  if (!wellFormedUTF8(bytes)) return kInvalid;
  // Only one leading byte order mark is removed; a second would stay as part of the text.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  return bytes;
}

Result<std::string> subscriptionField(std::string_view text, std::size_t maxUnits) {
  if (!fieldForm(text, maxUnits)) return kInvalid;
  return std::string(text);
}

// Nothing is converted here: a number or boolean is refused, unlike in subscriptionPort.
Result<std::string> subscriptionField(const JSONValue* value, std::size_t maxUnits) {
  if (value == nullptr || !value->isString()) return kInvalid;
  return subscriptionField(value->stringValue(), maxUnits);
}

Result<std::int64_t> subscriptionPort(std::string_view text) {
  return portOf(scriptNumber(text));
}

// Converts as JavaScript would before the range check. True becomes 1, a valid port, and false
// becomes 0, which is refused. An array goes through its joined text, so [443] and ["443"] give
// 443, while [443,1] becomes "443,1" and fails.
Result<std::int64_t> subscriptionPort(const JSONValue* value) {
  if (value == nullptr) return kInvalid;
  switch (value->kind()) {
    case JSONValue::Kind::kNumber:
      return portOf(numberOf(*value));
    case JSONValue::Kind::kBoolean:
      return portOf(value->booleanValue() ? 1.0 : 0.0);
    case JSONValue::Kind::kString:
      return subscriptionPort(value->stringValue());
    case JSONValue::Kind::kArray:
      return subscriptionPort(subscriptionJSString(value));
    case JSONValue::Kind::kNull:
    case JSONValue::Kind::kObject:
      break;
  }
  return kInvalid;
}

// Tries IPv4, then IPv6, then a host name, and returns the text in lower case without enclosing
// brackets. The address itself is not rewritten, so "[2001:DB8::1]" gives "2001:db8::1" and two
// spellings of one IPv6 address stay different; canonicalURLHost is the function that evens those
// out.
Result<std::string> subscriptionHostname(std::string_view text) {
  if (!fieldForm(text, 256)) return kInvalid;
  std::string_view rest = text;
  if (!rest.empty() && rest.front() == '[') rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == ']') rest.remove_suffix(1);
  bool accepted = parseIPv4(rest).has_value();
  if (!accepted) {
    if (auto v6 = parseIPv6Literal(rest)) accepted = !v6->zone || zoneForm(*v6->zone);
  }
  // The length limit of 253 characters applies to names only; an address has already been accepted
  // by this point.
  if (!accepted && (rest.size() >= 254 || !hostNameForm(rest))) return kInvalid;
  return lowerCopy(rest);
}

Result<std::string> subscriptionHostname(const JSONValue* value) {
  if (value == nullptr || !value->isString()) return kInvalid;
  return subscriptionHostname(value->stringValue());
}

// The credential must have the UUID form. Lowering the case makes two spellings of the same UUID
// equal as text.
Result<std::string> subscriptionCredential(std::string_view text) {
  if (!fieldForm(text, 256) || !uuidForm(text)) return kInvalid;
  return lowerCopy(text);
}

Result<std::string> subscriptionCredential(const JSONValue* value) {
  if (value == nullptr || !value->isString()) return kInvalid;
  return subscriptionCredential(value->stringValue());
}

// Follows JavaScript's truth rules, which look at the kind first: 0 and "" are false, but "0",
// "false", [] and {} are true.
bool jsTruthy(const JSONValue* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case JSONValue::Kind::kNull:
      return false;
    case JSONValue::Kind::kBoolean:
      return value->booleanValue();
    case JSONValue::Kind::kNumber: {
      auto d = numberOf(*value);
      // The strict reader refuses numbers that do not convert; count one as truthy like any
      // non-zero value.
      return !d || (*d != 0 && !std::isnan(*d));
    }
    case JSONValue::Kind::kString:
      return !value->stringValue().empty();
    case JSONValue::Kind::kArray:
    case JSONValue::Kind::kObject:
      return true;
  }
  return false;
}

std::string subscriptionJSString(const JSONValue* value) {
  std::string out;
  appendScriptString(out, value);
  return out;
}

// Never fails, in contrast to percentDecode: a "%" without two hex digits after it stays as it is.
// "a+b%21%zz" gives "a b!%zz".
std::string queryDecode(std::string_view text) {
  // Most names and values need no decoding at all.
  if (std::none_of(text.begin(), text.end(), [](char c) { return c == '%' || c == '+'; }) &&
      wellFormedUTF8(text)) {
    return std::string(text);
  }
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && asciiHexDigit(text[i + 1]) &&
               asciiHexDigit(text[i + 2])) {
      bytes.push_back(static_cast<char>((hexDigitValue(text[i + 1]) << 4) |
                                        hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Repaired only after all escapes are decoded, because one character may be spread over several
  // of them, as in "%C3%A9".
  return replacementUTF8(bytes);
}

// Copies valid sequences and puts one U+FFFD in place of each broken one, so the result is
// well-formed UTF-8 whatever the input. A sequence cut short costs a single mark: E2 82 41 gives
// U+FFFD and "A".
std::string replacementUTF8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t need = 0;
    // These bounds apply to the second byte only. The narrower ones below keep out overlong forms
    // (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // Reached by a stray continuation byte and by C0, C1 and F5 to FF, which cannot start a
      // sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they can still continue a valid sequence; the first one that
    // cannot ends the subpart and is looked at again on its own.
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t seen = 0; seen < need; ++seen, ++j) {
      const unsigned char lo = seen == 0 ? lower : 0x80;
      const unsigned char hi = seen == 0 ? upper : 0xBF;
      if (j >= n || s[j] < lo || s[j] > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // At least the lead byte has been passed, so the loop always moves on; a byte that broke the
    // sequence has not been consumed.
    i = j;
  }
  return out;
}

// Resolves "." and ".." while leaving all other escapes as written. "/a/b/../c" splits into "",
// "a", "b", "..", "c" and becomes "/a/c"; "/a/.." becomes "/".
std::string subscriptionURLPath(std::string_view escapedPath) {
  // Segments are views into the path; a dot segment at the end leaves an empty segment so the
  // path keeps its trailing "/".
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = escapedPath.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string_view segment =
        escapedPath.substr(start, last ? std::string_view::npos : slash - start);
    const int dots = dotSegment(segment);
    if (dots == 2) {
      // The first segment is never removed. For a path with a leading "/" it is the empty one
      // before that slash, so "/../x" gives "/x" and cannot climb above the root.
      if (kept.size() > 1) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (dots == 1) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  out.reserve(escapedPath.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

// The binary search relies on members_ being sorted by name, as subscriptionQuery leaves it. The
// pointer refers into that storage and must not outlive it.
const std::string* QueryMembers::find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const auto& member, std::string_view key) {
                               return std::string_view(member.first) < key;
                             });
  if (it == members_.end() || it->first != name) return nullptr;
  return &it->second;
}

// An absent name and one with an empty value look the same here; call find where the difference
// matters.
std::string_view QueryMembers::value(std::string_view name) const {
  const std::string* found = find(name);
  return found == nullptr ? std::string_view() : std::string_view(*found);
}

Result<QueryMembers> subscriptionQuery(std::string_view rawQuery) {
  QueryMembers query;
  std::size_t start = 0;
  // Runs once more when start equals the size, which happens for an empty query or after a
  // trailing "&"; that empty piece is skipped like any other.
  while (start <= rawQuery.size()) {
    std::size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view piece = rawQuery.substr(start, amp - start);
    if (!piece.empty()) {
      // Only the first "=" separates, so "k=a=b" has the value "a=b". Without one the whole piece
      // is the name, and "k" means the same as "k=".
      const std::size_t eq = piece.find('=');
      std::string name = queryDecode(piece.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : queryDecode(piece.substr(eq + 1));
      query.members_.emplace_back(std::move(name), std::move(value));
    }
    start = amp + 1;
  }
  // Sorting serves two ends: equal names become neighbours for the check below, and find can
  // search by halves. Names are compared after decoding, so "a=1&%61=2" is refused as a duplicate.
  std::stable_sort(query.members_.begin(), query.members_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < query.members_.size(); ++i) {
    if (query.members_[i - 1].first == query.members_[i].first) return kInvalid;
  }
  return query;
}

// Rewrites only IPv6 literals, from their parsed groups, so that different spellings of one
// address come out alike. Any other host is returned unchanged, letter case included. Brackets and
// zone are kept if they were there.
std::string canonicalURLHost(std::string_view host) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  auto v6 = parseIPv6Literal(inner);
  if (!v6) return std::string(host);
  std::string out;
  if (bracketed) out.push_back('[');
  out += formatIPv6(v6->groups);
  if (v6->zone) {
    out.push_back('%');
    out += *v6->zone;
  }
  if (bracketed) out.push_back(']');
  return out;
}

Result<ShareURL> parseShareURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
      })) {
    return kInvalid;
  }
  ShareURL url;
  // Scheme and "//".
  std::size_t pos = 0;
  if (text.empty() || !asciiAlpha(text[0])) return kInvalid;
  while (pos < text.size() &&
         (asciiAlnum(text[pos]) || text[pos] == '+' || text[pos] == '-' || text[pos] == '.')) {
    ++pos;
  }
  if (text.substr(pos, 3) != "://") return kInvalid;
  url.scheme = lowerCopy(text.substr(0, pos));
  std::string_view rest = text.substr(pos + 3);

  // The fragment starts at the first "#", the query at the first "?" before it.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view raw = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    auto decoded = percentDecode(raw);
    if (!decoded) return kInvalid;
    // A bare "#" at the end therefore counts the same as no fragment.
    if (!decoded->empty()) url.fragment = std::move(*decoded);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  std::string_view authority = rest;
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    url.path = rest.substr(slash);
  }

  // Without anything before the "@" there is no user information either.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return kInvalid;
  std::string_view userInfo = authority.substr(0, at);
  std::string_view hostPort = authority.substr(at + 1);
  // The split at the first ":" comes before decoding, so an escaped colon stays inside the user
  // name: "a%3Ab:c" gives "a:b" and "c". Further colons belong to the password.
  const std::size_t colon = userInfo.find(':');
  auto user = percentDecode(userInfo.substr(0, colon));
  if (!user) return kInvalid;
  url.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = percentDecode(userInfo.substr(colon + 1));
    if (!password) return kInvalid;
    url.password = std::move(*password);
  }

  std::string_view afterHost;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return kInvalid;
    // The host part keeps its brackets, while the literal is checked without them. For "[::1]:443"
    // the closing bracket is at 4, the host part is "[::1]", the literal "::1" and the remainder
    // ":443".
    url.hostPart = hostPort.substr(0, close + 1);
    if (!parseIPv6Literal(url.hostPart.substr(1, close - 1))) return kInvalid;
    afterHost = hostPort.substr(close + 1);
  } else {
    const std::size_t portColon = hostPort.rfind(':');
    url.hostPart = hostPort.substr(0, portColon);
    if (portColon != std::string_view::npos) afterHost = hostPort.substr(portColon);
    // A ":" left in the host part is not allowed outside brackets.
    if (!std::all_of(url.hostPart.begin(), url.hostPart.end(),
                     [](char c) { return regNameChar(c); })) {
      return kInvalid;
    }
  }
  // Needed on its own because the character check above passes an empty host, as in "u@:443".
  if (url.hostPart.empty()) return kInvalid;
  if (!afterHost.empty()) {
    if (afterHost.front() != ':') return kInvalid;
    std::string_view digits = afterHost.substr(1);
    // Only the digits are checked, not the range, and "host:" passes with an empty port.
    // subscriptionPort applies the numeric limits.
    if (!std::all_of(digits.begin(), digits.end(), asciiDigit)) return kInvalid;
    url.port = digits;
  }
  return url;
}

// Writes the members in a fixed order, so equal nodes give identical text. Anything that compares
// or hashes that text depends on the order, which makes reordering these calls a change of output.
std::string connectionJSON(bool namedFingerprint, const ProxyNode& node) {
  std::string out;
  out.reserve(256 + node.host.size() + node.credential.size());
  appendText(out, "protocol", node.protocol);
  appendText(out, "host", node.host);
  appendKey(out, "port");
  out += std::to_string(node.port);
  appendText(out, "credential", node.credential);
  appendText(out, "transport", node.transport);
  appendText(out, "security", node.security);
  appendKey(out, "tcp");
  out += node.tcp ? "true" : "false";
  appendKey(out, "udp");
  out += node.udp ? "true" : "false";
  appendText(out, "ipv6", node.ipv6);
  // Only the fields belonging to the protocol are written; a shadowsocks node with sni set loses
  // it here. The last branch serves every protocol other than the two named.
  if (node.protocol == "shadowsocks") {
    appendOptional(out, "method", node.method);
  } else if (node.protocol == "vmess") {
    appendOptional(out, "method", node.method);
    appendOptional(out, "sni", node.sni);
    appendOptional(out, "wsHost", node.wsHost);
    appendOptional(out, "wsPath", node.wsPath);
    appendOptional(out, "fingerprint", node.fingerprint);
  } else {
    appendOptional(out, "sni", node.sni);
    appendOptional(out, "flow", node.flow);
    // The flag changes only the position of the fingerprint, before publicKey or after shortId,
    // never whether it is written.
    if (namedFingerprint) appendOptional(out, "fingerprint", node.fingerprint);
    appendOptional(out, "publicKey", node.publicKey);
    appendOptional(out, "shortId", node.shortId);
    if (!namedFingerprint) appendOptional(out, "fingerprint", node.fingerprint);
  }
  out.push_back('}');
  return out;
}

// Hashes the bytes exactly as given, so any normalising must come first. A failure of the hash is
// reported as kInvalid with the original error kept inside.
Result<std::string> subscriptionHash(std::string_view text) {
  auto digest = sha256Hex(text);
  if (!digest.ok()) return Error::wrap(kInvalid, std::move(digest).error());
  return std::move(digest).value();
}

}  // namespace kestrove::desktop
