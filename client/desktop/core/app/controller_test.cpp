// The controller over the real panel adapter, sync, snapshot, policy service, connection state
// machine and stores, with fakes only at the edges (see testing/controller_fixture.h).
#include "client/desktop/core/app/controller.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/testing/error_codes.h"
#include "client/desktop/core/app/testing/controller_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;

// Adds nothing to the fixture and only gives these tests their own suite name. GoogleTest builds a
// new fixture for each test, so no controller carries over and each test calls make() before it
// sends a command.
class ControllerTest : public ControllerFixture {};

TEST_F(ControllerTest, AFreshControllerShowsTheBuildAndNobodyLoggedIn) {
  make();
  const CommandResult r = command(R"({"type":"state"})");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(r.error.has_value());
  const AppView& v = r.state;
  EXPECT_EQ(v.brand, "Kestrove Network");
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_EQ(v.environment, "production");
  EXPECT_FALSE(v.loggedIn);
  EXPECT_EQ(v.account, std::nullopt);
  EXPECT_EQ(v.connection, "Disconnected");
  EXPECT_EQ(v.sync, "Idle");
  EXPECT_TRUE(v.nodes.empty());
  EXPECT_EQ(v.lastSync, std::nullopt);
  EXPECT_EQ(v.policy, "使用内置设置");
  EXPECT_TRUE(v.showTrafficSummary);
  EXPECT_EQ(v.announcement, std::nullopt);
  EXPECT_EQ(v.links, (ViewLinks{true, true, false}));
  EXPECT_EQ(v.update, "尚未检查");
  EXPECT_EQ(v.rules, "内置规则待配置");
  EXPECT_EQ(v.download.status, "idle");
  EXPECT_EQ(v.report.status, "idle");
  EXPECT_FALSE(v.reportAvailable);
  EXPECT_EQ(v.storage, "memory");
  EXPECT_TRUE(v.helperReady);
  EXPECT_EQ(v.now, testing::kFixtureStart);
}

// The jittered delay lies in [0.9, 1.1) times its interval, to the nanosecond, at both ends of
// the random range and in its middle.
TEST(JitterTest, TheDelayStaysBelowElevenTenthsOfTheInterval) {
  // From one second to one week. Each is a whole number of seconds, so nine and eleven tenths come
  // out exact in nanoseconds and the checks below need no tolerance.
  static constexpr std::int64_t kIntervals[] = {1, 60, 300, 900, 1800, 3600, 21600, 604800};
  for (std::int64_t seconds : kIntervals) {
    SCOPED_TRACE(seconds);
    const std::chrono::nanoseconds interval = std::chrono::seconds(seconds);
    FixedRandom lowest(std::string(8, '\0'));
    // The length is passed explicitly because the literal begins with a zero byte, where the plain
    // constructor would stop. Read as a little-endian number the bytes are 2^52, half of 2^53,
    // which fits the middle of a 53-bit range: 0.9 + 0.2 * 0.5 = 1.
    FixedRandom middle(std::string("\0\0\0\0\0\0\x10\0", 8));
    FixedRandom highest(std::string(8, '\xff'));
    EXPECT_EQ(jitteredInterval(seconds, lowest), interval * 9 / 10);
    EXPECT_EQ(jitteredInterval(seconds, middle), interval);
    // The upper bound is exclusive: for 1 second the highest draw gives 1099999999 ns, not
    // 1100000000, while the lowest gives 900000000.
    EXPECT_EQ(jitteredInterval(seconds, highest), interval * 11 / 10 - std::chrono::nanoseconds(1));
  }
}

