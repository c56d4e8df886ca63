/*
 * Checks the strict JSON decoder and encoder by running small records, bare lists, maps, numbers
 * and error codes through them. The records describe their keys and options in `jsonFields`, and
 * some add a `Validate` that the decoder runs. Most decoding goes through the `decode` helper;
 * several tests also parse into a `JSONValue` and decode that, expecting the same result as from
 * the bytes. Tests that care about validation order point the shared `validationLog` at a local
 * vector, and the `Validate` methods append to it while it is set. Refusals are compared by error
 * code, and often the target is checked to be unchanged.
 */
#include "client/base/json_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/base/testing/error_codes.h"

namespace kestrove {
namespace {

// Records the order in which values are validated.
std::vector<std::string>* validationLog = nullptr;

// The smallest record with a rule of its own. Its rule fails with POLICY_INVALID, while malformed
// input gives INVALID_INPUT, so a test can tell from the code whether validation or reading
// refused a document.
struct Leaf {
  std::string name;
  std::int64_t weight = 0;

  // The entry is logged before the name is judged, so a refused leaf still shows up as "leaf:bad"
  // and a test can see how far decoding got.
  Status Validate() const {
    if (validationLog != nullptr) validationLog->push_back("leaf:" + name);
    if (name == "bad") return ErrorCode::POLICY_INVALID;
    return okStatus();
  }
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("name", &Leaf::name), jsonField("weight", &Leaf::weight)};
  }
};

// Its members cover the option combinations: plain, nullable, omitted when empty, defaulted, and
// both nullable and omittable. Nullable alone does not make a member optional: `note` may be null
// but must be given.
struct Tree {
  std::string title;
  std::optional<std::string> note;
  std::vector<Leaf> leaves;
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, Leaf> byName;
  std::string comment;
  std::vector<std::string> extras;
  JSONValue open;
  int hidden = 0;  // not in JSON

  // An empty title is refused with INVALID_INPUT, the same code as a malformed document, so
  // documents meant to pass need a title that is not empty.
  Status Validate() const {
    if (validationLog != nullptr) validationLog->push_back("tree");
    if (title.empty()) return ErrorCode::INVALID_INPUT;
    return okStatus();
  }
  // The order here is the order in which the encoder writes the members, and the golden strings
  // further down depend on it. Moving a line changes the expected output.
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("title", &Tree::title),
        jsonField("note", &Tree::note, kNullable),
        jsonField("leaves", &Tree::leaves),
        jsonField("tags", &Tree::tags, kNullable),
        jsonField("byName", &Tree::byName),
        jsonField("comment", &Tree::comment, kOmitEmpty),
        jsonField("extras", &Tree::extras).withDefault("[]"),
        jsonField("open", &Tree::open, kNullable | kOmitEmpty),
    };
  }
};

// One member for each supported width, so range limits can be tried at their exact edges. All are
// omitted when empty, which lets a document name a single member and makes a zeroed record encode
// as "{}".
struct Numbers {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool flag = false;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("i8", &Numbers::i8, kOmitEmpty),     jsonField("u8", &Numbers::u8, kOmitEmpty),
        jsonField("i32", &Numbers::i32, kOmitEmpty),   jsonField("u32", &Numbers::u32, kOmitEmpty),
        jsonField("i64", &Numbers::i64, kOmitEmpty),   jsonField("u64", &Numbers::u64, kOmitEmpty),
        jsonField("f32", &Numbers::f32, kOmitEmpty),   jsonField("f64", &Numbers::f64, kOmitEmpty),
        jsonField("flag", &Numbers::flag, kOmitEmpty),
    };
  }
};

// Leaves out `comment`, `extras` and `open`, which their options permit. It holds two leaves, "a"
// in the list and "b" in the map, so a successful decoding validates three records in all.
constexpr std::string_view kTree =
    R"({"title":"t","note":null,"leaves":[{"name":"a","weight":1}],"tags":["x"],)"
    R"("byName":{"k":{"name":"b","weight":2}}})";

// Passes the text's own length as the size bound, so no case that goes through this helper is
// refused for being too long.
Status decode(std::string_view input, auto& target, const JSONReadMode& mode = kDesktopJSON) {
  return DecodeStrict(input, target, input.size(), mode);
}

TEST(DecodeStrict, FillsARecordAndAppliesOptions) {
  Tree t;
  // A value that a fresh `Tree` does not have, so the last check can tell replacing the record
  // from filling in the old one.
  t.hidden = 7;
  ASSERT_TRUE(decode(kTree, t).ok());
  EXPECT_EQ(t.title, "t");
  EXPECT_FALSE(t.note.has_value());
  ASSERT_EQ(t.leaves.size(), 1u);
  EXPECT_EQ(t.leaves[0].weight, 1);
  ASSERT_TRUE(t.tags.has_value());
  EXPECT_EQ(*t.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(t.byName.at("k").name, "b");
  EXPECT_EQ(t.comment, "");       // omitempty, missing
  EXPECT_TRUE(t.extras.empty());  // default "[]"
  EXPECT_TRUE(t.open.isNull());   // omitempty, missing
  EXPECT_EQ(t.hidden, 0);         // the whole record is replaced by a fresh one
}

// Each row is the smallest valid document with one thing changed, so the changed part decides the
// outcome. The second row lacks only `note`, which shows that a nullable member is still required.
TEST(DecodeStrict, MemberRulesTable) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  static constexpr Case kCases[] = {
      // missing required member
      {R"({"note":null,"leaves":[],"tags":null,"byName":{}})", false},
      {R"({"title":"t","leaves":[],"tags":null,"byName":{}})", false},
      // undeclared member, also one that differs only in case
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"x":1})", false},
      {R"({"Title":"t","title":"t","note":null,"leaves":[],"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"hidden":1})", false},
      // null only where nullable
      {R"({"title":null,"note":null,"leaves":[],"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":null,"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":[null],"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":[],"tags":[null],"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{"k":null}})", false},
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"open":null})", true},
      {R"({"title":"t","note":"n","leaves":[],"tags":[],"byName":{},"open":[1,{}]})", true},
      // wrong kinds
      {R"({"title":1,"note":null,"leaves":[],"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":{},"tags":null,"byName":{}})", false},
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":[]})", false},
      {R"({"title":"t","note":null,"leaves":[[]],"tags":null,"byName":{}})", false},
      {R"(["title"])", false},
      {R"(null)", false},
      // a default is validated like given data; a given value overrides it
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"extras":["e"]})", true},
      {R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"extras":null})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    // A fresh target for each row, so nothing read from an earlier row can make a later one look
    // right.
    Tree t;
    Status s = decode(c.input, t);
    if (c.ok) {
      EXPECT_TRUE(s.ok());
    } else {
      // The fatal form is needed here because `error()` on the next line makes sense only for a
      // failed status.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
    }
  }
}

