/*
 * Drives the strict reader with small documents and checks what it accepts, what it refuses and
 * what the resulting tree holds. Table cases go through two helpers that run under the desktop
 * mode unless a test passes its own, and the refusing helper also demands the INVALID_INPUT code.
 * Other tests read the tree itself to check number text, decoded string bytes, list capacity and
 * member order. The last ones cover merging members into an existing object and matching names
 * without regard to ASCII case.
 */
#include "client/base/strict_json.h"
#include "client/base/testing/error_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "client/base/testing/error_codes.h"

namespace kestrove {
namespace {

using namespace std::string_literals;

// The limit equals the input's own size, so a false result comes from the grammar or a mode rule
// and not from the byte count.
bool accepted(std::string_view input, const JSONReadMode& mode = kDesktopJSON) {
  return StrictJSON(input, input.size(), mode).ok();
}

// Refusals must always carry the one reader code.
void expectRefused(std::string_view input, const JSONReadMode& mode = kDesktopJSON) {
  // Sixteen spare bytes keep the limit from being the cause of the refusal, so a case fails for
  // its content alone.
  auto r = StrictJSON(input, input.size() + 16, mode);
  // A failed ASSERT returns from this helper, so error() is not read on an accepted document; the
  // calling test still goes on to its next case.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ownCode(), ErrorCode::INVALID_INPUT);
}

// With a scalar as `inner`, the scalar stands at depth `arrays`. With an empty `inner`, the
// deepest value is the last array, at depth `arrays` - 1.
std::string nested(int arrays, std::string_view inner) {
  return std::string(static_cast<std::size_t>(arrays), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(arrays), ']');
}

TEST(StrictJSON, GrammarTable) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  // The refused half holds near misses: leading zeros, bare fractions and exponents, trailing
  // commas, cut-off input and text after the value. A form feed is not JSON white space, so
  // "[1]\f" fails, while a raw DEL inside a string is allowed because only bytes below 0x20 must
  // be escaped there.
  static constexpr Case kCases[] = {
      {"null", true},
      {"true", true},
      {"false", true},
      {"0", true},
      {"-0", true},
      {"0.5", true},
      {"1e2", true},
      {"1E+2", true},
      {"-1.25e-3", true},
      {"\"\"", true},
      {"[]", true},
      {"{}", true},
      {" [1, 2 ,3] \n", true},
      {"{\"a\":{\"b\":[]}}", true},
      {"", false},
      {" ", false},
      {"01", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"0x10", false},
      {"tru", false},
      {"nulll", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[", false},
      {"{\"a\":", false},
      {"1 2", false},
      {"[]x", false},
      {"\xEF\xBB\xBF{}", false},  // byte-order mark
      {"\"abc", false},
      {"\"a\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\t\"", false},
      {"\"\\t\"", true},
      {"\"\x7F\"", true},
      {"\"\\/\"", true},
      {"[1]\f", false},
  };
  for (const auto& c : kCases) {
    // Failures inside the helper report the helper's line, so the trace is what names the case.
    SCOPED_TRACE(std::string(c.input));
    if (c.ok) {
      EXPECT_TRUE(accepted(c.input));
    } else {
      expectRefused(c.input);
    }
  }
}

// The document is 10 bytes long: a limit of 10 accepts it and a limit of 9 refuses it, so the
// bound is inclusive.
TEST(StrictJSON, LimitIsAnExactByteCount) {
  const std::string doc = "[\"abc\", 1]";
  EXPECT_TRUE(StrictJSON(doc, doc.size()).ok());
  auto r = StrictJSON(doc, doc.size() - 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ownCode(), ErrorCode::INVALID_INPUT);
  // One byte more is refused whatever it holds, even white space the grammar would skip.
  EXPECT_EQ(failureCode(StrictJSON(doc + " ", doc.size())), ErrorCode::INVALID_INPUT);
}

TEST(StrictJSON, DepthBoundary) {
  // Thirty-three nested arrays put the innermost (empty) one at depth 32.
  EXPECT_TRUE(accepted(nested(33, "")));
  // The innermost of 34 arrays is at depth 33, one past the desktop maximum of 32.
  expectRefused(nested(34, ""));
  // A scalar inside thirty-three arrays stands at depth 33.
  EXPECT_TRUE(accepted(nested(32, "1")));
  expectRefused(nested(33, "1"));
  // Object member values count the same way.
  std::string objects;
  // The outermost object is at depth 0 and the 32nd at depth 31, so the value placed inside it
  // stands at 32, the last depth allowed.
  for (int i = 0; i < 32; ++i) objects += "{\"a\":";
  EXPECT_TRUE(accepted(objects + "1" + std::string(32, '}')));
  // The array itself still fits at depth 32; its element 1 falls at 33 and causes the refusal.
  expectRefused(objects + "[1]" + std::string(32, '}'));
}

// With a maximum of 24, a scalar in 24 arrays and the empty 25th array both stand at depth 24. One
// more array in either form gives 25 and is refused.
TEST(StrictJSON, ModeDepthIsConfigurable) {
  JSONReadMode mode;
  mode.maxDepth = 24;
  EXPECT_TRUE(accepted(nested(24, "0"), mode));
  EXPECT_TRUE(accepted(nested(25, ""), mode));
  expectRefused(nested(26, ""), mode);
  expectRefused(nested(25, "0"), mode);
}

TEST(StrictJSON, NumberRangeTable) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  // The integral bound is 2^53 - 1 = 9007199254740991 and applies to the value, not the spelling:
  // "9007199254740992.0" and "9.007199254740992e15" are refused like the plain integer. 1e15 is
  // below the bound and 1e16 above it. Huge exponents must not upset the result: a zero mantissa
  // stays zero, and a very negative exponent underflows to zero and is accepted.
  static constexpr Case kCases[] = {
      {"9007199254740991", true},
      {"-9007199254740991", true},
      {"9007199254740992", false},
      {"-9007199254740992", false},
      {"10000000000000000", false},
      {"9007199254740991.0", true},
      {"9007199254740992.0", false},
      {"9.007199254740992e15", false},
      {"9.007199254740991e15", true},
      {"1e400", false},
      {"-1e400", false},
      {"1e-400", true},
      {"-1e-400", true},
      {"0.5", true},
      {"123456789012345.5", true},
      {"1e15", true},
      {"1e16", false},
      {"0e99999999999999999999", true},
      {"1e-99999999999999999999", true},
      {"1e99999999999999999999", false},
      {"0.0000000000000000000000000000001e330", false},  // 1e299 is integral
      {"4.9e-324", true},
      {"2e-324", true},
      {"1.7976931348623157e308", false},  // integral and far beyond the safe range
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    if (c.ok) {
      EXPECT_TRUE(accepted(c.input));
    } else {
      expectRefused(c.input);
    }
  }
}

TEST(StrictJSON, NumbersKeepTheirText) {
  // Each number keeps its source spelling, so "1.0" does not become "1" and the sign of "-0"
  // survives, even for a text that underflows.
  auto r = StrictJSON("[1.0,1e2,-0,1E-400]", 100);
  ASSERT_TRUE(r.ok());
  const auto& items = r->items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].numberText(), "1.0");
  EXPECT_EQ(items[1].numberText(), "1e2");
  EXPECT_EQ(items[2].numberText(), "-0");
  EXPECT_EQ(items[3].numberText(), "1E-400");
}

