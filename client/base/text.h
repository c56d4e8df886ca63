// Text rules shared by both programs. Texts are UTF-8 byte strings that may also hold the
// three-byte generalised form of a lone UTF-16 surrogate (ED A0..BF 80..BF), which is how the
// JSON reader keeps an escaped lone surrogate, and, when they come from outside, invalid bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;      // code point, surrogate unit, or U+FFFD for an invalid byte
  std::size_t length;  // bytes consumed (1 to 4)
};

// One step of walking a text from byte `pos` (which must be inside it):
// 1. a lone-surrogate form gives its surrogate unit (0xD800 to 0xDFFF), three bytes;
// 2. a byte below 0x80 gives itself, one byte;
// 3. otherwise one UTF-8 sequence (no overlong forms, nothing above U+10FFFF) gives its code
//    point and length; an invalid byte gives U+FFFD and one byte.
Rune decodeRune(std::string_view text, std::size_t pos);

// The text's length in code points: the unit of every text limit in validation.
std::size_t codePointCount(std::string_view text);

// The text's length in UTF-16 code units, as a browser script would count it.
std::size_t utf16Length(std::string_view text);

// Whether the text is well-formed UTF-8 (lone-surrogate forms and invalid bytes are not).
bool validUTF8(std::string_view text);

// Appends the UTF-8 form of `cp`; surrogate units get their three-byte generalised form.
void appendUTF8(std::string& out, char32_t cp);

}  // namespace kestrove