// Absent and empty are different states of an optional list: null gives no vector, "[]" gives a
// vector of size 0. The same target is used twice, so the second decoding must also turn an absent
// list into a present one.
TEST(DecodeStrict, NullableListBecomesAbsentAndEmptyArrayPresent) {
  Tree t;
  ASSERT_TRUE(decode(R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{}})", t).ok());
  EXPECT_FALSE(t.tags.has_value());
  ASSERT_TRUE(decode(R"({"title":"t","note":null,"leaves":[],"tags":[],"byName":{}})", t).ok());
  ASSERT_TRUE(t.tags.has_value());
  EXPECT_TRUE(t.tags->empty());
}

TEST(DecodeStrict, ValidatesInnermostFirstAndPassesTheErrorUp) {
  std::vector<std::string> log;
  validationLog = &log;
  Tree t;
  ASSERT_TRUE(decode(kTree, t).ok());
  // Each leaf before the tree that holds it (members are visited in no fixed order).
  ASSERT_EQ(log.size(), 3u);
  // A tree can be judged only when its members are complete, so its entry has to come last
  // whatever order the members were visited in.
  EXPECT_EQ(log.back(), "tree");
  // Sorts the two leaf entries and leaves the last one in place. Sorting everything would hide a
  // "tree" entry that came too early.
  std::sort(log.begin(), log.end() - 1);
  EXPECT_EQ(log, (std::vector<std::string>{"leaf:a", "leaf:b", "tree"}));

  log.clear();
  // A copy to compare with after the refused decoding. The refused text has a different title and
  // an empty map, so a partly written target would differ from it.
  Tree before = t;
  const std::string badLeaf =
      R"({"title":"new","note":null,"leaves":[{"name":"bad","weight":1}],"tags":null,"byName":{}})";
  Status s = decode(badLeaf, t);
  validationLog = nullptr;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ownCode(), ErrorCode::POLICY_INVALID);  // the leaf's own code, unchanged
  EXPECT_EQ(log, std::vector<std::string>{"leaf:bad"});       // decoding stopped there
  EXPECT_EQ(t.title, before.title);                           // target untouched
  EXPECT_EQ(t.leaves.size(), before.leaves.size());
  EXPECT_EQ(t.leaves[0].name, "a");

  // The record's own rule runs after its members.
  Status empty = decode(R"({"title":"","note":null,"leaves":[],"tags":null,"byName":{}})", t);
  ASSERT_FALSE(empty.ok());
  // Every member of this text is well formed, so the code comes from the empty-title rule in
  // `Tree::Validate` and not from reading. The title must again keep its old value.
  EXPECT_EQ(empty.error().ownCode(), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(t.title, "t");
}

// A failed validation cannot be reported at once, because a fault of the text further on takes
// precedence. The decoder has to remember the leaf's POLICY_INVALID, read on to the end, and
// report it only if the rest of the text is sound.
TEST(DecodeStrict, AFaultOfTheTextOutranksAFailedValidation) {
  // The bad leaf comes first in the text, but the document breaks a reading rule further on:
  // that is "INVALID_INPUT", exactly as when the whole text is read before anything is decoded.
  struct Case {
    const char* name;
    std::string_view input;
    std::optional<ErrorCode> code;
  };
  // All the documents leave out the required `note`, yet the first row expects the leaf's code: a
  // missing member does not outrank the failed validation, while a fault of the text does. The
  // number in the last row is 2^53, one more than the largest safe integer, 9007199254740991.
  static const Case kCases[] = {
      {"a sound document",
       R"({"title":"t","leaves":[{"name":"bad","weight":1}],"tags":null,"byName":{}})",
       ErrorCode::POLICY_INVALID},
      {"broken grammar later", R"({"title":"t","leaves":[{"name":"bad","weight":1}],"tags":[1,]})",
       ErrorCode::INVALID_INPUT},
      {"a repeated name later",
       R"({"title":"t","leaves":[{"name":"bad","weight":1}],"byName":{"k":1,"k":2}})",
       ErrorCode::INVALID_INPUT},
      {"a reserved name later",
       R"({"title":"t","leaves":[{"name":"bad","weight":1}],"constructor":1})",
       ErrorCode::INVALID_INPUT},
      {"trailing bytes",
       R"({"title":"t","leaves":[{"name":"bad","weight":1}],"tags":null,"byName":{}} x)",
       ErrorCode::INVALID_INPUT},
      {"an unsafe number later",
       R"({"title":"t","leaves":[{"name":"bad","weight":1}],"open":9007199254740992})",
       ErrorCode::INVALID_INPUT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.title = "before";
    EXPECT_EQ(failureCode(decode(c.input, t)), c.code);
    // The title read from the text is "t", so finding "before" shows that nothing was written to
    // the target.
    EXPECT_EQ(t.title, "before");
  }
}

TEST(DecodeStrict, ReadingTheBytesAgreesWithReadingTheTree) {
  // Straight from the bytes and from a tree read first: the same outcome and the same record.
  static constexpr std::string_view kInputs[] = {
      kTree,
      R"({"title":"t","note":"n","leaves":[],"tags":null,"byName":{"b":{"name":"x","weight":1},"a":{"name":"y","weight":2}}})",
      R"({"byName":{},"tags":["a","b"],"leaves":[{"weight":3,"name":"z"}],"note":null,"title":"t"})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"open":{"z":[1,{"y":null}],"a":"\u0000"}})",
      R"({"\u0074itle":"t","note":null,"leaves":[],"tags":null,"byName":{}})",
      R"({"title":"t","\u0074itle":"u","note":null,"leaves":[],"tags":null,"byName":{}})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{"\u006b":{"name":"a","weight":0},"k":{"name":"b","weight":0}}})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"open":{"a":1,"\u0061":2}})",
      R"({"title":"t","note":null,"leaves":[{"name":"a","weight":1.5}],"tags":null,"byName":{}})",
      R"({"title":"t","note":null,"leaves":null,"tags":null,"byName":{}})",
      R"({"title":"t","note":null,"leaves":[],"tags":[null],"byName":{}})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":[]})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"open":null})",
      R"({"title":"t","note":null,"leaves":[],"tags":null,"byName":{},"extras":["\ud800x"]})",
      R"([{"title":"t"}])",
      R"({"title":"t","note":nul,"leaves":[],"tags":null,"byName":{}})",
  };
  for (std::string_view input : kInputs) {
    SCOPED_TRACE(std::string(input));
    Tree direct;
    const Status fromBytes = decode(input, direct);
    Tree viaTree;
    auto tree = StrictJSON(input, input.size());
    // If the text cannot be read into a tree, the reader's own error stands for this way's
    // outcome, so refusals by the reader and by the decoder are compared alike.
    const Status fromTree = tree.ok() ? DecodeStrictValue(*tree, viaTree) : Status(tree.error());
    ASSERT_EQ(failureCode(fromBytes), failureCode(fromTree));
    if (fromBytes.ok()) {
      // `Tree` has no equality operator, so the records are compared by their encoding. `hidden`
      // is not part of that comparison.
      EXPECT_EQ(EncodeJSON(direct).value(), EncodeJSON(viaTree).value());
    }
  }
}

