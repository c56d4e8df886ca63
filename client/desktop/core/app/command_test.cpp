/*
 * Checks ParseCommand from two sides. A table of texts, many of them at a limit and one step past
 * it, asks only whether a text is accepted or which code refuses it. A second test then reads the
 * parsed fields to see that values arrive unchanged. The helpers build the long inputs, and the
 * tests share no changing state.
 */
#include "client/desktop/core/app/command.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/testing/error_codes.h"

namespace kestrove::desktop {
namespace {

// The text is a std::string because several rows are put together at run time; the name serves
// only to label a failing row.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<ErrorCode> code;  // nothing: accepted
};

// The count is in pieces, not bytes: 1024 times a three-byte character gives 3072 bytes but 1024
// code points, which is how the tests tell the two measures apart.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The comma goes before each id but the first, so 0 gives an empty array and 2 gives ["a","a"].
// The id is inserted without escaping, so it must not contain a quote or a backslash.
std::string probeIds(std::size_t n, const std::string& id = "a") {
  std::string out = R"({"type":"probe-nodes","nodeIds":[)";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + id + "\"";
  return out + "]}";
}

// A complete, valid preferences record, used by both tests as the value of the "preferences"
// member.
const std::string kPrefs =
    R"({"mode":"global","nodeId":null,"autoConnect":true,"launchAtLogin":false,)"
    R"("closeBehavior":"ask","theme":"dark"})";

TEST(ParseCommandTest, TypesMembersAndLimits) {
  // A valid command padded with white space to exactly the limit, and one byte past it.
  auto padded = [](std::size_t size) {
    const std::string head = R"({"type":"state")";
    // The head is 15 bytes and the closing brace 1, so size 16384 gets 16368 spaces. A size below
    // 16 would make the unsigned subtraction wrap around.
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  // The rows past a length limit stay far below the command's byte limit, so the length rule is
  // what refuses them: 1025 three-byte characters are 3075 bytes, well under 16384.
  const ParseCase cases[] = {
      {"state", R"({"type":"state"})", std::nullopt},
      {"state with a member", R"({"type":"state","extra":1})", ErrorCode::INVALID_INPUT},
      {"every bare type", R"({"type":"download-update"})", std::nullopt},
      {"unknown type", R"({"type":"reboot"})", ErrorCode::INVALID_INPUT},
      {"type not a text", R"({"type":1})", ErrorCode::INVALID_INPUT},
      {"no type", R"({"note":"x"})", ErrorCode::INVALID_INPUT},
      {"not an object", R"(["state"])", ErrorCode::INVALID_INPUT},
      {"malformed", R"({"type":"state")", ErrorCode::INVALID_INPUT},
      {"repeated member", R"({"type":"state","type":"state"})", ErrorCode::INVALID_INPUT},
      {"16384 bytes", padded(16384), std::nullopt},
      {"16385 bytes", padded(16385), ErrorCode::INVALID_INPUT},
      {"login", R"({"type":"login","email":"a@b.cn","password":"p"})", std::nullopt},
      {"login, bad address", R"({"type":"login","email":"ab.cn","password":"p"})",
       ErrorCode::INVALID_INPUT},
      {"login, empty password", R"({"type":"login","email":"a@b.cn","password":""})",
       ErrorCode::INVALID_INPUT},
      {"login, 1024 code points",
       R"({"type":"login","email":"a@b.cn","password":")" + repeat("密", 1024) + "\"}",
       std::nullopt},
      {"login, 1025 code points",
       R"({"type":"login","email":"a@b.cn","password":")" + repeat("密", 1025) + "\"}",
       ErrorCode::INVALID_INPUT},
      {"login, missing password", R"({"type":"login","email":"a@b.cn"})",
       ErrorCode::INVALID_INPUT},
      {"login, extra member", R"({"type":"login","email":"a@b.cn","password":"p","x":1})",
       ErrorCode::INVALID_INPUT},
      {"report, empty note", R"({"type":"report","note":""})", std::nullopt},
      {"report, 500 code points", R"({"type":"report","note":")" + repeat("注", 500) + "\"}",
       std::nullopt},
      {"report, 501 code points", R"({"type":"report","note":")" + repeat("注", 501) + "\"}",
       ErrorCode::INVALID_INPUT},
      {"open-link renew", R"({"type":"open-link","link":"renew"})", std::nullopt},
      {"open-link other", R"({"type":"open-link","link":"shop"})", ErrorCode::INVALID_INPUT},
      {"preferences", R"({"type":"preferences","preferences":)" + kPrefs + "}", std::nullopt},
      {"preferences, bad mode",
       R"({"type":"preferences","preferences":{"mode":"all","nodeId":null,"autoConnect":true,)"
       R"("launchAtLogin":false,"closeBehavior":"ask","theme":"dark"}})",
       ErrorCode::INVALID_INPUT},
      {"preferences missing", R"({"type":"preferences"})", ErrorCode::INVALID_INPUT},
      {"probe, 1 id", probeIds(1), std::nullopt},
      {"probe, 64 ids", probeIds(64), std::nullopt},
      {"probe, 0 ids", probeIds(0), ErrorCode::INVALID_INPUT},
      {"probe, 65 ids", probeIds(65), ErrorCode::INVALID_INPUT},
      {"probe, empty id", probeIds(1, ""), ErrorCode::INVALID_INPUT},
      {"probe, 256 code points", probeIds(1, repeat("节", 256)), std::nullopt},
      {"probe, 257 code points", probeIds(1, repeat("节", 257)), ErrorCode::INVALID_INPUT},
      {"probe, id not a text", R"({"type":"probe-nodes","nodeIds":[1]})",
       ErrorCode::INVALID_INPUT},
  };
  for (const ParseCase& c : cases) {
    // The trace lasts for one turn of the loop and adds the row's name to a failure. EXPECT is
    // used below so that one bad row does not stop the others.
    SCOPED_TRACE(c.name);
    Result<Command> parsed = ParseCommand(c.text);
    if (c.code) {
      EXPECT_EQ(failureCode(parsed), c.code);
    } else {
      EXPECT_TRUE(parsed.ok());
    }
  }
}

TEST(ParseCommandTest, KeepsTheMembersOfItsType) {
  Result<Command> login = ParseCommand(R"({"type":"login","email":"a@b.cn","password":"p w"})");
  // ASSERT ends the test here on a refusal, because the lines below read the value inside the
  // result.
  ASSERT_TRUE(login.ok());
  EXPECT_EQ(login->Type, "login");
  EXPECT_EQ(login->Email, "a@b.cn");
  EXPECT_EQ(login->Password, "p w");

  Result<Command> prefs = ParseCommand(R"({"type":"preferences","preferences":)" + kPrefs + "}");
  ASSERT_TRUE(prefs.ok());
  // The field is an optional, so its presence is checked separately before its members are read.
  ASSERT_TRUE(prefs->Preferences.has_value());
  EXPECT_EQ(prefs->Preferences->mode, "global");
  EXPECT_TRUE(prefs->Preferences->autoConnect);

  Result<Command> probe = ParseCommand(R"({"type":"probe-nodes","nodeIds":["x","y","x"]})");
  ASSERT_TRUE(probe.ok());
  // The repeated "x" must survive in its place: ids are neither merged nor sorted.
  EXPECT_EQ(probe->NodeIDs, (std::vector<std::string>{"x", "y", "x"}));
}

}  // namespace
}  // namespace kestrove::desktop
