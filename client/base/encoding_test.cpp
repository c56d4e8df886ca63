/*
 * Pins down both directions of the text encodings: known vectors, round trips over many lengths,
 * and texts the decoders have to refuse. Most tests walk a table of cases and name the current one
 * through SCOPED_TRACE, so a failure tells which text and form it belongs to. Results are checked
 * with ASSERT before their value or error is read, because the wrong one of the two must not be
 * touched. The base64 tests that cover all forms share one list of forms and one generator of
 * sample bytes.
 */
#include "client/base/encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace kestrove {
namespace {

// The order matters: KnownVectors pairs these forms by index with the expected texts of a case.
constexpr std::array<Base64Form, 4> kForms = {Base64Form::Standard, Base64Form::StandardUnpadded,
                                              Base64Form::Url, Base64Form::UrlUnpadded};

const char* formName(Base64Form form) {
  switch (form) {
    case Base64Form::Standard:
      return "Standard";
    case Base64Form::StandardUnpadded:
      return "StandardUnpadded";
    case Base64Form::Url:
      return "Url";
    case Base64Form::UrlUnpadded:
      return "UrlUnpadded";
  }
  // Reached only for a value outside the four enumerators; the switch has no default, so compilers
  // can warn when a new form lacks a name.
  return "?";
}

// Every byte value, and lengths on both sides of each group boundary.
std::string sampleBytes(std::size_t n) {
  std::string out;
  // Since 167 is odd, any 256 consecutive positions hold every byte value once; the sequence
  // starts 13, 180, 91.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>((i * 167 + 13) & 0xFF));
  return out;
}

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hexEncode(std::string_view("")), "");
  EXPECT_EQ(hexEncode(std::string_view("foobar")), "666f6f626172");
  // The explicit length of 6 is needed because the literal begins with a NUL, at which a view
  // built from the bare pointer would end, leaving it empty.
  EXPECT_EQ(hexEncode(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  // An array of std::uint8_t goes to the span overload, while the calls above use the string_view
  // one.
  const std::array<std::uint8_t, 3> raw = {0xDE, 0xAD, 0x0F};
  EXPECT_EQ(hexEncode(raw), "dead0f");
}

TEST(Hex, DecodesEitherCase) {
  struct Case {
    std::string_view text;
    std::string_view bytes;
  };
  // The same bytes are given in lower, upper and mixed case, since the decoder takes digits of
  // either case.
  static constexpr Case kCases[] = {
      {"", ""},
      {"666f6f626172", "foobar"},
      {"666F6F626172", "foobar"},
      {"00017f80ABff", std::string_view("\x00\x01\x7f\x80\xab\xff", 6)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Result<std::string> got = hexDecode(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.bytes);
  }
  // 256 sample bytes contain each byte value exactly once, so every two-digit pair the encoder can
  // write is decoded here.
  const std::string all = sampleBytes(256);
  ASSERT_TRUE(hexDecode(hexEncode(all)).ok());
  EXPECT_EQ(*hexDecode(hexEncode(all)), all);
}

TEST(Hex, RefusesAnythingButPairsOfDigits) {
  // Several cases sit right beside the accepted ranges in ASCII: "/" and ":" enclose the decimal
  // digits, "@" and "G" the upper-case letters, "`" and "g" the lower-case ones. Most texts have
  // an even length, so they must fail on their characters and not on their length. The last case
  // needs its explicit length to keep the NUL inside the view.
  static constexpr std::string_view kCases[] = {
      "0",  "abc", "0g", "g0", " 00", "00 ", "00\n", "0x00",     "+1",
      "-1", "zz",  "0:", "/0", "@0",  "`0",  "0G",   "\xc3\xa9", std::string_view("0\0", 2),
  };
  for (std::string_view text : kCases) {
    SCOPED_TRACE(std::string(text));
    Result<std::string> got = hexDecode(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), ErrorCode::INVALID_INPUT);
  }
}

// The test vectors of RFC 4648, in all four forms.
TEST(Base64, KnownVectors) {
  struct Case {
    std::string_view bytes;
    std::string_view standard;
    std::string_view standardUnpadded;
    std::string_view url;
    std::string_view urlUnpadded;
  };
  // Worked example: "f" is 0x66, or 01100110. Its first six bits give 25, "Z"; the other two,
  // filled up with four zero bits, give 32, "g". In the same way FB FF splits into 62, 63 and 60,
  // which the standard alphabet writes as "+/8" and the URL-safe one as "-_8".
  static constexpr Case kCases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      // The two alphabets differ only in the last two characters.
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xfb\xef\xbe", "++++", "++++", "----", "----"},
      {"\xff\xff\xff", "////", "////", "____", "____"},
      {std::string_view("\x00\x00", 2), "AAA=", "AAA", "AAA=", "AAA"},
  };
  for (const Case& c : kCases) {
    // Listed in the order of kForms, so that index i picks a form together with its expected text.
    const std::string_view expected[] = {c.standard, c.standardUnpadded, c.url, c.urlUnpadded};
    for (std::size_t i = 0; i < kForms.size(); ++i) {
      SCOPED_TRACE(std::string(expected[i]) + " " + formName(kForms[i]));
      EXPECT_EQ(base64Encode(c.bytes, kForms[i]), expected[i]);
      // The computed length has to agree with the real text in padded and unpadded forms alike:
      // one byte takes 4 characters with padding and 2 without.
      EXPECT_EQ(base64EncodedLength(c.bytes.size(), kForms[i]), expected[i].size());
      Result<std::string> decoded = base64Decode(expected[i], kForms[i]);
      ASSERT_TRUE(decoded.ok());
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  for (Base64Form form : kForms) {
    // Lengths 0 to 300 pass through all three remainders modulo 3, hence every kind of final
    // group, and from 256 bytes on the sample holds every byte value.
    for (std::size_t n = 0; n <= 300; ++n) {
      SCOPED_TRACE(std::string(formName(form)) + " length " + std::to_string(n));
      const std::string bytes = sampleBytes(n);
      const std::string text = base64Encode(bytes, form);
      ASSERT_EQ(text.size(), base64EncodedLength(n, form));
      Result<std::string> decoded = base64Decode(text, form);
      ASSERT_TRUE(decoded.ok());
      ASSERT_EQ(*decoded, bytes);
    }
  }
  // The first three bytes split into the values 0, 1, 2 and 3, written "ABCD"; the lone 0xFF gives
  // 63 and 48, written "/w" and then padded.
  const std::array<std::uint8_t, 4> raw = {0x00, 0x10, 0x83, 0xFF};
  EXPECT_EQ(base64Encode(raw, Base64Form::Standard), "ABCD/w==");
}

TEST(Base64, RefusesWhatNoEncoderWrites) {
  struct Case {
    std::string_view text;
    Base64Form form;
    const char* why;
  };
  // The leftover-bit cases differ from a valid text in their last character. In "Zh" the "h" is
  // 33, or 100001: two bits complete the byte and the low four, 0001, should be zero. In "Zm9" the
  // "9" is 61, or 111101, whose low two bits, 01, are left over. The decoder must refuse both, as
  // "Zg" and "Zm8" already stand for those bytes.
  static constexpr Case kCases[] = {
      // Padded forms: whole groups of four, one or two "=" only at the very end.
      {"Zg", Base64Form::Standard, "missing padding"},
      {"Zg=", Base64Form::Standard, "short padding"},
      {"Zm8", Base64Form::Url, "missing padding"},
      {"Zg===", Base64Form::Standard, "surplus padding"},
      {"Z===", Base64Form::Standard, "three padding characters"},
      {"====", Base64Form::Standard, "padding only"},
      {"=", Base64Form::Url, "padding only"},
      {"Zg==Zg==", Base64Form::Standard, "padding inside"},
      {"Z=g=", Base64Form::Standard, "padding inside a group"},
      {"Zg=A", Base64Form::Url, "padding before data"},
      {"Zm9v=", Base64Form::Standard, "padding after a whole group"},
      {"A===", Base64Form::Standard, "one character and padding"},
      // Unpadded forms take no "=" at all.
      {"Zg==", Base64Form::StandardUnpadded, "padding"},
      {"Zm8=", Base64Form::UrlUnpadded, "padding"},
      {"Zm9v=", Base64Form::UrlUnpadded, "padding"},
      // A single leftover character cannot end a byte.
      {"Z", Base64Form::StandardUnpadded, "length 1"},
      {"Zm9vY", Base64Form::UrlUnpadded, "length 5"},
      // Non-zero bits below the last byte.
      {"Zh==", Base64Form::Standard, "leftover bits after one byte"},
      {"Zh", Base64Form::UrlUnpadded, "leftover bits after one byte"},
      {"Zm9=", Base64Form::Url, "leftover bits after two bytes"},
      {"Zm9", Base64Form::StandardUnpadded, "leftover bits after two bytes"},
      {"Zm9vYmF", Base64Form::StandardUnpadded, "leftover bits after five bytes"},
      // Foreign characters, including the other alphabet's.
      {"-_8=", Base64Form::Standard, "URL-safe characters"},
      {"-_8", Base64Form::StandardUnpadded, "URL-safe characters"},
      {"+/8=", Base64Form::Url, "standard characters"},
      {"+/8", Base64Form::UrlUnpadded, "standard characters"},
      {"Zm9v YmFy", Base64Form::StandardUnpadded, "space"},
      {" Zm9vYmFy", Base64Form::Standard, "leading space"},
      {"Zm9vYmFy\n", Base64Form::StandardUnpadded, "final line feed"},
      {"Zm9v\r\nYmFy", Base64Form::Standard, "line break"},
      {"Zm9v\tYmE", Base64Form::UrlUnpadded, "tab"},
      {"Zm9v.mFy", Base64Form::Url, "full stop"},
      {"Zm9v\xc3\xa9", Base64Form::UrlUnpadded, "non-ASCII"},
      {std::string_view("Zm9\0", 4), Base64Form::Standard, "NUL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.why) + ": " + std::string(c.text) + " " + formName(c.form));
    Result<std::string> got = base64Decode(c.text, c.form);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), ErrorCode::INVALID_INPUT);
  }
}

// The decoder reads only the view it is given, even when the bytes after it would complete a
// group.
TEST(Base64, DecodesOnlyTheGivenView) {
  // The whole buffer is valid padded base64, so each prefix below fails solely because of where it
  // is cut.
  const std::string_view buffer = "QUJDQAAAQQ==";
  struct Case {
    std::size_t length;
    Base64Form form;
  };
  // Lengths 1, 5 and 9 leave a single character in the last group, which carries six bits and
  // cannot fill a byte. Lengths 10 and 11 stop before the padding is complete, at "AQ" and "AQ=".
  static constexpr Case kCases[] = {
      {1, Base64Form::UrlUnpadded}, {5, Base64Form::StandardUnpadded},
      {9, Base64Form::UrlUnpadded}, {10, Base64Form::Standard},
      {11, Base64Form::Url},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(buffer.substr(0, c.length)) + " " + formName(c.form));
    Result<std::string> got = base64Decode(buffer.substr(0, c.length), c.form);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), ErrorCode::INVALID_INPUT);
  }
  // Eight characters are two whole groups, valid without padding: "QUJD" gives "ABC" and "QAAA"
  // gives 0x40, which is "@", and two NUL bytes.
  Result<std::string> whole = base64Decode(buffer.substr(0, 8), Base64Form::UrlUnpadded);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, std::string_view("ABC@\0\0", 6));
}