// Lists of records are reserved from an estimate after their first elements, other lists gather
// their elements in blocks; both must give every element in order at every length, whatever the
// strings hold, with little spare capacity.
TEST(DecodeStrict, ListsOfEveryLengthKeepEveryElementInOrder) {
  // Names that a careless count would take for structure.
  const std::string names[] = {"a", "]", ",", "{[", "q\\\"]", "\\\\", "\\u005d", "x,y]}"};
  // Builds a list of `n` leaves whose weight is their index, which is what later proves the order.
  // `odd` replaces the name at position `at`; with an empty `odd`, `at` has no effect. The blanks
  // around the comma make sure that separators are not assumed to be one byte.
  auto leaves = [&](std::size_t n, const std::string& odd, std::size_t at) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += " , ";
      text += R"({"name":")" + (i == at && !odd.empty() ? odd : names[i % std::size(names)]) +
              R"(","weight":)" + std::to_string(i) + "}";
    }
    return text + "]";
  };
  // A long element among the first ones: the estimate overshoots and the list is trimmed; one
  // after them: the estimate falls short and is made again.
  const std::string longName(20000, 'n');
  struct Case {
    std::size_t n;
    std::string odd;
    std::size_t at = 0;
  };
  // The short lengths sit close together (3, 4, 5 and 16, 17) to catch mistakes at the edges of a
  // block or of the first sample. The long name is placed first, near the start, in the middle and
  // at the very end.
  const Case kCases[] = {{0, ""},           {1, ""},           {3, ""},          {4, ""},
                         {5, ""},           {13, ""},          {16, ""},         {17, ""},
                         {100, ""},         {2000, ""},        {1, longName},    {50, longName},
                         {300, longName, 5}, {300, longName, 200}, {300, longName, 299}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.n) +
                 (c.odd.empty() ? "" : " with a long name at " + std::to_string(c.at)));
    const std::string list = leaves(c.n, c.odd, c.at);
    std::string tags = "[";
    // The tags are the indexes as text: for `n` = 3 the list is ["0","1","2"], so a lost or
    // swapped element shows as a wrong number.
    for (std::size_t i = 0; i < c.n; ++i) tags += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    tags += "]";
    // The same list text is given twice, as the typed `leaves` and as the untyped `open`. The
    // second copy supplies the unescaped names to compare with.
    const std::string input = R"({"title":"t","note":null,"leaves":)" + list +
                              R"(,"tags":)" + tags + R"(,"byName":{},"open":)" + list + "}";
    Tree direct;
    ASSERT_TRUE(decode(input, direct).ok());
    // The size must be settled before the loop, which indexes up to `n`, and before the capacity
    // check, whose unsigned subtraction relies on a capacity of at least `n`.
    ASSERT_EQ(direct.leaves.size(), c.n);
    ASSERT_TRUE(direct.tags.has_value());
    ASSERT_EQ(direct.tags->size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(direct.leaves[i].weight, static_cast<std::int64_t>(i));
      EXPECT_EQ(direct.leaves[i].name, direct.open.items()[i].find("name")->stringValue());
      EXPECT_EQ((*direct.tags)[i], std::to_string(i));
    }
    // At most an eighth (and four) spare for the estimated list, none for the gathered one.
    EXPECT_LE(direct.leaves.capacity() - c.n, c.n / 8 + 4);
    EXPECT_EQ(direct.tags->capacity(), c.n);
    Tree viaTree;
    ASSERT_TRUE(DecodeStrictValue(StrictJSON(input, input.size()).value(), viaTree).ok());
    EXPECT_EQ(EncodeJSON(direct).value(), EncodeJSON(viaTree).value());
  }

  // A list whose text turns faulty after its estimate is refused like any other.
  Tree t;
  t.title = "before";
  // In order: a comma with nothing after it, two elements without a comma, a text that ends inside
  // a string, and one that ends after a whole element. Each has at least one sound leaf first, so
  // the list has already been started when the fault is met.
  for (std::string_view bad : {R"({"title":"t","leaves":[{"name":"a","weight":1},]})",
                               R"({"title":"t","leaves":[{"name":"a","weight":1}{"name":"b"}]})",
                               R"({"title":"t","leaves":[{"name":"a","weight":1},{"name":"b)",
                               R"({"title":"t","leaves":[{"name":"a","weight":1})"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_EQ(failureCode(decode(bad, t)), ErrorCode::INVALID_INPUT);
    EXPECT_EQ(t.title, "before");
  }
}

// A record whose `Validate` checks its members again also declares `ValidateOwn`; decoding runs
// each member's check once and then only the record's own.
struct Grove {
  std::vector<Leaf> leaves;
  std::string keeper;

  // The full check for a record built in memory: the leaves in order, then the record's own rule.
  // A bad leaf is therefore reported before an empty `keeper`.
  Status Validate() const {
    for (const Leaf& leaf : leaves) KN_TRY(leaf.Validate());
    return ValidateOwn();
  }
  // Must not look at the leaves, because the decoder has already checked them by the time it calls
  // this.
  Status ValidateOwn() const {
    if (validationLog != nullptr) validationLog->push_back("grove");
    if (keeper.empty()) return ErrorCode::INVALID_INPUT;
    return okStatus();
  }
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("leaves", &Grove::leaves), jsonField("keeper", &Grove::keeper)};
  }
};

TEST(DecodeStrict, ARecordWithItsOwnChecksValidatesEachMemberOnce) {
  std::vector<std::string> log;
  validationLog = &log;
  Grove g;
  const std::string_view input = R"({"leaves":[{"name":"a","weight":1},{"name":"b","weight":2}],)"
                                 R"("keeper":"k"})";
  ASSERT_TRUE(decode(input, g).ok());
  // If decoding called `Validate` instead of `ValidateOwn`, the log would hold five entries: both
  // leaves, both leaves again, and then "grove".
  EXPECT_EQ(log, (std::vector<std::string>{"leaf:a", "leaf:b", "grove"}));
  log.clear();
  // Decoding from a tree takes the same target again and must run the same checks in the same
  // order.
  ASSERT_TRUE(DecodeStrictValue(StrictJSON(input, input.size()).value(), g).ok());
  EXPECT_EQ(log, (std::vector<std::string>{"leaf:a", "leaf:b", "grove"}));

  // The checks themselves are all kept: a bad member, then the record's own rule.
  log.clear();
  EXPECT_EQ(failureCode(decode(R"({"leaves":[{"name":"bad","weight":1}],"keeper":"k"})", g)),
            ErrorCode::POLICY_INVALID);
  EXPECT_EQ(failureCode(decode(R"({"leaves":[],"keeper":""})", g)), ErrorCode::INVALID_INPUT);
  // And an in-memory record gets every check through `Validate`.
  g.leaves[0].name = "bad";
  // The two refused texts left `g` as it was, so it still has its two leaves and a `keeper`. Only
  // the renamed leaf can fail here.
  EXPECT_EQ(failureCode(g.Validate()), ErrorCode::POLICY_INVALID);
  validationLog = nullptr;
}

