// Commands, ticks, views and publications racing each other and a stop; run under
// ThreadSanitizer too. What is checked is that every answer is one of the allowed ones, that
// the controller ends in a consistent state, and that nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/core/app/testing/controller_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;

class ControllerRaceTest : public ControllerFixture {};

TEST_F(ControllerRaceTest, CommandsTicksAndPublicationsRunSideBySide) {
  make();
  loginAndSync();
  std::atomic<int> published{0};
  auto unsubscribe = controller->Subscribe([&](const AppView& view) {
    EXPECT_FALSE(view.brand.empty());
    published.fetch_add(1);
  });
  const std::vector<std::string> commands = {
      R"({"type":"connect"})",     R"({"type":"disconnect"})", R"({"type":"state"})",
      R"({"type":"sync"})",        R"({"type":"diagnostics"})",
      R"({"type":"preferences","preferences":{"mode":"global","nodeId":null,"autoConnect":false,)"
      R"("launchAtLogin":false,"closeBehavior":"tray","theme":"dark"}})",
      R"({"type":"check-update"})"};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < commands.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const CommandResult r = controller->Command(Context::background(), commands[t]);
        // A refusal always names its code.
        EXPECT_TRUE(r.ok || r.error.has_value());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      controller->tickForTest();
      (void)controller->View();
    }
  });
  for (std::thread& t : threads) t.join();
  // Whatever the order, a final disconnect leaves nothing up.
  ASSERT_TRUE(controller->Command(Context::background(), R"({"type":"disconnect"})").ok);
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_FALSE(driver->networkChanged());
  unsubscribe();
  EXPECT_GT(published.load(), 0);
}

TEST_F(ControllerRaceTest, AStopDuringCommandsLeavesTheNetworkRestored) {
  make();
  loginAndSync();
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  for (const char* text : {R"({"type":"connect"})", R"({"type":"sync"})",
                           R"({"type":"login","email":"user@example.com","password":"s"})"}) {
    threads.emplace_back([&, text] {
      while (!stopping.load()) {
        const CommandResult r = controller->Command(Context::background(), text);
        EXPECT_TRUE(r.ok || r.error.has_value());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Status stopped = controller->Stop(Context::background());
  stopping.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(stopped.ok());
  // After the stop nothing may connect again.
  EXPECT_EQ(controller->Command(Context::background(), R"({"type":"connect"})").error,
            ErrorCode::CANCELLED);
  EXPECT_FALSE(driver->networkChanged());
}

}  // namespace
}  // namespace kestrove::desktop
