// Commands, ticks, views and publications racing each other and a stop; run under
// ThreadSanitizer too. What is checked is that every answer is one of the allowed ones, that
// the controller ends in a consistent state, and that nothing races.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/desktop/core/app/testing/controller_fixture.h"

namespace kestrove::desktop {
namespace {

using testing::ControllerFixture;

class ControllerRaceTest : public ControllerFixture {};

// A command of a race and the codes it may answer besides success.
struct RaceCommand {
  const char* text;
  std::initializer_list<ErrorCode> refusals;
};

// A refusal names its code, and only one the race can explain; a success names none.
void expectAllowed(const RaceCommand& c, const CommandResult& r) {
  SCOPED_TRACE(c.text);
  EXPECT_EQ(r.ok, !r.error.has_value());
  if (r.error) {
    EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), *r.error), c.refusals.end())
        << codeName(*r.error);
  }
}

// "connect" is ended by a "disconnect" or a reconnecting "preferences" of the other threads
// (also a disconnect that raised the user's intent before the connection's own generation moved,
// which ends the transaction through its validity check: cancelled all the same); "sync" runs at
// most once per 10 s; "check-update" has no feed in this build.
const RaceCommand kSideBySide[] = {
    {R"({"type":"connect"})", {ErrorCode::CANCELLED}},
    {R"({"type":"disconnect"})", {}},
    {R"({"type":"state"})", {}},
    {R"({"type":"sync"})", {ErrorCode::RATE_LIMITED}},
    {R"({"type":"diagnostics"})", {}},
    {R"({"type":"preferences","preferences":{"mode":"global","nodeId":null,"autoConnect":false,)"
     R"("launchAtLogin":false,"closeBehavior":"tray","theme":"dark"}})",
     {ErrorCode::CANCELLED}},
    {R"({"type":"check-update"})", {ErrorCode::CONFIGURATION_REQUIRED}},
};

// Beside a stop, everything may also be cancelled by it; a "connect" right after the other
// thread's login finds the gate closed until that login's first sync has ended.
const RaceCommand kStopRace[] = {
    {R"({"type":"connect"})", {ErrorCode::CANCELLED, ErrorCode::CONTROL_UNAVAILABLE}},
    {R"({"type":"sync"})", {ErrorCode::RATE_LIMITED, ErrorCode::CANCELLED}},
    {R"({"type":"login","email":"user@example.com","password":"s"})", {ErrorCode::CANCELLED}},
};

TEST_F(ControllerRaceTest, CommandsTicksAndPublicationsRunSideBySide) {
  make();
  loginAndSync();
  std::atomic<int> published{0};
  auto unsubscribe = controller->Subscribe([&](const AppView& view) {
    EXPECT_FALSE(view.brand.empty());
    published.fetch_add(1);
  });
  std::vector<std::thread> threads;
  for (const RaceCommand& c : kSideBySide) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) expectAllowed(c, controller->Command(Context::background(), c.text));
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

// A listener removed while a publication is in flight (held inside another listener) is never
// called after its unsubscribe function returned: the shell's listener points at a window that
// is destroyed right after it unsubscribes.
TEST_F(ControllerRaceTest, AListenerRemovedDuringAPublicationIsNotCalledAgain) {
  make();
  Signal inFirst, releaseFirst;
  std::atomic<bool> firstHeld{false};
  auto unsubscribeFirst = controller->Subscribe([&](const AppView&) {
    if (firstHeld.exchange(true)) return;
    inFirst.fire();
    releaseFirst.wait(Context::background());
  });
  std::atomic<bool> removed{false};
  std::atomic<int> lateCalls{0};
  auto unsubscribeSecond = controller->Subscribe([&](const AppView&) {
    if (removed.load()) lateCalls.fetch_add(1);
  });
  // Whichever listener the publication calls first, one of them is held inside it.
  ASSERT_TRUE(command(R"({"type":"state"})").ok);
  ASSERT_TRUE(inFirst.wait(Context::background()));
  unsubscribeSecond();
  removed.store(true);
  releaseFirst.fire();
  // A listener that removes itself inside its call neither waits for itself nor is called again.
  Signal selfRemoved;
  std::function<void()> unsubscribeSelf;
  Mutex selfMu;
  MutexLock subscribing(selfMu);
  unsubscribeSelf = controller->Subscribe([&](const AppView&) {
    std::function<void()> unsubscribe;
    {
      MutexLock lock(selfMu);
      unsubscribe = std::exchange(unsubscribeSelf, {});
    }
    if (unsubscribe) {
      unsubscribe();
      selfRemoved.fire();
    }
  });
  subscribing.unlock();
  ASSERT_TRUE(command(R"({"type":"state"})").ok);
  ASSERT_TRUE(selfRemoved.wait(Context::background()));
  unsubscribeFirst();
  EXPECT_EQ(lateCalls.load(), 0);
}

TEST_F(ControllerRaceTest, AStopDuringCommandsLeavesTheNetworkRestored) {
  make();
  loginAndSync();
  std::atomic<bool> stopping{false};
  Mutex mu;
  CondVar answered;
  int answers = 0;
  std::vector<std::thread> threads;
  for (const RaceCommand& c : kStopRace) {
    threads.emplace_back([&, c] {
      while (!stopping.load()) {
        const CommandResult r = controller->Command(Context::background(), c.text);
        expectAllowed(c, r);
        MutexLock lock(mu);
        ++answers;
        answered.notifyAll();
      }
    });
  }
  {
    // The stop comes while the commands are running: each has answered a few times.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MutexLock lock(mu);
    while (answers < 9) {
      if (!answered.waitUntil(lock, until)) break;
    }
  }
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
