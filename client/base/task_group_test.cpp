#include "client/base/task_group.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "client/base/result.h"
#include "client/base/signal.h"

namespace kestrove {
namespace {

// A task that throws ends alone: the program goes on and the group still runs and joins tasks.
TEST(TaskGroup, ATaskThatThrowsEndsAloneAndTheGroupGoesOn) {
  TaskGroup group;
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.spawn([&](const Context&) {
    ran.fetch_add(1);
    throw std::out_of_range("substr");
  }));
  group.wait();
  ASSERT_TRUE(group.spawn([&](const Context&) { ran.fetch_add(1); }));
  group.stop();
  EXPECT_EQ(ran.load(), 2);
}

// Which thread of the kernel's runs each task: thread ids of the library may be given again to a
// new thread once an old one was joined, the kernel's are not given again so soon.
struct Threads {
  std::vector<pid_t> tids = std::vector<pid_t>(8, 0);
  std::function<void(const Context&)> task(std::size_t i) {
    return [this, i](const Context&) { tids[i] = ::gettid(); };
  }
};

// A group that keeps idle threads gives the next task to the thread of one that has ended, as
// long as that thread waits; one that keeps none starts a thread for every task.
TEST(TaskGroup, KeptThreadsRunTheNextTasks) {
  struct Case {
    const char* name;
    Duration keepIdle;
    bool sameThread;
  };
  const Case cases[] = {
      {"keeps none", Duration::zero(), false},
      {"keeps idle threads", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Threads threads;
    TaskGroup group(Context::background(), c.keepIdle);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.spawn(threads.task(i)));
      group.wait();
    }
    EXPECT_NE(threads.tids[0], ::gettid());
    EXPECT_EQ(threads.tids[1] == threads.tids[0], c.sameThread);
    EXPECT_EQ(threads.tids[2] == threads.tids[0], c.sameThread);
    // Waiting threads do not hold up the end of the group.
    group.stop();
    EXPECT_FALSE(group.spawn(threads.task(3)));
  }
}

// A task spawned while every kept thread is busy gets a new thread and runs beside them.
TEST(TaskGroup, ABusyThreadIsNotGivenAnotherTask) {
  TaskGroup group(Context::background(), std::chrono::hours(1));
  Threads threads;
  Signal second;
  ASSERT_TRUE(group.spawn(threads.task(0)));
  group.wait();
  ASSERT_TRUE(group.spawn([&](const Context&) {
    threads.tids[1] = ::gettid();
    second.wait(Context::background());
  }));
  ASSERT_TRUE(group.spawn([&](const Context&) {
    threads.tids[2] = ::gettid();
    second.fire();
  }));
  group.wait();
  EXPECT_EQ(threads.tids[1], threads.tids[0]);
  EXPECT_NE(threads.tids[2], threads.tids[1]);
  // At most two threads wait for work; a third that ends goes at once.
  Signal release;
  for (std::size_t i = 3; i < 6; ++i) {
    ASSERT_TRUE(group.spawn([&, i](const Context&) {
      threads.tids[i] = ::gettid();
      release.wait(Context::background());
    }));
  }
  release.fire();
  group.wait();
  for (std::size_t i = 6; i < 8; ++i) ASSERT_TRUE(group.spawn(threads.task(i)));
  group.wait();
  for (std::size_t i = 6; i < 8; ++i) {
    EXPECT_TRUE(threads.tids[i] == threads.tids[3] || threads.tids[i] == threads.tids[4] ||
                threads.tids[i] == threads.tids[5])
        << i;
  }
  group.stop();
}

TEST(WithoutExceptions, AnythingThrownBecomesTheFailure) {
  const Result<std::string> thrown = withoutExceptions(ErrorCode::CONNECT_TIMEOUT, [] {
    return Result<std::string>(std::string("abc").substr(4));
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().firstCode(), ErrorCode::CONNECT_TIMEOUT);

  const Status other = withoutExceptions(ErrorCode::UPDATE_DOWNLOAD_FAILED, []() -> Status {
    throw 7;
  });
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().firstCode(), ErrorCode::UPDATE_DOWNLOAD_FAILED);

  // A result passes through as it is.
  const Result<int> passed = withoutExceptions(ErrorCode::CONNECT_TIMEOUT, [] { return Result<int>(3); });
  ASSERT_TRUE(passed.ok());
  EXPECT_EQ(*passed, 3);
  const Status refused = withoutExceptions(ErrorCode::CONNECT_TIMEOUT,
                                           [] { return Status(ErrorCode::INVALID_INPUT); });
  EXPECT_EQ(refused.error().firstCode(), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove
