/*
 * Holds the character classes to expectations written out by hand. One test runs all 256 byte
 * values through each predicate and compares the answer with a search in a literal set; the other
 * pins the digit values, mostly at the edges of the accepted ranges.
 */
#include "client/base/ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kestrove {
namespace {

bool in(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

// Every byte against the sets written out, so that a class can neither miss a member nor take
// in a byte of the upper half (a plain `char` is signed here).
TEST(AsciiTest, EveryByteIsInExactlyTheClassesItsSetNames) {
  // A view made from a literal leaves out its terminator, so byte 0 is found in none of these
  // sets.
  constexpr std::string_view kDigits = "0123456789";
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::string_view kHex = "0123456789abcdefABCDEF";
  constexpr std::string_view kUnreservedMarks = "-._~";
  constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(asciiDigit(c), in(kDigits, c));
    EXPECT_EQ(asciiAlpha(c), in(kLetters, c));
    EXPECT_EQ(asciiAlnum(c), in(kDigits, c) || in(kLetters, c));
    EXPECT_EQ(asciiHexDigit(c), in(kHex, c));
    EXPECT_EQ(urlUnreserved(c), in(kDigits, c) || in(kLetters, c) || in(kUnreservedMarks, c));
    EXPECT_EQ(urlSubDelimiter(c), in(kSubDelimiters, c));
    // The lower-case half comes first, so an index from 26 up is a capital and 26 less is its
    // small letter: 'C' at 28 maps to 'c' at 2.
    const std::size_t letter = kLetters.find(c);
    const bool upper = letter != std::string_view::npos && letter >= 26;
    EXPECT_EQ(asciiLower(c), upper ? kLetters[letter - 26] : c);
  }
}

TEST(AsciiTest, HexDigitValues) {
  struct Case {
    char c;
    int value;
  };
  static constexpr Case kCases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                    {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                                    {'\0', -1}, {static_cast<char>(0xB0), -1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.c)));
    EXPECT_EQ(hexDigitValue(c.c), c.value);
  }
}

}  // namespace
}  // namespace kestrove
