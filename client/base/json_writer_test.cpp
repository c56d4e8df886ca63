/*
 * Checks the bytes the writer gives for parsed and hand-built trees, and the inputs it must
 * refuse. Trees come from the strict reader or the JSONValue factories, pass through EncodeJSON
 * and are compared with exact text, while floats and raw texts go straight to a JSONWriter.
 * Refusals are told apart by their code: INVALID_INPUT for bad number or raw texts, none for
 * floats that are not finite.
 */
#include "client/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/base/strict_json.h"

namespace kestrove {
namespace {

TEST(EncodeJSONValue, CanonicalBytesOfATree) {
  auto tree = StrictJSON(
      "{ \"b\" : [1.0, -0, 1e2, true, null], \"a\":{\"z\":\"\\u00e9\\ud800\",\"Z\":{}},"
      " \"B\":[] }",
      200);
  ASSERT_TRUE(tree.ok());
  auto bytes = EncodeJSON(*tree);
  ASSERT_TRUE(bytes.ok());
  // Uppercase names sort before lowercase by byte value, number texts such as 1.0 and 1e2 stay as
  // written, and the lone surrogate comes out as an escape while U+00E9 becomes its two UTF-8
  // bytes.
  EXPECT_EQ(*bytes,
            "{\"B\":[],\"a\":{\"Z\":{},\"z\":\"\xC3\xA9\\ud800\"},\"b\":[1.0,-0,1e2,true,null]}");
  // Reading the canonical bytes gives the same tree and the same bytes again.
  auto again = StrictJSON(*bytes, bytes->size());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *tree);
  EXPECT_EQ(EncodeJSON(*again).value(), *bytes);
}

TEST(EncodeJSONValue, BuiltObjectsAreSortedByBytes) {
  auto v = JSONValue::object({{"a", JSONValue::number("2")}, {"B", JSONValue::number("1")}});
  EXPECT_EQ(EncodeJSON(v).value(), R"({"B":1,"a":2})");
  v.set("ab", JSONValue::string("x"));
  v.set("a", JSONValue::boolean(false));
  EXPECT_EQ(EncodeJSON(v).value(), R"({"B":1,"a":false,"ab":"x"})");
  auto repeated = JSONValue::object({{"k", JSONValue::number("1")}, {"k", JSONValue::number("2")}});
  EXPECT_EQ(EncodeJSON(repeated).value(), R"({"k":2})");
}

TEST(EncodeJSONValue, NumberTextsAreChecked) {
  static constexpr std::string_view kBad[] = {
      "", "01", "1.", "[1]", " 1", "\"1\"", "1e400", "9007199254740992", "NaN"};
  for (auto text : kBad) {
    SCOPED_TRACE(std::string(text));
    // The number sits inside an array, so the failure also has to travel up through the recursive
    // call. 9007199254740992 is 2^53, one past the largest safe integer, and 1e400 is beyond a
    // double's range.
    auto r = EncodeJSON(JSONValue::array({JSONValue::number(std::string(text))}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ownCode(), ErrorCode::INVALID_INPUT);
  }
  EXPECT_EQ(EncodeJSON(JSONValue::number("-1.50e-3")).value(), "-1.50e-3");
}

TEST(JSONWriter, HTMLEscapingIsAnOption) {
  const auto v = JSONValue::object({{"<a&b>", JSONValue::string("x<y>&z\"")}});
  EXPECT_EQ(EncodeJSON(v).value(), R"({"<a&b>":"x<y>&z\""})");
  EXPECT_EQ(EncodeJSON(v, {.escapeHTML = true}).value(),
            R"({"\u003ca\u0026b\u003e":"x\u003cy\u003e\u0026z\""})");
}

TEST(JSONWriter, FloatsAndRawTexts) {
  JSONWriter w;
  ASSERT_TRUE(w.floating(0.1).ok());
  w.put(',');
  ASSERT_TRUE(w.floating(-0.0).ok());
  w.put(',');
  ASSERT_TRUE(w.raw(" {\"x\": [1] } ").ok());
  EXPECT_EQ(w.buffer(), "0.1,-0, {\"x\": [1] } ");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    JSONWriter f;
    auto s = f.floating(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().ownCode(), std::nullopt);  // a platform error, without a code
  }
  JSONWriter r;
  // The strict reader refuses a repeated name, and raw passes its error on.
  auto s = r.raw("{\"a\":1,\"a\":2}");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ownCode(), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove
