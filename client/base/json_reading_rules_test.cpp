// Every reading rule holds on both paths through the reader: the value tree (`StrictJSON`) and a
// typed read straight from the bytes (`DecodeStrict`), which builds no tree and so walks the
// grammar, the strings, the names, the depth and the numbers through code of its own. Each case
// names the typed target that meets the rule; the typed read is also compared with decoding the
// tree (`DecodeStrictValue`).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/strict_json.h"
#include "client/base/testing/error_codes.h"

namespace kestrove {
namespace {

using namespace std::string_literals;

// The targets for record reading: an integer, a text and an open value, so one record can meet
// number faults, escaped strings and repeated names inside a tree. The order of the fields matters
// to the cases. The reader first compares a name with the key expected next, so `{"a":1,"s :"x"}`
// tests `memberNameIs` on its second key only while `s` directly follows `a`.
struct Named {
  std::int64_t a = 0;
  std::string s;
  JSONValue v;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("a", &Named::a, kOmitEmpty), jsonField("s", &Named::s, kOmitEmpty),
                      jsonField("v", &Named::v, kOmitEmpty)};
  }
};

// Objects at even depths, their lists at odd ones; `x` puts any value below a node.
struct Node {
  std::vector<Node> c;
  // The depth has to carry on from the records into the open value. With 16 nodes, the value of
  // `x` sits at depth 31, so `[[[]]]` puts its lists at 31, 32 and 33 and is refused, while `[[]]`
  // ends with an empty list at 32 and passes.
  JSONValue x;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("c", &Node::c, kOmitEmpty), jsonField("x", &Node::x, kOmitEmpty)};
  }
};

// A record whose key is one of the reserved names: the mode decides, as for any other object.
struct Reserved {
  // The key's raw bytes match, yet `memberNameIs` returns false for a reserved name when the mode
  // refuses them, and `memberName` then refuses it. The escaped spelling gets there by another
  // way: it is decoded into the scratch text first and compared afterwards.
  std::int64_t constructor = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("constructor", &Reserved::constructor)};
  }
};

// A mode that turns around several rules the other cases rely on. With the folding `nameEquals`,
// `{"a":1,"A":2}` is still two names to the tree but two spellings of one key to `Named`, so only
// the typed read refuses it. An exact repeat is refused on both paths here too. The object has
// static storage, so the cases can point to it and a reader can hold a reference to it.
constexpr JSONReadMode kHelperLike{.maxDepth = 24,
                                   .refuseReservedNames = false,
                                   .safeNumbers = false,
                                   .requireMembers = false,
                                   .nameEquals = jsonNameEqualsIgnoreASCIICase,
                                   .integers = JSONIntegerRule::kIntegerText};

// Stands in for a type in the case table, so that cases of different C++ types fit in one vector.
// Each value needs its own branch in the dispatching `typedRead` below.
enum class Target { kText, kDouble, kInt64, kUInt64, kTexts, kMap, kNamed, kNode, kReserved };

// What is left of a typed read once its type is gone. Two reads of one input can then be compared
// without the target types needing an equality operator.
struct Outcome {
  std::optional<ErrorCode> code;  // nothing: accepted
  std::string canonical;          // the decoded value written canonically
};

// Reads the input as a `T` by one of two routes: straight from the bytes, or through `StrictJSON`
// and then `DecodeStrictValue` on the tree. Both routes get the same limit and mode, so a
// difference in the outcome comes from the decoding itself.
template <typename T>
Outcome typedRead(std::string_view input, std::size_t limit, const JSONReadMode& mode,
                  bool viaTree) {
  // The braces give number targets a zero to start from instead of an indeterminate value.
  T value{};
  Status s = okStatus();
  if (viaTree) {
    // A refused tree ends this route with the tree's own error; `DecodeStrictValue` runs only on a
    // tree that was built.
    auto tree = StrictJSON(input, limit, mode);
    s = tree.ok() ? DecodeStrictValue(*tree, value, mode) : Status(tree.error());
  } else {
    s = DecodeStrict(input, value, limit, mode);
  }
  // A failed read may have filled part of `value`, so its text is left empty and not encoded. Two
  // refusals then compare equal whatever each route had stored before it stopped.
  if (!s.ok()) return {failureCode(s), ""};
  return {std::nullopt, EncodeJSON(value).value()};
}