TEST(DecodeStrict, NumberMembersTable) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  static constexpr Case kCases[] = {
      {R"({"i64":1e2})", true},
      {R"({"i64":1.0})", true},
      {R"({"i64":1.5})", false},
      {R"({"i64":"1"})", false},
      {R"({"u64":-1})", false},
      {R"({"u64":-0})", true},
      {R"({"u64":-0.0})", true},
      {R"({"i8":127})", true},
      {R"({"i8":128})", false},
      {R"({"i8":-128})", true},
      {R"({"i8":-129})", false},
      {R"({"u8":255})", true},
      {R"({"u8":256})", false},
      {R"({"i32":2147483648})", false},
      {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
      {R"({"i64":-9007199254740991})", true},
      {R"({"f32":0.1})", true},
      {R"({"f32":3.4e38})", false},  // integral, unsafe
      {R"({"f64":1e-400})", true},
      {R"({"flag":true})", true},
      {R"({"flag":1})", false},
      {R"({"flag":null})", false},
      {R"({"i64":null})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Numbers n;
    Status s = decode(c.input, n);
    if (c.ok) {
      EXPECT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
    }
  }
  Numbers n;
  ASSERT_TRUE(decode(R"({"i64":1e2,"u64":-0,"f64":-1e-400})", n).ok());
  EXPECT_EQ(n.i64, 100);
  EXPECT_EQ(n.u64, 0u);
  // -1e-400 is too small for a double and becomes zero. The comparison holds for either sign of
  // zero, so the sign is not tested.
  EXPECT_EQ(n.f64, 0.0);
}

// A target need not be a record. The same rules hold for bare containers: a refused text leaves
// the target alone, and an accepted one replaces it.
TEST(DecodeStrict, TopLevelListsMapsAndOpenValues) {
  // Starts with an element so that the next check shows the old content being replaced, not added
  // to.
  std::vector<std::int32_t> list{9};
  ASSERT_TRUE(decode("[1,2,3]", list).ok());
  EXPECT_EQ(list, (std::vector<std::int32_t>{1, 2, 3}));
  Status s = decode("[1,null]", list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
  // The first element of the refused text was valid, but it must not reach the target, which keeps
  // its three numbers.
  EXPECT_EQ(list.size(), 3u);

  // A fixed-size array takes exactly as many elements as it has: two pass, one is refused.
  std::array<bool, 2> pair{};
  EXPECT_TRUE(decode("[true,false]", pair).ok());
  EXPECT_TRUE(pair[0]);
  EXPECT_FALSE(decode("[true]", pair).ok());

  std::unordered_map<std::string, std::string> map;
  ASSERT_TRUE(decode(R"({"b":"2","a":"1"})", map).ok());
  EXPECT_EQ(map.at("a"), "1");
  // A reserved name is refused even where any name is welcome.
  EXPECT_EQ(decode(R"({"constructor":"x"})", map).error().ownCode(), ErrorCode::INVALID_INPUT);

  JSONValue open;
  ASSERT_TRUE(decode("[1.50,{\"k\":null}]", open).ok());
  // An open value keeps the number as it was spelled. Going through a double would lose the last
  // zero.
  EXPECT_EQ(open.items()[0].numberText(), "1.50");
  EXPECT_FALSE(decode("null", open).ok());  // null at the top level is refused

  // The elements of this vector are packed bits that no `bool&` can refer to, so it needs its own
  // check beside the other lists.
  std::vector<bool> bools;
  ASSERT_TRUE(decode("[true,false,true]", bools).ok());
  EXPECT_EQ(bools, (std::vector<bool>{true, false, true}));
}

// `JSONValue::number` takes a text that no reader has checked, so the decoder has to apply the
// JSON grammar itself. Several of these texts, such as "inf", "0x10", " 1" and "+1", would be
// accepted by `strtod`, so handing the text to such a function is not enough.
TEST(DecodeStrict, HandBuiltNumberTextsMustBeJSONNumbers) {
  static constexpr std::string_view kTexts[] = {"inf", "nan", "0x10", "1e5x", " 1", "", "+1"};
  for (auto text : kTexts) {
    SCOPED_TRACE(std::string(text));
    const auto v = JSONValue::number(std::string(text));
    // Both targets start at 7, a value that none of the texts stands for, so the checks below
    // would notice a write made before the refusal.
    double d = 7;
    std::int64_t i = 7;
    EXPECT_EQ(DecodeStrictValue(v, d).error().ownCode(), ErrorCode::INVALID_INPUT);
    EXPECT_EQ(DecodeStrictValue(v, i).error().ownCode(), ErrorCode::INVALID_INPUT);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(i, 7);
  }
}

// Starts from the default mode and loosens one rule after another. The order matters, because
// later checks rely on options set earlier: the large integers need `safeNumbers` off.
TEST(DecodeStrict, ModeOptions) {
  JSONReadMode lenient;
  lenient.nameEquals = jsonNameEqualsIgnoreASCIICase;
  lenient.requireMembers = false;
  lenient.integers = JSONIntegerRule::kIntegerText;

  Leaf leaf;
  ASSERT_TRUE(decode(R"({"NAME":"x"})", leaf, lenient).ok());
  EXPECT_EQ(leaf.name, "x");
  EXPECT_EQ(leaf.weight, 0);
  // The same text without the loosened mode: the name must match exactly, so "NAME" does not count
  // as `name`.
  EXPECT_EQ(decode(R"({"NAME":"x"})", leaf).error().ownCode(), ErrorCode::INVALID_INPUT);
  // Two names that fold to one key.
  EXPECT_EQ(decode(R"({"name":"x","Name":"y"})", leaf, lenient).error().ownCode(),
            ErrorCode::INVALID_INPUT);
  // Not requiring members only forgives missing ones. An undeclared member is still refused.
  EXPECT_EQ(decode(R"({"name":"x","other":1})", leaf, lenient).error().ownCode(),
            ErrorCode::INVALID_INPUT);
  // Integer literals only, converted exactly.
  EXPECT_EQ(decode(R"({"weight":1e2})", leaf, lenient).error().ownCode(), ErrorCode::INVALID_INPUT);
  // With this rule on, integers beyond 9007199254740991 are refused before their own type's range
  // is considered, so the 64-bit limits could not be reached.
  lenient.safeNumbers = false;
  Numbers big;
  ASSERT_TRUE(
      decode(R"({"u64":18446744073709551615,"i64":-9223372036854775808})", big, lenient).ok());
  EXPECT_EQ(big.u64, 18446744073709551615u);
  EXPECT_EQ(big.i64, INT64_MIN);
  // One more than the largest unsigned 64-bit value. It must be refused and not wrap round to 0.
  EXPECT_FALSE(decode(R"({"u64":18446744073709551616})", big, lenient).ok());
  // Beyond the largest finite float once the reader lets such numbers through.
  EXPECT_TRUE(decode(R"({"f32":3.4e38,"f64":1e308})", big, lenient).ok());
  // The largest finite float is about 3.4028e38, so 3.4e38 fits and 3.5e38 does not. A number too
  // large is refused, while one too small, like 1e-400, is read as zero.
  EXPECT_EQ(decode(R"({"f32":3.5e38})", big, lenient).error().ownCode(), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(decode(R"({"f64":1e400})", big, lenient).error().ownCode(), ErrorCode::INVALID_INPUT);
}

// A folding of its own that also takes "-" and "_" as one character, so that one given name can
// match two declared keys.
bool equalsFoldingDashes(std::string_view declared, std::string_view given) {
  // The lengths must match before the loop, which uses one index for both names.
  if (declared.size() != given.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    // Both sides are folded, so the result does not depend on which name is the declared one:
    // "a-b" and "a_b" both become "a_b". Letters are compared as they are, without folding case.
    char a = declared[i] == '-' ? '_' : declared[i];
    char b = given[i] == '-' ? '_' : given[i];
    if (a != b) return false;
  }
  return true;
}

// Its two keys are different as written but equal under `equalsFoldingDashes`.
struct DashAndUnderscore {
  int dash = 0;
  int underscore = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("a-b", &DashAndUnderscore::dash),
                      jsonField("a_b", &DashAndUnderscore::underscore)};
  }
};

TEST(DecodeStrict, FoldedNamesAreEachCheckedAgainstTheDeclaredKeys) {
  constexpr JSONReadMode kFolding{.requireMembers = false, .nameEquals = equalsFoldingDashes};
  struct Case {
    std::string_view input;
    bool ok;
  };
  // In {"a-b":1,"zzz":2} both declared keys find a match in "a-b", and the document has two
  // members. Comparing the counts, 2 and 2, would let "zzz" through, so every given name has to be
  // looked up by itself.
  static constexpr Case kCases[] = {
      {R"({"a-b":1})", true},
      {R"({"a-b":1,"a_b":2})", true},
      // One name that matches two keys must not hide an undeclared member beside it.
      {R"({"a-b":1,"zzz":2})", false},
      {R"({"zzz":2,"a_b":1})", false},
      {R"({"zzz":2})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    DashAndUnderscore d;
    const Status s = decode(c.input, d, kFolding);
    if (c.ok) {
      EXPECT_TRUE(s.ok());
    } else {
      EXPECT_EQ(failureCode(s), ErrorCode::INVALID_INPUT);
    }
  }
}

// All members are omitted when empty, so any subset is a valid document even in a mode that
// requires members.
struct Five {
  int a = 0, b = 0, c = 0, d = 0, e = 0;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("alpha", &Five::a, kOmitEmpty), jsonField("beta", &Five::b, kOmitEmpty),
        jsonField("gamma", &Five::c, kOmitEmpty), jsonField("delta", &Five::d, kOmitEmpty),
        jsonField("eps", &Five::e, kOmitEmpty)};
  }
};