TEST(StrictJSON, UnsafeNumbersPassWhenTheModeAllowsThem) {
  JSONReadMode mode;
  // This lifts the range rule only: overflow and 2^64 - 1 now pass, yet "01" still breaks the
  // grammar.
  mode.safeNumbers = false;
  EXPECT_TRUE(accepted("[1e400,18446744073709551615]", mode));
  expectRefused("01", mode);
}

TEST(StrictJSON, NumberDoubleTellsUnderflowFromOverflow) {
  EXPECT_EQ(jsonNumberDouble("1e-400"), 0.0);
  // Negative zero compares equal to 0.0, so only the sign bit can show that the sign was kept.
  EXPECT_TRUE(std::signbit(*jsonNumberDouble("-1e-400")));
  EXPECT_EQ(jsonNumberDouble("0.00000e-400"), 0.0);
  EXPECT_EQ(jsonNumberDouble("1e400"), std::nullopt);
  // The exponent alone does not decide the size: 100000 times 10^-5 is exactly 1, as is 0.001
  // times 10^3.
  EXPECT_EQ(jsonNumberDouble("100000e-5"), 1.0);
  EXPECT_EQ(jsonNumberDouble("0.001e3"), 1.0);
}

TEST(StrictJSON, StringEscapes) {
  struct Case {
    std::string_view input;
    std::string_view bytes;
  };
  static const Case kCases[] = {
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\ud800\u0041")", "\xED\xA0\x80\x41"},
      {R"("\udc00\ud800")", "\xED\xB0\x80\xED\xA0\x80"},
      {R"("\ud800\ud800")", "\xED\xA0\x80\xED\xA0\x80"},
      {R"("\ud800x")", "\xED\xA0\x80x"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4e2d")", "\xC3\xA9\xE4\xB8\xAD"},
      {"\"\xE4\xB8\xAD\"", "\xE4\xB8\xAD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    auto r = StrictJSON(c.input, c.input.size());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->stringValue(), c.bytes);
  }
}