// Turns the runtime target into a template argument. The direct read is the default; the tree
// route has to be asked for.
Outcome typedRead(Target target, std::string_view input, std::size_t limit,
                  const JSONReadMode& mode, bool viaTree = false) {
  switch (target) {
    case Target::kText:
      return typedRead<std::string>(input, limit, mode, viaTree);
    case Target::kDouble:
      return typedRead<double>(input, limit, mode, viaTree);
    case Target::kInt64:
      return typedRead<std::int64_t>(input, limit, mode, viaTree);
    case Target::kUInt64:
      return typedRead<std::uint64_t>(input, limit, mode, viaTree);
    case Target::kTexts:
      return typedRead<std::vector<std::string>>(input, limit, mode, viaTree);
    case Target::kMap:
      return typedRead<std::map<std::string, std::int64_t>>(input, limit, mode, viaTree);
    case Target::kNamed:
      return typedRead<Named>(input, limit, mode, viaTree);
    case Target::kNode:
      return typedRead<Node>(input, limit, mode, viaTree);
    case Target::kReserved:
      return typedRead<Reserved>(input, limit, mode, viaTree);
  }
  // Reached only by a target without a branch above. The empty outcome has no code and so reads as
  // accepted, with an empty canonical text.
  return {};
}

// `levels` nodes, each holding the next in its list; the last holds `innermost` (its members).
std::string nodes(int levels, std::string_view innermost) {
  // Each level adds two to the depth, one for the list and one for the node in it, so the
  // innermost node sits at 2 * (levels - 1) and its members one deeper. `nodes(3, R"("x":1)")`
  // gives `{"c":[{"c":[{"x":1}]}]}`, with the last node at 4 and the number at 5. 17 levels put
  // the last node at 32: empty it passes, because `open` sees the closing byte before it compares
  // the depth, while any member would stand at 33.
  std::string doc;
  // Counting from 1 writes one wrapper fewer than there are levels, as the innermost node is
  // written on its own. One level gives just `{...}` with no list around it.
  for (int i = 1; i < levels; ++i) doc += R"({"c":[)";
  doc += "{" + std::string(innermost) + "}";
  for (int i = 1; i < levels; ++i) doc += "]}";
  return doc;
}

// One input with the verdict expected on each path. The two verdicts differ where the text is
// sound JSON that the target cannot take, such as `-1` for an unsigned integer. The reverse, a
// refused tree with an accepted typed read, cannot pass: the tree route begins with `StrictJSON`,
// and its code must equal that of the direct read.
struct Case {
  std::string name;
  std::string input;
  Target target;
  bool treeOk;
  bool typedOk;
  // For an accepted text: its decoded bytes.
  std::optional<std::string> text = std::nullopt;
  // Held by address, so the mode must outlive the table. It comes after `text`, which is why cases
  // with another mode and no text to compare spell out `std::nullopt` before it.
  const JSONReadMode* mode = &kDesktopJSON;
};

std::vector<Case> cases() {
  // In `"` + run + `\n"` the scan starts after the quote with 42 bytes left. With SSE2 on a
  // little-endian machine it skips 16, 16 and 8 bytes of the run, and the last two bytes are left
  // to the single-byte loop, which finds the line feed. One such string therefore passes through
  // all three loops of `stringStop`.
  const std::string longRun(40, 'a');  // past the blocks the scanners skip at once
  // The rows are filled by position. Two spellings in the table are needed as they stand: the
  // expected text with a NUL carries the `s` suffix, since a plain literal would end at the NUL
  // when it becomes a string, and the letter after a surrogate is written `\x41`, since a plain
  // `A` would be taken as one more hex digit of the escape before it.
  std::vector<Case> all = {
      // UTF-8 of the whole input, inside and outside strings.
      {"two-byte character", "\"\xC3\xA9\"", Target::kText, true, true, "\xC3\xA9"},
      {"two-byte overlong C0", "\"\xC0\xAF\"", Target::kText, false, false},
      {"two-byte overlong C1", "\"\xC1\xBF\"", Target::kText, false, false},
      {"three-byte overlong", "\"\xE0\x80\xAF\"", Target::kText, false, false},
      {"three-byte overlong, highest", "\"\xE0\x9F\xBF\"", Target::kText, false, false},
      {"U+0800", "\"\xE0\xA0\x80\"", Target::kText, true, true, "\xE0\xA0\x80"},
      {"U+D7FF", "\"\xED\x9F\xBF\"", Target::kText, true, true, "\xED\x9F\xBF"},
      {"raw high surrogate", "\"\xED\xA0\x80\"", Target::kText, false, false},
      {"raw low surrogate", "\"\xED\xBF\xBF\"", Target::kText, false, false},
      {"U+E000", "\"\xEE\x80\x80\"", Target::kText, true, true, "\xEE\x80\x80"},
      {"four-byte overlong", "\"\xF0\x8F\xBF\xBF\"", Target::kText, false, false},
      {"U+10000", "\"\xF0\x90\x80\x80\"", Target::kText, true, true, "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\"\xF4\x8F\xBF\xBF\"", Target::kText, true, true, "\xF4\x8F\xBF\xBF"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Target::kText, false, false},
      {"lead byte F5", "\"\xF5\x80\x80\x80\"", Target::kText, false, false},
      {"byte FF", "\"\xFF\"", Target::kText, false, false},
      {"stray continuation", "\"\x80\"", Target::kText, false, false},
      {"two-byte cut short", "\"\xC3\"", Target::kText, false, false},
      {"three-byte cut short", "\"\xE2\x82\"", Target::kText, false, false},
      {"overlong after a long ASCII run", "\"" + longRun + "\xC0\xAF\"", Target::kText, false,
       false},
      {"surrogate after a long ASCII run", "[\"" + longRun + "\",\"\xED\xB0\x80\"]",
       Target::kTexts, false, false},
      {"invalid byte in a member name", "{\"\xC0\xAF\":1}", Target::kMap, false, false},
      {"invalid byte after the value", "[] \xFF", Target::kTexts, false, false},
      {"byte-order mark", "\xEF\xBB\xBF[]", Target::kTexts, false, false},
      // Escapes.
      {"escaped character", R"("\u00e9")", Target::kText, true, true, "\xC3\xA9"},
      {"escaped pair", R"("\ud83d\ude00")", Target::kText, true, true, "\xF0\x9F\x98\x80"},
      {"escaped pair in upper case", R"("\uD83D\uDE00")", Target::kText, true, true,
       "\xF0\x9F\x98\x80"},
      {"lone high unit", R"("\ud800")", Target::kText, true, true, "\xED\xA0\x80"},
      {"high unit then a letter", R"("\ud800\u0041")", Target::kText, true, true,
       "\xED\xA0\x80\x41"},
      {"two high units", R"("\ud800\ud800")", Target::kText, true, true,
       "\xED\xA0\x80\xED\xA0\x80"},
      {"low unit then high unit", R"("\udc00\ud800")", Target::kText, true, true,
       "\xED\xB0\x80\xED\xA0\x80"},
      {"high unit then a broken escape", R"("\ud800\u12")", Target::kText, false, false},
      {"escaped NUL", R"("a\u0000b")", Target::kText, true, true, "a\0b"s},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", Target::kText, true, true,
       "\"\\/\b\f\n\r\t"},
      {"escape after a long run", "\"" + longRun + R"(\n")", Target::kText, true, true,
       longRun + "\n"},
      {"unknown escape", R"("\x41")", Target::kText, false, false},
      {"upper-case U escape", R"("\U0041")", Target::kText, false, false},
      {"single-quote escape", R"("\'")", Target::kText, false, false},
      {"three hex digits", R"("\u041")", Target::kText, false, false},
      {"non-hex digit", R"("\u12G4")", Target::kText, false, false},
      {"escape cut by the end", "\"\\", Target::kText, false, false},
      {"raw tab", "\"a\tb\"", Target::kText, false, false},
      {"raw line feed after a long run", "\"" + longRun + "\n\"", Target::kText, false, false},
      {"raw unit separator", "\"\x1F\"", Target::kText, false, false},
      {"DEL", "\"\x7F\"", Target::kText, true, true, "\x7F"},
      {"unterminated", "\"" + longRun, Target::kText, false, false},
      // Repeated and reserved names: maps, records and open values.
      {"map, one name twice", R"({"a":1,"a":2})", Target::kMap, false, false},
      {"map, the same name escaped", R"({"a":1,"\u0061":2})", Target::kMap, false, false},
      {"map, names in other case", R"({"a":1,"A":2})", Target::kMap, true, true},
      {"map, long names apart", R"({")" + longRun + R"(":1,")" + longRun + R"(b":2})",
       Target::kMap, true, true},
      {"record, one name twice", R"({"a":1,"a":1})", Target::kNamed, false, false},
      {"record, the same name escaped", R"({"\u0061":1,"a":2})", Target::kNamed, false, false},
      {"record, an escaped name", R"({"\u0073":"x"})", Target::kNamed, true, true},
      {"open value, one name twice", R"({"v":{"k":1,"k":2}})", Target::kNamed, false, false},
      {"open value inside a list, names escaped", R"({"v":[{"\u006b":1,"k":2}]})",
       Target::kNamed, false, false},
      {"map, constructor", R"({"constructor":1})", Target::kMap, false, false},
      {"map, __proto__", R"({"__proto__":1})", Target::kMap, false, false},
      {"map, prototype escaped", R"({"\u0070rototype":1})", Target::kMap, false, false},
      {"open value, constructor", R"({"v":{"constructor":1}})", Target::kNamed, false, false},
      {"map, Constructor", R"({"Constructor":1})", Target::kMap, true, true},
      {"reserved word as a text", R"(["constructor"])", Target::kTexts, true, true},
      // Names folded without regard to case: two spellings of one key are refused, and the
      // reserved names are allowed.
      {"folded, two spellings of one key", R"({"a":1,"A":2})", Target::kNamed, true, false,
       std::nullopt, &kHelperLike},
      {"folded, a key in other case", R"({"S":"x"})", Target::kNamed, true, true, std::nullopt,
       &kHelperLike},
      {"folded, an exact repeat in a map", R"({"k":1,"k":2})", Target::kMap, false, false,
       std::nullopt, &kHelperLike},
      {"folded, constructor allowed", R"({"constructor":1})", Target::kMap, true, true,
       std::nullopt, &kHelperLike},
      // Depth: the top level is 0; an empty container may stand at the deepest level.
      {"empty node at depth 32", nodes(17, ""), Target::kNode, true, true},
      {"empty list at depth 33", nodes(17, R"("c":[])"), Target::kNode, false, false},
      {"empty list at depth 31", nodes(16, R"("c":[])"), Target::kNode, true, true},
      {"number at depth 31", nodes(16, R"("x":1)"), Target::kNode, true, true},
      {"number at depth 33", nodes(17, R"("x":1)"), Target::kNode, false, false},
      {"open list at depth 33", nodes(16, R"("x":[[[]]])"), Target::kNode, false, false},
      {"open list at depth 32", nodes(16, R"("x":[[]])"), Target::kNode, true, true},
      {"mode depth 24, number at 25 below a list", nodes(12, R"("c":[{"x":1}])"), Target::kNode, false, false,
       std::nullopt, &kHelperLike},
      {"mode depth 24, empty node at 24", nodes(13, ""), Target::kNode, true, true, std::nullopt,
       &kHelperLike},
      {"mode depth 24, number at 25", nodes(13, R"("x":1)"), Target::kNode, false, false,
       std::nullopt, &kHelperLike},
      {"mode depth 24, number at 23", nodes(12, R"("x":1)"), Target::kNode, true, true,
       std::nullopt, &kHelperLike},
      // Grammar around containers and values.
      {"trailing comma in a list", R"(["a",])", Target::kTexts, false, false},
      {"trailing comma in a record", R"({"a":1,})", Target::kNamed, false, false},
      {"missing colon", R"({"a" 1})", Target::kNamed, false, false},
      {"unquoted name", R"({a:1})", Target::kMap, false, false},
      {"two values", R"("a" "b")", Target::kText, false, false},
      {"trailing bytes after a record", R"({"a":1}x)", Target::kNamed, false, false},
      {"white space around", " \t\r\n[ \"a\" ,\"b\" ] \n", Target::kTexts, true, true},
      {"form feed as white space", "[]\f", Target::kTexts, false, false},
      {"broken literal in an open value", R"({"v":[nul]})", Target::kNamed, false, false},
      {"list cut short", R"(["a")", Target::kTexts, false, false},
      // Numbers: the safe range, the grammar, and what a typed member takes.
      {"largest safe integer", "9007199254740991", Target::kInt64, true, true},
      {"2^53", "9007199254740992", Target::kInt64, false, false},
      {"-2^53", "-9007199254740992", Target::kInt64, false, false},
      {"2^53 as a decimal", "9007199254740992.0", Target::kDouble, false, false},
      {"a large integral double", "1.5e300", Target::kDouble, false, false},
      {"eighteen digits", "123456789012345678", Target::kUInt64, false, false},
      {"overflow", "1e400", Target::kDouble, false, false},
      {"underflow", "1e-400", Target::kDouble, true, true},
      {"one half", "0.5", Target::kDouble, true, true},
      {"minus zero, signed", "-0", Target::kInt64, true, true},
      {"minus zero, unsigned", "-0", Target::kUInt64, true, true},
      {"minus one, unsigned", "-1", Target::kUInt64, true, false},
      {"1e2 as an integer", "1e2", Target::kInt64, true, true},
      {"1.5 as an integer", "1.5", Target::kInt64, true, false},
      {"leading zero", "01", Target::kInt64, false, false},
      {"leading plus", "+1", Target::kInt64, false, false},
      {"bare decimal point", "1.", Target::kDouble, false, false},
      {"leading decimal point", ".5", Target::kDouble, false, false},
      {"bare exponent", "1e", Target::kDouble, false, false},
      {"lone minus", "-", Target::kDouble, false, false},
      {"NaN", "NaN", Target::kDouble, false, false},
      {"hexadecimal", "0x10", Target::kInt64, false, false},
      {"unsafe number in a map", R"({"k":9007199254740992})", Target::kMap, false, false},
      {"unsafe number in an open value", R"({"v":[1e400]})", Target::kNamed, false, false},
      {"text where a number goes", R"({"a":"1"})", Target::kNamed, true, false},
      // Names that look like a declared key in their first bytes (a record's names are first
      // compared with the key expected next, as raw bytes).
      {"record, a name the key begins", R"({"ab":1})", Target::kNamed, true, false},
      {"record, a name cut after the key", R"({"a)", Target::kNamed, false, false},
      {"record, a name running on past the key", R"({"a :1})", Target::kNamed, false, false},
      {"record, a later name running on past its key", R"({"a":1,"s :"x"})", Target::kNamed,
       false, false},
      {"record, a key cut before its colon", R"({"a")", Target::kNamed, false, false},
      {"record, white space before the colons", "{\"a\" :1,\"s\"\n\t:\"x\"}", Target::kNamed,
       true, true},
      {"record, the next key escaped", R"({"a":1,"\u0073":"x"})", Target::kNamed, true, true},
      {"record, a reserved key", R"({"constructor":1})", Target::kReserved, false, false},
      {"record, a reserved key escaped", R"({"constructo\u0072":1})", Target::kReserved, false,
       false},
      {"folded, a reserved key allowed", R"({"constructor":1})", Target::kReserved, true, true,
       std::nullopt, &kHelperLike},
  };
  // Runs of ASCII are skipped several bytes at a time by the UTF-8 check and by the string
  // scanner: a fault, or a character that is sound, must be found at every offset after one.
  for (const std::size_t n : {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 38, 39}) {
    // The opening quote takes offset 0, so in the cases with the character inside the string it
    // starts at offset n + 1 of the input. Lengths 7, 15, 31 and 39 put it exactly at 8, 16, 32
    // and 40; their neighbours put it just before or just after such a boundary.
    const std::string run(n, 'a');
    const std::string at = " after " + std::to_string(n) + " ASCII bytes";
    // The tail starts at `g` because a letter from `a` to `f` would be read as part of the hex
    // escape before it. Its 17 letters also leave room for a whole 16-byte block that begins at
    // the faulty byte, so the fault is not always met in the short rest of the input.
    all.push_back({"overlong" + at, "\"" + run + "\xC0\xAFghijklmnopqrstuvw\"", Target::kText,
                   false, false});
    all.push_back({"stray continuation" + at, "\"" + run + "\x80ghijklmnopqrstuvw\"",
                   Target::kText, false, false});
    // Here the fault is the last thing in the input, at offset n + 7: two bytes before the run,
    // two after it and three spaces. A run of 9 puts it at 16, with only its own three bytes left
    // to look at.
    all.push_back({"raw surrogate outside strings" + at, "[\"" + run + "\"]   \xED\xA0\x80",
                   Target::kTexts, false, false});
    // The counterpart to the faults: a sound character at the same offsets must pass and come back
    // byte for byte, so a check that refused too much would fail here.
    all.push_back({"three-byte character" + at, "\"" + run + "\xE4\xB8\xADghijklmnopqrstuvw\"",
                   Target::kText, true, true, run + "\xE4\xB8\xAD" + "ghijklmnopqrstuvw"});
  }
  return all;
}

// Reads each case three ways: as a tree, typed from the bytes, and typed from the tree. The first
// two are held to the verdicts in the table, and the two typed reads are held to each other.
TEST(JSONReadingRules, BothPathsKeepEveryRule) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name + ": " + testing::PrintToString(c.input));
    // The limit is exactly the input's size, so it is never the reason for a refusal here.
    auto tree = StrictJSON(c.input, c.input.size(), *c.mode);
    // The explicit `std::optional` gives both arms of the conditional a common type;
    // `std::nullopt` and a bare `ErrorCode` have none.
    EXPECT_EQ(failureCode(tree), c.treeOk ? std::nullopt : std::optional(ErrorCode::INVALID_INPUT));
    const Outcome typed = typedRead(c.target, c.input, c.input.size(), *c.mode);
    // A value of the wrong type is expected to give the same code as broken JSON, so a caller
    // cannot tell the two apart by code.
    EXPECT_EQ(typed.code, c.typedOk ? std::nullopt : std::optional(ErrorCode::INVALID_INPUT));
    const Outcome viaTree = typedRead(c.target, c.input, c.input.size(), *c.mode, true);
    EXPECT_EQ(typed.code, viaTree.code);
    // For accepted cases without an expected text this is the check on the decoded value: both
    // routes may accept an input and still store different things.
    EXPECT_EQ(typed.canonical, viaTree.canonical);
    if (c.text) {
      // An assertion and not an expectation, because the next line reads the tree's value, which a
      // failed result does not have. A failure here ends the whole test, with the later cases
      // unread.
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ(tree->stringValue(), *c.text);
      // The typed read hands back only its canonical encoding, so the expected bytes are encoded
      // the same way before they are compared.
      EXPECT_EQ(typed.canonical, EncodeJSON(*c.text).value());
    }
  }
}

