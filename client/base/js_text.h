// Text rules that follow a browser script exactly: JSON.stringify's quoting of a text, text length
// in UTF-16 units, JavaScript white space and the Number-to-String conversion. Texts are byte
// strings that may hold the three-byte form of a lone surrogate and, when they come from outside
// the strict reader, invalid bytes; each rule below says what becomes of both. All functions are
// pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/text.h"

namespace kestrove {

// One step of walking a text from byte `pos` (inside it): a lone-surrogate form gives its unit
// (three bytes), an ASCII byte itself, a UTF-8 sequence its code point, an invalid byte U+FFFD
// and one byte.
Rune jsStringRune(std::string_view text, std::size_t pos);

// The JSON string literal of `text`, quotes included, as JSON.stringify writes it: the short
// escapes \b \t \n \f \r \" \\, other controls as \u00xx, a lone surrogate as a lower-case \u
// escape, everything else as UTF-8 (an invalid byte therefore as U+FFFD). Always valid UTF-8.
std::string JSString(std::string_view text);
// The same, appended to `out`.
void appendJSString(std::string& out, std::string_view text);
// With `escapeHTML`, also "<", ">" and "&" as \u003c, \u003e and \u0026.
void appendJSString(std::string& out, std::string_view text, bool escapeHTML);

// The text's length in UTF-16 code units (a lone surrogate form and an invalid byte count one).
std::size_t jsUTF16Length(std::string_view text);

// ECMAScript's WhiteSpace and LineTerminator characters (U+0085 is not one of them).
bool jsWhitespace(char32_t cp);
// `text` without leading and trailing `jsWhitespace` characters.
std::string_view jsTrim(std::string_view text);

// Number-to-String of a number given as text: the nearest double written in ECMAScript's layout
// ("100.50" gives "100.5", "1e21" gives "1e+21", "-0" gives "0"). A text that does not convert is
// returned unchanged.
std::string jsNumberString(std::string_view text);

// Appends a finite double in ECMAScript's Number-to-String layout with the shortest digits that
// read back as the same double; negative zero is written "-0" when `minusZero` is set, else "0".
void appendJSNumber(std::string& out, double value, bool minusZero);

}  // namespace kestrove
