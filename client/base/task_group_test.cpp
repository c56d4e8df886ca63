#include "client/base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "client/base/result.h"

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