TEST(JSONReadingRules, TheLimitIsExactOnBothPaths) {
  // One byte over the limit is refused whatever it holds, also white space; the typed read
  // refuses it before reading anything.
  for (const Case& c : cases()) {
    // A refused case would give the same error under any limit and so show nothing about the
    // limit.
    if (!c.treeOk || !c.typedOk) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(StrictJSON(c.input, c.input.size(), *c.mode).ok());
    // The subtraction cannot wrap, since no accepted case is empty: the shortest is `-0`, two
    // bytes read with a limit of one.
    EXPECT_EQ(failureCode(StrictJSON(c.input, c.input.size() - 1, *c.mode)),
              ErrorCode::INVALID_INPUT);
    EXPECT_EQ(typedRead(c.target, c.input, c.input.size() - 1, *c.mode).code,
              ErrorCode::INVALID_INPUT);
    // A trailing space is valid after any value, so the limit is the only ground for refusing the
    // padded text. `0.5` becomes four bytes: refused with a limit of 3, accepted with a limit of 4
    // two checks further down.
    const std::string padded = c.input + " ";
    EXPECT_EQ(typedRead(c.target, padded, c.input.size(), *c.mode).code,
              ErrorCode::INVALID_INPUT);
    EXPECT_EQ(typedRead(c.target, padded, padded.size(), *c.mode).code, std::nullopt);
  }
}