TEST_F(ControllerTest, AMalformedCommandIsRefusedAndBecomesTheVisibleFailure) {
  make();
  // The type is a known one, so the extra member alone causes the refusal.
  const CommandResult r = command(R"({"type":"state","extra":1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ErrorCode::INVALID_INPUT);
  EXPECT_EQ(r.state.error, "INVALID_INPUT");
  const std::vector<DiagnosticEvent> events = controller->diagnosticsForTest();
  // A refused command is recorded once, not once per layer it passes; the size is asserted because
  // events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].stage, "lifecycle");
  EXPECT_EQ(events[0].code, "INVALID_INPUT");
}

TEST_F(ControllerTest, LoginSyncsAndShowsTheAccountAndNodes) {
  make();
  loginAndSync();
  const AppView v = controller->View();
  EXPECT_TRUE(v.loggedIn);
  EXPECT_EQ(v.sync, "Fresh");
  EXPECT_EQ(v.error, std::nullopt);
  ASSERT_TRUE(v.account.has_value());
  // The view carries the masked address, while the stored session checked below keeps the whole
  // one.
  EXPECT_EQ(v.account->email, "us***@example.com");
  EXPECT_EQ(v.account->planName, "Pro");
  EXPECT_EQ(v.account->status, "套餐可用");
  ASSERT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.nodes[0].name, "JP Tokyo");
  EXPECT_EQ(v.nodes[0].probe, "untested");
  EXPECT_EQ(v.lastSync, testing::kFixtureStart);
  EXPECT_EQ(v.storage, "encrypted");
  // The record is on disk and holds the session and the snapshot.
  Result<std::optional<Persisted>> stored = secure->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->session.email, "user@example.com");
  ASSERT_TRUE((*stored)->snapshot.has_value());
  EXPECT_EQ((*stored)->snapshot->nodes.size(), 2u);
}

TEST_F(ControllerTest, TheEncodedAnswerHasEveryKeyInItsOrder) {
  make();
  const CommandResult r = command(R"({"type":"state"})");
  Result<std::string> text = EncodeCommandResult(r);
  ASSERT_TRUE(text.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text->rfind(R"({"ok":true,"state":{"brand":"Kestrove Network","version":"1.0.0",)", 0),
            0u)
      << *text;
  // Every key of the view, each found after the one before it. A key that is missing fails here
  // instead of comparing two positions that are both "not found".
  static constexpr std::string_view kKeys[] = {
      R"("brand":)",        R"("version":)",       R"("environment":)", R"("demo":)",
      R"("loggedIn":)",     R"("account":null)",   R"("connection":)",  R"("selectedNode":)",
      R"("actualNode":)",   R"("sync":)",          R"("lastSync":)",    R"("usableUntil":)",
      R"("error":null)",    R"("nodes":[])",       R"("preferences":{"mode":"rule")",
      R"("storage":)",      R"("helperReady":)",   R"("policy":)",      R"("announcement":)",
      R"("update":)",       R"("manualUpdate":)",  R"("pendingRenewal":)",
      R"("download":{"status":"idle")",            R"("rules":)",       R"("showTrafficSummary":)",
      R"("links":{"website":)",                    R"("report":{"status":"idle")",
      R"("reportAvailable":)",                     R"("now":1738310400000}})"};
  std::size_t after = 0;
  for (std::string_view key : kKeys) {
    SCOPED_TRACE(std::string(key));
    // The search starts behind the previous match, so a key out of order is not found, while
    // nested values may lie in between.
    const std::size_t at = text->find(key, after);
    ASSERT_NE(at, std::string::npos) << *text;
    after = at + key.size();
  }
  // The last entry ends with the two braces that close the view and the answer, so reaching the
  // end of the text proves that a successful answer has no top-level error after the state.
  EXPECT_EQ(after, text->size()) << *text;
  const CommandResult failed = command(R"({"type":"nope"})");
  Result<std::string> failedText = EncodeCommandResult(failed);
  ASSERT_TRUE(failedText.ok());
  // The leading brace closes the state, so this matches the answer's own error and not the error
  // key inside the view.
  EXPECT_NE(failedText->find(R"(},"error":"INVALID_INPUT"})"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::desktop
