/*
 * Pins down what the helper accepts as JSON and the exact bytes it writes. The reading tests
 * decode short texts into small local records through `strictJSON`, then look at both the status
 * and the record, since a refused text must leave the record unchanged. The writing tests compare
 * whole encodings, once in memory and once after a trip through a scratch file. They share no
 * state, so they can run in any order.
 */
#include "client/helper/records/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

// Has one member of each kind the reading rules treat differently: a text, a signed 64-bit
// integer, and an open value that takes undeclared names and deep nesting.
struct Probe {
  std::string action;
  std::int64_t protocol = 0;
  JSONValue nested;  // any JSON, to build deep values

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("action", &Probe::action),
        jsonField("protocol", &Probe::protocol),
        jsonField("nested", &Probe::nested),
    };
  }
};

Status decode(std::string_view text, Probe& out) {
  return strictJSON(text, out);
}

// Wraps `inner` in `levels` pairs of brackets: nestedArrays(2, "1") gives [[1]]. An array inside
// `inner` adds one more level, so nestedArrays(22, "[1]") has 23 arrays and its number sits at
// depth 24.
std::string nestedArrays(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The depth cases come in pairs around the limit of 24, once with an empty array and once with a
// number innermost, because scalars count as a level too. The integer beyond 64 bits is 2^63, one
// more than a signed 64-bit member can hold.
TEST(StrictJSON, HelperReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // "nested" sits at depth 1, so the innermost of n nested arrays is at depth n.
  const Case cases[] = {
      {"a plain request", R"({"action":"status","protocol":1})", true},
      {"names in another letter case", R"({"Action":"status","PROTOCOL":1})", true},
      {"missing members", R"({})", true},
      {"white space after the value", "{\"action\":\"x\"} \n\t", true},
      {"the same name twice", R"({"action":"status","action":"prepare"})", false},
      {"the same name in two letter cases", R"({"action":"status","ACTION":"prepare"})", false},
      {"an undeclared member", R"({"action":"status","extra":1})", false},
      {"two top-level values", R"({"action":"a"}{"action":"b"})", false},
      {"a scalar after the value", R"({"action":"a"} 1)", false},
      {"an integer given as a fraction", R"({"protocol":1.0})", false},
      {"an integer given with an exponent", R"({"protocol":1e0})", false},
      {"an integer beyond 64 bits", R"({"protocol":9223372036854775808})", false},
      {"a text given as a number", R"({"action":1})", false},
      {"invalid UTF-8", "{\"action\":\"\xff\"}", false},
      {"an empty array at depth 24", "{\"nested\":" + nestedArrays(24, "") + "}", true},
      {"a number at depth 24", "{\"nested\":" + nestedArrays(22, "[1]") + "}", true},
      {"an empty array at depth 25", "{\"nested\":" + nestedArrays(25, "") + "}", false},
      {"a number at depth 25", "{\"nested\":" + nestedArrays(23, "[1]") + "}", false},
      {"repeated names deep inside an open value", R"({"nested":{"a":1,"a":2}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    // A value that none of the texts contains, so a partial write by a refused read would show. In
    // the repeated-name cases the first "action" is well formed and must still not reach the
    // target.
    probe.action = "before";
    const Status s = decode(c.text, probe);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
      EXPECT_EQ(probe.action, "before") << "a refused read leaves the target alone";
    }
  }
}

TEST(StrictJSON, CaseInsensitiveNamesFillTheDeclaredMember) {
  Probe probe;
  ASSERT_TRUE(decode(R"({"ACTION":"status","Protocol":1})", probe).ok());
  EXPECT_EQ(probe.action, "status");
  EXPECT_EQ(probe.protocol, 1);
}

// Starts at 7 so that a zero in the test can only have come from the decoder.
struct Counter {
  std::uint32_t count = 7;
  static constexpr auto jsonFields() { return std::tuple{jsonField("count", &Counter::count)}; }
};

TEST(StrictJSON, UnsignedMembersTakeMinusZeroAsZero) {
  Counter c;
  ASSERT_TRUE(strictJSON(R"({"COUNT":-0})", c).ok());
  EXPECT_EQ(c.count, 0u);
  // Put back to a non-zero value, so that the check after the refused -1 can tell an untouched
  // member from one set to 0.
  c.count = 7;
  EXPECT_EQ(failureCode(strictJSON(R"({"count":-1})", c)), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(c.count, 7u);
}

TEST(StrictJSON, ByteLimitCountsTheWholeInput) {
  // {"action":"xxx..."} padded with white space up to exactly the limit, then one byte more.
  std::string text = R"({"action":"x"})";
  // The object itself is 14 bytes, so kJSONLimit - 14 spaces follow it. White space after a value
  // is otherwise accepted, which leaves the length as the sole reason for the later refusal.
  text.append(kJSONLimit - text.size(), ' ');
  Probe probe;
  EXPECT_TRUE(decode(text, probe).ok());
  // Now kJSONLimit + 1 bytes, the most that `readJSON` ever passes on from a file, so a longer
  // file is refused in the same way.
  text.push_back(' ');
  const Status over = decode(text, probe);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().ownCode(), ErrorCode::INVALID_INPUT);
}

TEST(JSONBytes, CompactWithMarkupCharactersEscaped) {
  struct Record {
    std::string text;
    std::string skipped;
    std::map<std::string, std::int64_t> counts;
    static constexpr auto jsonFields() {
      return std::tuple{
          jsonField("text", &Record::text),
          jsonField("skipped", &Record::skipped, kOmitEmpty),
          jsonField("counts", &Record::counts),
      };
    }
  };
  // `skipped` is empty and marked kOmitEmpty, so its name must be absent from the output. The
  // counts are given as b, a and must come out as a, b.
  const Record r{"<a & b>", "", {{"b", 2}, {"a", 1}}};
  const Result<std::string> bytes = jsonBytes(r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, R"({"text":"\u003ca \u0026 b\u003e","counts":{"a":1,"b":2}})");
}

TEST(AtomicJSON, WritesTheCompactEncodingWithMarkupEscaped) {
  struct Record {
    std::string a;
    static constexpr auto jsonFields() { return std::tuple{jsonField("a", &Record::a)}; }
  };
  ScratchDir dir;
  ASSERT_TRUE(atomicJSON(dir.file("r.json"), Record{"<&>"}).ok());
  EXPECT_EQ(readFile(dir.file("r.json")), R"({"a":"\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace kestrove::helper