// In the last group, exactly the characters whose low bits are zero are accepted: 16 of 64 after
// one byte ("AA", "AQ", ...), 4 of 64 after two ("AAA", "AAE", ...).
TEST(Base64, LeftoverBitsDecideEachFinalCharacter) {
  // A character's index in this string is its six-bit value, so the loop can derive from the index
  // whether the character may end a text.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t value = 0; value < 64; ++value) {
    const char last = alphabet[value];
    SCOPED_TRACE(std::string(1, last));
    // Three characters carry 18 bits for two bytes, leaving two that must be zero: "QUE" (value 4)
    // decodes, "QUF" (value 5) does not.
    EXPECT_EQ(base64Decode(std::string("QU") + last, Base64Form::UrlUnpadded).ok(), value % 4 == 0);
    // Two characters carry 12 bits for one byte, leaving four that must be zero: "QQ" (value 16)
    // decodes, "QE" (value 4) does not.
    EXPECT_EQ(base64Decode(std::string("Q") + last, Base64Form::UrlUnpadded).ok(), value % 16 == 0);
    // Padding adds no data bits, so the same sixteen characters are accepted here.
    EXPECT_EQ(base64Decode(std::string("Q") + last + "==", Base64Form::Url).ok(), value % 16 == 0);
  }
}

}  // namespace
}  // namespace kestrove