// Goes through every subset of the five keys in every order, 326 arrangements, each in both modes.
TEST(DecodeStrict, MembersInAnyOrderAndLeftOutFillTheirOwnMembers) {
  // The member search starts after the last key given; every order and every subset must still
  // find each key, in both the exact and the case-folding mode, and a repeated or undeclared
  // name must still be refused wherever it stands.
  constexpr std::string_view kKeys[] = {"alpha", "beta", "gamma", "delta", "eps"};
  constexpr JSONReadMode kFolding{.nameEquals = jsonNameEqualsIgnoreASCIICase};
  for (unsigned subset = 0; subset < 32; ++subset) {
    // Filled in ascending order, which `next_permutation` needs in order to visit every
    // arrangement before it returns false. The empty subset runs the loop body once.
    std::vector<int> order;
    for (int k = 0; k < 5; ++k) {
      if (subset & (1u << k)) order.push_back(k);
    }
    do {
      for (const bool folding : {false, true}) {
        // The closing brace is left off, so the same start can be finished in three ways: as it
        // is, with a repeated name, or with an undeclared one.
        std::string doc = "{";
        for (int k : order) {
          if (doc.size() > 1) doc += ',';
          std::string key(kKeys[k]);
          // In the folding mode the keys at even positions get a capital, giving "Alpha", "Gamma"
          // and "Eps", while the others stay as declared.
          if (folding && k % 2 == 0) key[0] = static_cast<char>(key[0] - 'a' + 'A');
          doc += '"' + key + "\":" + std::to_string(k + 1);
        }
        SCOPED_TRACE(doc);
        const JSONReadMode& mode = folding ? kFolding : kDesktopJSON;
        Five f;
        ASSERT_TRUE(decode(doc + "}", f, mode).ok());
        const int got[] = {f.a, f.b, f.c, f.d, f.e};
        // The values are k + 1 and so differ from the default 0. For subset 5, bits 0 and 2, the
        // expected result is alpha 1, gamma 3 and 0 for the rest.
        for (int k = 0; k < 5; ++k) EXPECT_EQ(got[k], subset & (1u << k) ? k + 1 : 0) << kKeys[k];
        if (!order.empty()) {
          const std::string first(kKeys[order.front()]);
          // The repeated name is in lower case, so in the folding mode it may differ from the
          // first one in its capital, as "Alpha" and "alpha" do, and must still count as a repeat.
          EXPECT_EQ(failureCode(decode(doc + ",\"" + first + "\":1}", f, mode)),
                    ErrorCode::INVALID_INPUT);
        }
        EXPECT_EQ(failureCode(decode(doc + (order.empty() ? "" : ",") + "\"zeta\":1}", f, mode)),
                  ErrorCode::INVALID_INPUT);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Used only at compile time. Under a mode that ignores case, a given "id" would match both keys,
// with nothing to say which member it belongs to.
struct CaseTwins {
  int lower = 0;
  int upper = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("id", &CaseTwins::lower), jsonField("ID", &CaseTwins::upper)};
  }
};
// The counterpart that must be accepted: "id" is only the beginning of "idx", and keys of
// different length cannot fold to the same name.
struct Distinct {
  int a = 0;
  int b = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("id", &Distinct::a), jsonField("idx", &Distinct::b)};
  }
};
// Declared keys that differ only in letter case do not compile into a record.
static_assert(!json_detail::soundRecord<CaseTwins>());
static_assert(json_detail::soundRecord<Distinct>());

// Under this rule the spelling counts: "-0" is an integer literal and gives zero even for unsigned
// members, while "-0.0" and "-0e0" are refused. The default mode judges the value and accepts
// "-0.0".
TEST(DecodeStrict, IntegerLiteralsOnlyTakeMinusZeroAsZero) {
  constexpr JSONReadMode kLiterals{.integers = JSONIntegerRule::kIntegerText};
  struct Case {
    std::string_view input;
    bool ok;
  };
  static constexpr Case kCases[] = {
      {R"({"u8":-0})", true},     {R"({"u32":-0})", true}, {R"({"u64":-0})", true},
      {R"({"i64":-0})", true},    {R"({"u8":-1})", false}, {R"({"u64":-0.0})", false},
      {R"({"u64":-0e0})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Numbers n;
    // Values other than zero, so an accepted text has to have set them. Each text names one
    // member; the other members become zero because the whole record is replaced.
    n.u8 = n.u32 = n.u64 = 7;
    n.i64 = 7;
    const Status s = decode(c.input, n, kLiterals);
    if (c.ok) {
      ASSERT_TRUE(s.ok());
      EXPECT_TRUE(n.u8 == 0 && n.u32 == 0 && n.u64 == 0 && n.i64 == 0);
    } else {
      EXPECT_EQ(failureCode(s), ErrorCode::INVALID_INPUT);
      EXPECT_EQ(n.u64, 7u);
    }
  }
}

// A record whose lists are built only up to their limits, and one member built only for one
// kind of record.
struct Bounded {
  std::string kind;
  std::vector<std::string> few;                    // at most 2 (3 built)
  std::vector<std::vector<std::string>> shared;    // all inner lists: at most 3 in all (4 built)
  std::optional<std::map<std::string, std::string>> names;  // at most 1 (2 built)
  std::optional<Leaf> payload;                     // built only when `kind` is "full"

  // Decides from `kind` alone. Since `kind` may come after `payload` in the text, the answer is
  // not known until the whole record has been seen.
  static bool full(const Bounded& b) { return b.kind == "full"; }
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("kind", &Bounded::kind),
        jsonField("few", &Bounded::few, kOmitEmpty).atMost(2),
        jsonField("shared", &Bounded::shared, kOmitEmpty),
        jsonField("names", &Bounded::names, kOmitEmpty | kNullable).atMost(1),
        jsonField("payload", &Bounded::payload, kOmitEmpty).onlyWhen(&full),
    };
  }
};
// A list with a limit of 3 that is counted together with the same list in other records of the
// document, not for each record separately.
struct SharedList {
  std::vector<std::string> items;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("items", &SharedList::items).countedIn(0, 3)};
  }
};
struct Shared {
  std::vector<SharedList> lists;
  static constexpr auto jsonFields() { return std::tuple{jsonField("lists", &Shared::lists)}; }
};

