// The launcher from several threads at once, as the probe runner uses it (a watcher waits while
// another thread stops the child; probes run in parallel, each from a short-lived task).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "client/base/child_process.h"
#include "client/base/clock.h"
#include "client/base/testing/no_kill_rights.h"

namespace kestrove {
namespace {

LaunchSpec sleeper() {
  return {"/bin/sleep", {"30"}, {}, "/", ""};
}

TEST(ChildProcessConcurrency, WaitersSeeAKillFromAnotherThread) {
  auto child = ChildProcess::start(sleeper());
  ASSERT_TRUE(child.ok()) << child.error().describe();
  std::atomic<int> killed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      auto status = (*child)->wait(Context::background());
      if (status.ok() && status->signal == SIGKILL) killed.fetch_add(1);
    });
  }
  std::thread killer([&] { (*child)->kill(); });
  killer.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(killed.load(), 4);
}

TEST(ChildProcessConcurrency, ParallelStartsKeepTheirOwnStatus) {
  constexpr int kThreads = 8;
  std::vector<int> codes(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &codes] {
      auto child = ChildProcess::start(
          {"/bin/sh", {"-c", "exit " + std::to_string(i + 1)}, {}, "/", "ignored input"});
      if (!child.ok()) return;
      auto status = (*child)->wait(Context::background());
      if (status.ok()) codes[i] = status->code;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(codes[i], i + 1);
}

// The parent-death signal follows the thread that forked the child; a child started from a task
// that then ends must live on.
TEST(ChildProcessConcurrency, ChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<ChildProcess> child;
  std::thread task([&] {
    auto started = ChildProcess::start(sleeper());
    if (started.ok()) child = std::move(started).value();
  });
  task.join();
  ASSERT_NE(child, nullptr);
  SystemClock clock;
  CancelSource grace(Context::background(), clock, std::chrono::milliseconds(300));
  auto status = child->wait(grace.context());
  ASSERT_FALSE(status.ok()) << "the child died with the thread that started it";
  EXPECT_EQ(status.error().firstCode(), ErrorCode::CANCELLED);
}

// Handles of children their callers cannot kill, dropped from several threads at once while the
// reaper is at work on the earlier ones: every caller returns and every child is reaped once it
// ends.
TEST(ChildProcessConcurrency, ChildrenThatCannotBeKilledAreReapedWhateverTheOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start children their callers cannot signal";
  constexpr int kChildren = 4;
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    auto child = ChildProcess::start(sleeper());
    ASSERT_TRUE(child.ok()) << child.error().describe();
    pids.push_back((*child)->pid());
    children.push_back(std::move(child).value());
  }
  std::vector<std::unique_ptr<testing::CallerWithoutKillRights>> callers;
  for (int i = 0; i < kChildren; ++i) {
    callers.push_back(std::make_unique<testing::CallerWithoutKillRights>(
        [&children, i] { children[static_cast<std::size_t>(i)].reset(); }));
    // The earlier children end while later ones are handed over.
    if (i % 2 == 1) ::kill(pids[static_cast<std::size_t>(i - 1)], SIGKILL);
  }
  for (auto& caller : callers) {
    EXPECT_TRUE(caller->returnedWithin(std::chrono::seconds(60)));
    EXPECT_TRUE(caller->ran());
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  SystemClock clock;
  CancelSource bound(Context::background(), clock, std::chrono::seconds(60));
  EXPECT_TRUE(WaitForReaper(bound.context()).ok());
  EXPECT_EQ(ChildrenAwaitingReap(), 0u);
}

}  // namespace
}  // namespace kestrove
