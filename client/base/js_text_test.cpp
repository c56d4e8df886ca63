/*
 * Checks quoting, length, white space, trimming and number layout against results written out by
 * hand. Most tests loop over a table of inputs and expected texts, with a trace naming the row
 * that failed. Text is compared byte for byte, so the tables also fix which characters stay raw.
 */
#include "client/base/js_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kestrove {
namespace {

TEST(JSString, QuotesAsJSONStringify) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  };
  // Some literals are split because a \x escape swallows every hex digit after it: "\x01" directly
  // followed by "e" would be one escape. The zero byte needs an explicit length, or the view would
  // end before it.
  static const Case kCases[] = {
      {"a\"b\\c\nd\x01"
       "e",
       R"("a\"b\\c\nd\u0001e")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\x1F\x7F/", "\"\\u001f\x7F/\""},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\""},  // U+2028/9 stay raw
      {"\xED\xA0\x80"
       "A",
       R"("\ud800A")"},  // lone surrogate form
      {"\xED\xBF\xBF", R"("\udfff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},  // one U+FFFD per bad byte
      {"\xE4\xB8", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"", "\"\""},
  };
  for (const auto& c : kCases) {
    // `PrintToString` escapes unprintable bytes, which keeps the trace readable.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(JSString(c.text), c.literal);
  }
}

TEST(JSText, UTF16LengthAndWhitespace) {
  // One unit for "a" and a surrogate pair for the code point above U+FFFF.
  EXPECT_EQ(jsUTF16Length("a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(jsUTF16Length("\xED\xA0\x80"), 1u);
  EXPECT_EQ(jsUTF16Length("\xFF\xFE"), 2u);
  EXPECT_EQ(jsUTF16Length(""), 0u);

  static constexpr char32_t kSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,
                                        0xA0,   0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                                        0x202F, 0x205F, 0x3000, 0xFEFF};
  for (char32_t cp : kSpace) EXPECT_TRUE(jsWhitespace(cp)) << static_cast<unsigned>(cp);
  // Holds the direct neighbours of both ranges: 0x08 and 0x0E around 0x09 to 0x0D, 0x1FFF and
  // 0x200B around 0x2000 to 0x200A.
  static constexpr char32_t kNotSpace[] = {0x08, 0x0E, 0x85, 0x180E, 0x200B, 0x1FFF, 'a'};
  for (char32_t cp : kNotSpace) EXPECT_FALSE(jsWhitespace(cp)) << static_cast<unsigned>(cp);

  // The ends are U+3000 and U+FEFF, three bytes each, so trimming must step by whole runes; the
  // inner space stays.
  EXPECT_EQ(jsTrim("\xE3\x80\x80 a b\t\xEF\xBB\xBF"), "a b");
  EXPECT_EQ(jsTrim("\xC2\x85x"), "\xC2\x85x");
  EXPECT_EQ(jsTrim(" \n "), "");
}

TEST(JSText, NumberString) {
  struct Case {
    std::string_view text;
    std::string_view js;
  };
  // "1e20" and "1e21", like "0.000001" and "0.0000001", lie on either side of a switch to the
  // exponent form. "1e-400" and "1e400" are both out of range for the parser, yet only the first
  // has a result, zero.
  static constexpr Case kCases[] = {
      {"100.50", "100.5"},
      {"1e2", "100"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.0000001", "1e-7"},
      {"0.000001", "0.000001"},
      {"12345e-12", "1.2345e-8"},
      {"-0", "0"},
      {"0.0", "0"},
      {"1e-400", "0"},
      {"1e400", "1e400"},  // does not convert
      {"abc", "abc"},
      {"", ""},
      {"1.5.5", "1.5.5"},
      {"nan", "nan"},
      {"-1.5", "-1.5"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"0.1", "0.1"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(jsNumberString(c.text), c.js);
  }
}

TEST(JSText, NumberLayoutOfDoubles) {
  struct Case {
    double value;
    std::string_view js;
  };
  // The widened 0.1f needs all 17 digits to read back as the same double, while the smallest
  // denormal needs just one.
  static const Case kCases[] = {
      {-0.0, "-0"},
      {0.0, "0"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1.5e-7, "1.5e-7"},
      {1e-6, "0.000001"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {-2.5e25, "-2.5e+25"},
      {9007199254740991.0, "9007199254740991"},
      {0.3, "0.3"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.js));
    std::string out;
    // `jsNumberString` drops the sign of zero, so "-0" can be checked only by calling this
    // directly with `minusZero` set.
    appendJSNumber(out, c.value, true);
    EXPECT_EQ(out, c.js);
  }
}

}  // namespace
}  // namespace kestrove