// Decodes `text` into a fresh `Bounded`; whether it was read is `*read`.
Bounded decodeBounded(const char* text, const JSONReadMode& mode, bool* read) {
  // The record is returned whether or not the text was accepted, so a caller has to look at
  // `*read` before it relies on the members.
  Bounded b;
  *read = DecodeStrict(text, b, 4096, mode).ok();
  return b;
}

// One element more than the limit is kept, so a size of 3 against a limit of 2 shows that the text
// went past it, without building all of a long list. For six elements the size is still 3. The
// elements beyond are dropped, but a fault in them refuses the document.
TEST(DecodeStrict, ListsPastTheirLimitsKeepOneMoreAndAreOnlyReadBeyond) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::size_t few;
    std::size_t names;
  };
  static constexpr Case kCases[] = {
      {"within", R"({"kind":"","few":["a","b"],"names":{"x":"1"}})", true, 2, 1},
      {"one past", R"({"kind":"","few":["a","b","c"],"names":{"x":"1","y":"2"}})", true, 3, 2},
      {"far past", R"({"kind":"","few":["a","b","c","d","e","f"],"names":{"x":"","y":"","z":""}})",
       true, 3, 2},
      // What is only read is still read by every rule.
      {"a bad element past the limit", R"({"kind":"","few":["a","b","c","d",tru]})", false, 0, 0},
      {"a non-text element past the limit", R"({"kind":"","few":["a","b","c",{"q":1,"q":2}]})",
       false, 0, 0},
      {"a name repeated past the limit", R"({"kind":"","names":{"x":"","y":"","z":"","z":""}})",
       false, 0, 0},
      {"a kept name repeated past the limit", R"({"kind":"","names":{"x":"","y":"","x":""}})",
       false, 0, 0},
      {"too deep past the limit", R"({"kind":"","few":["a","b","c",[[[[[[]]]]]]]})", false, 0, 0},
  };
  JSONReadMode mode = kDesktopJSON;
  // The deep row nests six lists inside `few`, which is itself inside the object: eight levels,
  // over this limit, and all of the excess lies in an element that is not kept.
  mode.maxDepth = 6;
  mode.requireMembers = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    const Bounded b = decodeBounded(c.text, mode, &read);
    EXPECT_EQ(read, c.ok);
    // Nothing is compared after a refusal, so the zeros in those rows only fill their places.
    if (!c.ok) continue;
    EXPECT_EQ(b.few.size(), c.few);
    ASSERT_TRUE(b.names.has_value());
    EXPECT_EQ(b.names->size(), c.names);
  }
}

// In the second document the limit is 3 and one more is built, four in all. The first list takes
// two, the second gets "c" and "d" while "e" is only read, and nothing is left for the third,
// hence 2, 2 and 0.
TEST(DecodeStrict, ACounterSharedByListsLimitsThemTogether) {
  struct Case {
    const char* text;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {R"({"lists":[{"items":["a"]},{"items":["b","c"]}]})", {1, 2}},
      {R"({"lists":[{"items":["a","b"]},{"items":["c","d","e"]},{"items":["f"]}]})", {2, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Shared shared;
    ASSERT_TRUE(DecodeStrict(c.text, shared, 4096).ok());
    ASSERT_EQ(shared.lists.size(), c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(shared.lists[i].items.size(), c.sizes[i]);
    }
    // Each document counts from zero.
    Shared again;
    ASSERT_TRUE(DecodeStrict(c.text, again, 4096).ok());
    // A count carried over from the first decoding would leave the last list of the first document
    // with fewer than its two elements.
    EXPECT_EQ(again.lists.back().items.size(), c.sizes.back());
  }
}

TEST(DecodeStrict, AMemberBuiltOnConditionIsBuiltInAnyOrderAndOtherwiseOnlyRead) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    bool built;
  };
  // A payload that is not built must still obey the rules of the text, such as no repeated names,
  // but its keys are not compared with those of `Leaf`. So {"other":1} passes under "brief" and is
  // refused under "full".
  static constexpr Case kCases[] = {
      {"condition first", R"({"kind":"full","payload":{"name":"p","weight":1}})", true, true},
      {"condition after", R"({"payload":{"name":"p","weight":1},"kind":"full"})", true, true},
      {"condition false", R"({"kind":"brief","payload":{"name":"p","weight":1}})", true, false},
      {"only read, but a bad text", R"({"kind":"brief","payload":{"name":"p","name":"q"}})", false,
       false},
      {"only read, but undeclared members are not judged",
       R"({"kind":"brief","payload":{"other":1}})", true, false},
      {"built, and then judged", R"({"payload":{"other":1},"kind":"full"})", false, false},
      {"built, and validated", R"({"kind":"full","payload":{"name":"bad"}})", false, false},
      {"only read, an empty name first", R"({"kind":"brief","payload":{"":1,"x":{"":2}}})", true,
       false},
      {"only read, an empty name twice", R"({"kind":"brief","payload":{"":1,"":2}})", false, false},
  };
  JSONReadMode mode = kDesktopJSON;
  // Allows a payload without `weight`, so {"name":"bad"} is refused by the leaf's own rule and not
  // for a missing member.
  mode.requireMembers = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool read = false;
    const Bounded b = decodeBounded(c.text, mode, &read);
    EXPECT_EQ(read, c.ok);
    if (c.ok) {
      EXPECT_EQ(b.payload.has_value(), c.built);
    }
  }
  // From a tree as from the text.
  Result<JSONValue> tree = StrictJSON(kCases[1].text, 4096, mode);
  ASSERT_TRUE(tree.ok());
  Bounded fromTree;
  ASSERT_TRUE(DecodeStrictValue(*tree, fromTree, mode).ok());
  EXPECT_TRUE(fromTree.payload.has_value());
}

// The list has 100001 elements and `few` keeps three, so nearly all of the work is reading past
// elements that are not built.
TEST(DecodeStrict, AnEndedContextStopsALongDecoding) {
  std::string text = R"({"kind":"","few":[)";
  for (int i = 0; i < 100000; ++i) text += R"("",)";
  text += R"(""]})";
  CancelSource source;
  JSONReadMode mode = kDesktopJSON;
  mode.requireMembers = false;
  // Only a pointer is stored, so `source` has to live as long as `mode` is used for decoding.
  // Cancelling later takes effect without touching `mode`.
  mode.within = &source.context();
  Bounded b;
  // The same call must succeed first, so that the cancelled context is the only difference when it
  // fails below.
  EXPECT_TRUE(DecodeStrict(text, b, text.size(), mode).ok());
  source.cancel();
  EXPECT_EQ(failureCode(DecodeStrict(text, b, text.size(), mode)), ErrorCode::INVALID_INPUT);
}