TEST(StrictJSON, StopBytesAreFoundAtEveryPositionOfALongString) {
  // Strings are scanned several bytes at a time: a quote, an escape or a control byte must be
  // found wherever it falls, also next to multi-byte characters.
  for (std::size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string before(at, 'a');
    // The literal is split because a hex escape takes every hex digit that follows: joined, \xA9
    // would swallow "bcdef" as well.
    const std::string after =
        "\xC3\xA9"
        "bcdefghijklmnop";
    // The longest document built in this loop is 63 bytes, so the limit of 128 plays no part in
    // any refusal.
    auto quoted = StrictJSON("\"" + before + "\\\"" + after + "\"", 128);
    ASSERT_TRUE(quoted.ok());
    EXPECT_EQ(quoted->stringValue(), before + "\"" + after);
    auto ended = StrictJSON("[\"" + before + "\"," + "\"" + after + "\"]", 128);
    ASSERT_TRUE(ended.ok());
    EXPECT_EQ(ended->items()[0].stringValue(), before);
    // The control byte is appended as a char, so the NUL becomes part of the string instead of
    // ending it.
    for (char control : {'\x01', '\x1f', '\t', '\0'}) {
      std::string raw = "\"" + before + control + after + "\"";
      EXPECT_EQ(failureCode(StrictJSON(raw, 128)), ErrorCode::INVALID_INPUT);
    }
    // With no closing quote the scan has to stop at the end of the input and refuse.
    EXPECT_EQ(failureCode(StrictJSON("\"" + before + after, 128)), ErrorCode::INVALID_INPUT);
    // DEL and bytes above 0x7F are ordinary text.
    EXPECT_TRUE(StrictJSON("\"" + before + "\x7f\xC2\x80" + after + "\"", 128).ok());
  }
}

TEST(StrictJSON, ContainersHoldNoSpareCapacity) {
  // The tree of a large document is kept: its lists are exactly as long as they need to be.
  std::string doc = "[";
  for (int i = 0; i < 1000; ++i) doc += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  doc += "]";
  auto tree = StrictJSON(doc, doc.size());
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->items().size(), 1000u);
  // Growth by doubling from one would leave room for 1024 elements here, so equality shows that
  // the spare room was given up.
  EXPECT_EQ(tree->items().capacity(), 1000u);
}

TEST(StrictJSON, InvalidUTF8AnywhereIsRefused) {
  static const std::string_view kCases[] = {
      "\"\xED\xA0\x80\"",      // raw encoded surrogate
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\x80\"",              // stray continuation
      "\"\xC3\"",              // cut short
      "[1] \xFF",              // outside any string
  };
  for (auto input : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(input)));
    expectRefused(input);
  }
}

