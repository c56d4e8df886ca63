// Byte-to-text encodings: hexadecimal and base64 in the standard and URL-safe alphabets, each
// with and without "=" padding.
//
// The decoders are strict: a text decodes only when it is exactly what the matching encoder would
// have written for some bytes, so a decoded value re-encodes to the very same text. Anything else
// (a foreign character such as white space or the other alphabet's "+/" or "-_", missing or
// misplaced padding, padding in an unpadded form, an impossible length, non-zero leftover bits in
// the last character) is "INVALID_INPUT". Callers that must tolerate sloppier texts normalise
// them first and then decode strictly.
//
// Bytes are carried in std::string (any byte value, no terminator semantics).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/base/result.h"

namespace kestrove {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view bytes);
std::string hexEncode(std::span<const std::uint8_t> bytes);

// An even number of hexadecimal digits of either case. Callers that need the lower-case form
// only (digests compared as text) check the text's form separately.
Result<std::string> hexDecode(std::string_view text);

enum class Base64Form : std::uint8_t {
  Standard,          // A-Z a-z 0-9 + /, padded with "=" to a multiple of four characters
  StandardUnpadded,  // the standard alphabet, no "="
  Url,               // A-Z a-z 0-9 - _, padded with "="
  UrlUnpadded,       // the URL-safe alphabet, no "="
};

std::string base64Encode(std::string_view bytes, Base64Form form);
std::string base64Encode(std::span<const std::uint8_t> bytes, Base64Form form);

Result<std::string> base64Decode(std::string_view text, Base64Form form);

// The length of the text `base64Encode` writes for `byteCount` bytes.
std::size_t base64EncodedLength(std::size_t byteCount, Base64Form form);

}  // namespace kestrove