TEST(JSONReadingRules, TreeMembersAreSortedWhateverTheInputOrder) {
  // Objects hold their members in unsigned byte order: small objects, large ones (sorted another
  // way), and names that only differ after an escape or in a byte above 0x7F.
  std::string large = "{";
  // The names are written from k199 down to k0, which is far from the order expected of the tree.
  // Byte order is not the numeric one either: k10 and k100 come before k2.
  for (int i = 199; i >= 0; --i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The loop leaves a comma after the last member; it is overwritten with the closing brace, since
  // a trailing comma would be refused.
  large.back() = '}';
  // The first object should come out as the empty name, `B`, `a`, `ab`, `b`, and then the escaped
  // name, whose first decoded byte is 0xC3. Compared as signed bytes, that one would come first
  // after the empty name. The second has unsorted objects inside an object and inside a list, so
  // sorting the top level alone is not enough.
  const std::string kInputs[] = {
      R"({"b":1,"a":2,"B":3,"\u00e9":4,"ab":5,"":6})",
      R"({"x":{"z":1,"y":{"d":1,"c":2}},"a":[{"q":1,"p":2}]})",
      large,
  };
  for (const std::string& input : kInputs) {
    SCOPED_TRACE(input.substr(0, 60));
    auto tree = StrictJSON(input, input.size());
    ASSERT_TRUE(tree.ok());
    // An explicit stack of values still to visit. It holds pointers into `tree`, which stays alive
    // and unchanged for the whole walk.
    std::vector<const JSONValue*> pending{&*tree};
    while (!pending.empty()) {
      const JSONValue* v = pending.back();
      pending.pop_back();
      if (v->isArray()) {
        for (const JSONValue& item : v->items()) pending.push_back(&item);
      } else if (v->isObject()) {
        const auto& members = v->members();
        // Starting at 1 gives each member a neighbour before it, and objects with no member or one
        // are passed over without an underflow.
        for (std::size_t i = 1; i < members.size(); ++i) {
          // The strict comparison also rules out two equal names side by side, which is where a
          // repeated name would end up after sorting.
          EXPECT_LT(members[i - 1].first, members[i].first);
        }
        for (const auto& member : members) pending.push_back(&member.second);
      }
    }
  }
  auto tree = StrictJSON(large, large.size());
  ASSERT_TRUE(tree.ok());
  // Order alone would still hold if sorting had dropped members, so the count is checked as well.
  ASSERT_EQ(tree->members().size(), 200u);
  // Looks up a name from the middle of the large object: after the sort it must still be found and
  // still carry its own value, not that of a neighbour.
  EXPECT_EQ(tree->find("k57")->numberText(), "57");
}

}  // namespace
}  // namespace kestrove