TEST(StrictJSON, RepeatedAndReservedNames) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  static constexpr Case kCases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"b":1,"a":2,"b":3})", false},
      {R"({"c":1,"\u0063":2})", false},  // equal after escape decoding
      {R"({"a":1,"A":2})", true},
      {R"({"constructor":1})", false},
      {R"({"\u0063onstructor":1})", false},
      {R"({"x":{"__proto__":{}}})", false},
      {R"([{"prototype":null}])", false},
      {R"({"Constructor":1})", true},
      {R"(["constructor"])", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    if (c.ok) {
      EXPECT_TRUE(accepted(c.input));
    } else {
      expectRefused(c.input);
    }
  }
  // Allowing reserved names leaves the rule against repeated names in force.
  JSONReadMode lenient;
  lenient.refuseReservedNames = false;
  EXPECT_TRUE(accepted(R"({"constructor":1})", lenient));
  expectRefused(R"({"a":1,"a":1})", lenient);
}

// The order is by byte value, not by input position or alphabet: B is 0x42, a is 0x61, b is 0x62
// and é begins with 0xC3.
TEST(StrictJSON, ObjectsAreHeldSortedByBytes) {
  auto r = StrictJSON(R"({"b":1,"a":{"y":true,"x":null},"B":"s","\u00e9":[]})", 200);
  ASSERT_TRUE(r.ok());
  const auto& m = r->members();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, "B");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[3].first, "\xC3\xA9");
  ASSERT_NE(r->find("a"), nullptr);
  EXPECT_TRUE(r->find("a")->find("x")->isNull());
  EXPECT_EQ(r->find("c"), nullptr);
  EXPECT_EQ(r->find("B")->stringValue(), "s");
}

TEST(JSONValue, MergeMembersReplacesAndKeepsTheOrder) {
  struct Case {
    const char* name;
    const char* base;
    const char* from;
    const char* merged;
  };
  // A name present on both sides takes the value from `from`, even of another type: b goes from 1
  // to "new". New names land in byte order, so in the last case a moves ahead of m while n becomes
  // 9.
  constexpr Case kCases[] = {
      {"interleaved", R"({"a":1,"c":3,"e":5})", R"({"b":2,"d":4,"f":6})",
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})"},
      {"replaced", R"({"a":1,"b":2})", R"({"b":"new","c":[]})", R"({"a":1,"b":"new","c":[]})"},
      {"into empty", R"({})", R"({"é":1,"B":2})", R"({"B":2,"é":1})"},
      {"nothing to add", R"({"x":null})", R"({})", R"({"x":null})"},
      {"all before", R"({"m":1,"n":2})", R"({"a":0,"n":9})", R"({"a":0,"m":1,"n":9})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto base = StrictJSON(c.base, 100);
    auto from = StrictJSON(c.from, 100);
    auto expected = StrictJSON(c.merged, 100);
    ASSERT_TRUE(base.ok() && from.ok() && expected.ok());
    // The merge changes `base` in place; the expected tree comes from the same reader, so its
    // members are already sorted.
    base->mergeMembers(*from);
    EXPECT_EQ(*base, *expected);
  }
}

// Folding covers ASCII letters alone: "_" and "-" must match exactly, and names of different
// length are unequal before any byte is compared.
TEST(StrictJSON, ASCIICaseInsensitiveNames) {
  EXPECT_TRUE(jsonNameEqualsIgnoreASCIICase("action", "Action"));
  EXPECT_TRUE(jsonNameEqualsIgnoreASCIICase("nodeId", "NODEID"));
  EXPECT_FALSE(jsonNameEqualsIgnoreASCIICase("action", "actions"));
  EXPECT_FALSE(jsonNameEqualsIgnoreASCIICase("a_b", "a-b"));
}

}  // namespace
}  // namespace kestrove