// Compares exact bytes, so any change in member order, key order, spacing or number format shows
// up here.
TEST(EncodeJSON, GoldenCanonicalOutputs) {
  Tree t;
  t.title = "t";
  t.leaves = {{"a", 1}};
  // Given out of order on purpose: by bytes "B" comes before "ab", and "ab" before "b", because
  // capitals have lower codes than small letters.
  t.byName = {{"b", {"y", 2}}, {"B", {"x", -3}}, {"ab", {"z", 0}}};
  // Declaration order for members, byte order for keys, absent lists null, omitempty skipped.
  EXPECT_EQ(EncodeJSON(t).value(),
            R"({"title":"t","note":null,"leaves":[{"name":"a","weight":1}],"tags":null,)"
            R"("byName":{"B":{"name":"x","weight":-3},"ab":{"name":"z","weight":0},)"
            R"("b":{"name":"y","weight":2}},"extras":[]})");
  // A list that is present but empty is written as "[]", where the absent one above was written as
  // null.
  t.tags = std::vector<std::string>{};
  t.comment = "c";
  t.open = JSONValue::object({{"k", JSONValue::number("1.0")}});
  EXPECT_EQ(EncodeJSON(t).value(),
            R"({"title":"t","note":null,"leaves":[{"name":"a","weight":1}],"tags":[],)"
            R"("byName":{"B":{"name":"x","weight":-3},"ab":{"name":"z","weight":0},)"
            R"("b":{"name":"y","weight":2}},"comment":"c","extras":[],"open":{"k":1.0}})");

  Numbers n;
  EXPECT_EQ(EncodeJSON(n).value(), "{}");  // every member empty and omitempty
  n.f32 = 0.1f;
  n.f64 = -0.0;  // negative zero is empty for omitempty
  n.u64 = 18446744073709551615u;
  n.i8 = -5;
  // The float is widened to a double before it is written, hence the long digits for 0.1f. The
  // members come in declaration order, although `f32` was set first.
  EXPECT_EQ(EncodeJSON(n).value(),
            R"({"i8":-5,"u64":18446744073709551615,"f32":0.10000000149011612})");

  // An unordered map has no order of its own, so the encoder has to sort the keys. The empty key
  // comes first, and the one that starts with byte 0xC3 comes after all the ASCII keys.
  std::unordered_map<std::string, int> m{{"a", 2}, {"B", 1}, {"\xC3\xA9", 3}, {"", 0}};
  EXPECT_EQ(EncodeJSON(m).value(), "{\"\":0,\"B\":1,\"a\":2,\"\xC3\xA9\":3}");
  EXPECT_EQ(
      EncodeJSON(std::vector<ErrorCode>{ErrorCode::AUTH_INVALID, ErrorCode::CANCELLED}).value(),
      R"(["AUTH_INVALID","CANCELLED"])");
  EXPECT_EQ(EncodeJSON(std::optional<int>{}).value(), "null");
  // Negative zero keeps its sign when it is written as a list element, although it counts as empty
  // for an omittable member.
  EXPECT_EQ(EncodeJSON(std::vector<double>{-0.0, 1e21, 1.5e-7}).value(), "[-0,1e+21,1.5e-7]");
}

TEST(EncodeJSON, FailuresAbortTheWholeEncoding) {
  // A valid number comes first, so the failure happens when part of the output already exists, and
  // the caller must get an error and no partial text.
  std::vector<double> nan{1.0, std::nan("")};
  auto r = EncodeJSON(nan);
  ASSERT_FALSE(r.ok());
  // A number that JSON cannot express fails without a code of its own, unlike the malformed raw
  // text and the number text below, which give INVALID_INPUT.
  EXPECT_EQ(r.error().ownCode(), std::nullopt);
  auto raw = EncodeJSON(std::vector<RawJSON>{{"[1]"}, {"[1,]"}});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().ownCode(), ErrorCode::INVALID_INPUT);
  // Raw JSON is checked but copied as it stands, so the blank after the comma survives.
  EXPECT_EQ(EncodeJSON(std::vector<RawJSON>{{"[1, 2]"}}).value(), "[[1, 2]]");
  // This text fits the JSON number grammar, so it is refused for its size and not for its form.
  auto number = EncodeJSON(JSONNumberText{"1e400"});
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().ownCode(), ErrorCode::INVALID_INPUT);
}

TEST(EncodeJSON, RoundTripsThroughTheStrictReader) {
  Tree t;
  ASSERT_TRUE(decode(kTree, t).ok());
  // The three bytes encode the lone surrogate U+D800, which is not valid UTF-8, and "-0" would
  // lose its sign as an integer. Both have to survive being written and read again.
  t.open = JSONValue::array({JSONValue::string("\xED\xA0\x80"), JSONValue::number("-0")});
  auto bytes = EncodeJSON(t);
  ASSERT_TRUE(bytes.ok());
  Tree again;
  ASSERT_TRUE(decode(*bytes, again).ok());
  // Encoding the decoded record again must give the same bytes, which also covers details that
  // comparing numbers by value would miss, such as the sign of zero.
  EXPECT_EQ(EncodeJSON(again).value(), *bytes);
  EXPECT_EQ(again.open.items()[0].stringValue(), "\xED\xA0\x80");

  ErrorCode code = ErrorCode::AUTH_INVALID;
  ASSERT_TRUE(decode(R"("STORAGE_FAILED")", code).ok());
  EXPECT_EQ(code, ErrorCode::STORAGE_FAILED);
  // Error codes are matched by their exact spelling, so lower case is refused and `code` keeps the
  // value read before.
  EXPECT_EQ(decode(R"("storage_failed")", code).error().ownCode(), ErrorCode::INVALID_INPUT);
  EXPECT_EQ(code, ErrorCode::STORAGE_FAILED);
}

}  // namespace
}  // namespace kestrove
