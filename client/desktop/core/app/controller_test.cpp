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

TEST_F(ControllerTest, AMalformedCommandIsRefusedAndBecomesTheVisibleFailure) {
  make();
  const CommandResult r = command(R"({"type":"state","extra":1})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, ErrorCode::INVALID_INPUT);
  EXPECT_EQ(r.state.error, "INVALID_INPUT");
  const std::vector<DiagnosticEvent> events = controller->diagnosticsForTest();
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
  EXPECT_EQ(text->rfind(R"({"ok":true,"state":{"brand":"Kestrove Network","version":"1.0.0",)", 0),
            0u)
      << *text;
  EXPECT_EQ(text->find("\"error\":null,\"nodes\":[],\"preferences\":{\"mode\":\"rule\""),
            text->find("\"error\":null"));
  EXPECT_NE(text->find(R"("now":1738310400000}})"), std::string::npos) << *text;
  const CommandResult failed = command(R"({"type":"nope"})");
  Result<std::string> failedText = EncodeCommandResult(failed);
  ASSERT_TRUE(failedText.ok());
  EXPECT_NE(failedText->find(R"(},"error":"INVALID_INPUT"})"), std::string::npos);
}

}  // namespace
}  // namespace kestrove::desktop
