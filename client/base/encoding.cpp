/*
 * Converts bytes to hex and base64 text and back. The public overloads for strings and spans feed
 * shared encoders, which size their output exactly beforehand and write through a raw pointer, so
 * the length formula and the number of characters written must agree. Decoders look characters up
 * in 256-entry tables built at compile time and answer INVALID_INPUT for anything malformed; white
 * space is not skipped.
 */
#include "client/base/encoding.h"

#include <array>

namespace kestrove {
namespace {

// Has its high bits set, unlike any hex value (at most 15) or base64 value (at most 63), so the
// decoders can OR several lookups together and test them all at once.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr char kHexDigits[] = "0123456789abcdef";

// Both letter cases map to the same value, so decoding accepts either while encoding writes lower
// case only.
constexpr std::array<std::uint8_t, 256> makeHexTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::uint8_t>(10 + i);
    table['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kHexValues = makeHexTable();

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The table has an entry for each possible byte, so a lookup by unsigned char needs no range
// check.
constexpr std::array<std::uint8_t, 256> makeBase64Table(const char* alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kStandardValues = makeBase64Table(kStandardAlphabet);
constexpr std::array<std::uint8_t, 256> kUrlValues = makeBase64Table(kUrlAlphabet);

constexpr bool urlAlphabet(Base64Form form) {
  return form == Base64Form::Url || form == Base64Form::UrlUnpadded;
}
constexpr bool padded(Base64Form form) {
  return form == Base64Form::Standard || form == Base64Form::Url;
}

std::string hexEncodeBytes(const std::uint8_t* in, std::size_t n) {
  std::string out(n * 2, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    o[2 * i] = kHexDigits[in[i] >> 4];
    o[2 * i + 1] = kHexDigits[in[i] & 0x0F];
  }
  return out;
}

std::string base64EncodeBytes(const std::uint8_t* in, std::size_t n, Base64Form form) {
  const char* alphabet = urlAlphabet(form) ? kUrlAlphabet : kStandardAlphabet;
  // Three bytes fill four characters of six bits each: 4D 61 6E gives the values 19, 22, 5, 46,
  // written as "TWFu".
  std::string out(base64EncodedLength(n, form), '\0');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = alphabet[(v >> 18) & 0x3F];
    *o++ = alphabet[(v >> 12) & 0x3F];
    *o++ = alphabet[(v >> 6) & 0x3F];
    *o++ = alphabet[v & 0x3F];
  }
  const std::size_t rest = n - i;
  if (rest == 0) return out;
  // The missing bytes count as zero, which leaves the unused low bits zero as `base64Decode`
  // demands. The single byte 4D gives 19 and 16, so "TQ", and "TQ==" when padded.
  std::uint32_t v = std::uint32_t{in[i]} << 16;
  if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
  *o++ = alphabet[(v >> 18) & 0x3F];
  *o++ = alphabet[(v >> 12) & 0x3F];
  if (rest == 2) *o++ = alphabet[(v >> 6) & 0x3F];
  if (padded(form)) {
    *o++ = '=';
    if (rest == 1) *o++ = '=';
  }
  return out;
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  return hexEncodeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  return hexEncodeBytes(bytes.data(), bytes.size());
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return ErrorCode::INVALID_INPUT;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kHexValues[in[2 * i]];
    const std::uint8_t lo = kHexValues[in[2 * i + 1]];
    // Testing the OR of both digits catches a bad one in either place: in "4g" the second lookup
    // is 0xFF.
    if ((hi | lo) & 0xF0) return ErrorCode::INVALID_INPUT;  // a digit's value fits four bits
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::size_t base64EncodedLength(std::size_t byteCount, Base64Form form) {
  // Padded output rounds up to whole groups; unpadded output spends one character more than the
  // bytes left over. Four bytes take 8 characters padded and 6 unpadded.
  if (padded(form)) return (byteCount + 2) / 3 * 4;
  return byteCount / 3 * 4 + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}

std::string base64Encode(std::string_view bytes, Base64Form form) {
  return base64EncodeBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), form);
}

std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  return base64EncodeBytes(bytes.data(), bytes.size(), form);
}

Result<std::string> base64Decode(std::string_view text, Base64Form form) {
  // The alphabets are not mixed: "-" and "_" are refused in the standard forms, "+" and "/" in the
  // URL forms.
  const auto& values = urlAlphabet(form) ? kUrlValues : kStandardValues;
  std::size_t n = text.size();
  if (padded(form)) {
    // Whole groups of four; up to two "=" close the last one. Any other "=" is a foreign
    // character to the table below.
    if (n % 4 != 0) return ErrorCode::INVALID_INPUT;
    // From here `n` counts only the characters that carry data: "TQ==" goes from 4 to 2. In the
    // unpadded forms nothing is stripped, so a "=" fails the table lookup.
    if (n > 0 && text[n - 1] == '=') --n;
    if (n > 0 && text[n - 1] == '=') --n;
  }
  // A single character left over carries only six bits: no byte can end there.
  if (n % 4 == 1) return ErrorCode::INVALID_INPUT;

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Two characters left over yield one byte and three yield two; a remainder of one was refused
  // above, so the subtraction never gives zero for a partial group.
  std::string out(n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint8_t a = values[in[i]], b = values[in[i + 1]], c = values[in[i + 2]],
                       d = values[in[i + 3]];
    // Valid values stay below 64, so bit 7 is set only if at least one of the four characters is
    // foreign.
    if ((a | b | c | d) & 0x80) return ErrorCode::INVALID_INPUT;
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  const std::size_t rest = n - i;
  if (rest == 0) return out;
  // `rest` is 2 or 3 here, so the second character exists. The third is read only when present;
  // otherwise its zero passes the check below. "TQ" ends in 16, whose low four bits are zero,
  // while "TR" ends in 17 and is refused.
  const std::uint8_t a = values[in[i]], b = values[in[i + 1]];
  const std::uint8_t c = rest == 3 ? values[in[i + 2]] : std::uint8_t{0};
  if ((a | b | c) & 0x80) return ErrorCode::INVALID_INPUT;
  // The bits below the last whole byte must be zero, or two texts would decode alike.
  if (rest == 2 ? (b & 0x0F) != 0 : (c & 0x03) != 0) return ErrorCode::INVALID_INPUT;
  *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
  // The cast drops the bits of `b` that already went into the previous byte: for "TWE", 22 << 4 |
  // 4 >> 2 is 0x161, stored as 0x61.
  if (rest == 3) *o++ = static_cast<unsigned char>((b << 4) | (c >> 2));
  return out;
}

}  // namespace kestrove
