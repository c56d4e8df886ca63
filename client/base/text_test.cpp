#include "client/base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrove {
namespace {

std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

TEST(DecodeRune, EveryBoundary) {
  struct Case {
    std::string_view text;
    char32_t value;
    std::size_t length;
  };
  static constexpr char32_t kBad = kReplacementChar;
  static constexpr Case kCases[] = {
      {std::string_view("\0", 1), 0x00, 1},
      {"\x7F", 0x7F, 1},
      {"\x80", kBad, 1},  // a continuation byte alone
      {"\xBF", kBad, 1},
      // Two bytes; C0 and C1 could only start overlong forms.
      {"\xC0\x80", kBad, 1},
      {"\xC1\xBF", kBad, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      // Three bytes.
      {"\xE0\x80\x80", kBad, 1},  // overlong
      {"\xE0\x9F\xBF", kBad, 1},  // overlong, the highest
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},  // just below the surrogates: a normal character
      {"\xED\xA0\x80", 0xD800, 3},  // lone-surrogate forms give their unit
      {"\xED\xAF\xBF", 0xDBFF, 3},
      {"\xED\xB0\x80", 0xDC00, 3},
      {"\xED\xBF\xBF", 0xDFFF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real replacement character is three bytes
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      // Four bytes; nothing above U+10FFFF.
      {"\xF0\x80\x80\x80", kBad, 1},  // overlong
      {"\xF0\x8F\xBF\xBF", kBad, 1},  // overlong, the highest
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", kBad, 1},  // U+110000
      {"\xF5\x80\x80\x80", kBad, 1},
      {"\xF8\x88\x80\x80\x80", kBad, 1},
      {"\xFF", kBad, 1},
      // Cut short by the end of the text or by a byte that does not continue.
      {"\xC3", kBad, 1},
      {"\xC3"
       "a",
       kBad, 1},
      {"\xE4\xB8", kBad, 1},
      {"\xE4\xB8"
       "a",
       kBad, 1},
      {"\xE4"
       "a\xAD",
       kBad, 1},
      {"\xED\xA0", kBad, 1},  // a surrogate form cut short
      {"\xED\xA0"
       "a",
       kBad, 1},
      {"\xF0\x9F\x98", kBad, 1},
      {"\xF0\x9F\x98"
       "a",
       kBad, 1},
      {"\xF0\x9F", kBad, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hexOf(c.text));
    const Rune r = decodeRune(c.text, 0);
    EXPECT_EQ(static_cast<std::uint32_t>(r.value), static_cast<std::uint32_t>(c.value));
    EXPECT_EQ(r.length, c.length);
  }
}

TEST(DecodeRune, StopsAtTheEndOfTheViewNotTheBuffer) {
  // The full buffer holds a whole sequence, the view only its first two bytes.
  const std::string_view buffer = "a\xE4\xB8\xAD";
  EXPECT_EQ(decodeRune(buffer, 1).length, 3u);
  const Rune cut = decodeRune(buffer.substr(0, 3), 1);
  EXPECT_EQ(cut.value, kReplacementChar);
  EXPECT_EQ(cut.length, 1u);
}

TEST(TextLengths, CodePointsAndUTF16Units) {
  struct Case {
    std::string_view text;
    std::size_t codePoints;
    std::size_t utf16;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"", 0, 0, true},
      {"abc", 3, 3, true},
      {std::string_view("a\0b", 3), 3, 3, true},
      {"a\xF0\x9F\x98\x80", 2, 3, true},         // a and U+1F600: a pair in UTF-16
      {"\xE4\xB8\xAD\xE6\x96\x87", 2, 2, true},  // two CJK characters
      {"\xF4\x8F\xBF\xBF", 1, 2, true},
      {"\xEF\xBF\xBD", 1, 1, true},  // a real U+FFFD is valid
      {"\xED\x9F\xBF", 1, 1, true},
      {"\xED\xA0\x80", 1, 1, false},  // a lone surrogate counts once
      {"x\xED\xBF\xBFy", 3, 3, false},
      // A surrogate pair kept as two generalised forms is two units, not one character.
      {"\xED\xA0\xBD\xED\xB8\x80", 2, 2, false},
      {"\xFF", 1, 1, false},  // each invalid byte counts once
      {"\xC0\x80", 2, 2, false},
      {"\xE0\x80\x80", 3, 3, false},
      {"\xF4\x90\x80\x80", 4, 4, false},
      {"\xC3", 1, 1, false},
      {"\xE4\xB8", 2, 2, false},
      {"\xF0\x9F\x98"
       "a",
       4, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(hexOf(c.text));
    EXPECT_EQ(codePointCount(c.text), c.codePoints);
    EXPECT_EQ(utf16Length(c.text), c.utf16);
    EXPECT_EQ(validUTF8(c.text), c.valid);
  }
}

TEST(AppendUTF8, RoundTripsEveryCodePointAndSurrogateUnit) {
  std::size_t failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF && failures < 10; ++cp) {
    std::string text;
    appendUTF8(text, cp);
    const std::size_t expectedLength = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    const Rune r = decodeRune(text, 0);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (text.size() != expectedLength || r.value != cp || r.length != expectedLength ||
        validUTF8(text) == surrogate || codePointCount(text) != 1) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << ": " << hexOf(text);
      ++failures;
    }
  }
  std::string appended = "a";
  appendUTF8(appended, 0xD83D);
  appendUTF8(appended, 0x1F600);
  EXPECT_EQ(appended, "a\xED\xA0\xBD\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace kestrove
