#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/base/clock.h"
#include "client/base/signal.h"
#include "client/base/task_group.h"
#include "client/desktop/core/panel/subscription.h"

namespace kestrove::desktop {
namespace {

constexpr std::string_view kLink =
    "vless://0f8e4b9a-1c2d-4e3f-8a7b-6c5d4e3f2a1b@h.example.com:443?security=tls#🇯🇵 Tokyo";

SubscriptionOptions options() {
  SubscriptionOptions o;
  o.capabilities = {"vless-tls"};
  o.confirmed = true;
  o.source = "v2board-explicit-v1";
  return o;
}

ParsedNodes oneNode(std::string name) {
  ParsedNodes parsed;
  parsed.nodes.emplace_back();
  parsed.nodes.back().name = std::move(name);
  return parsed;
}

// The signals outlive the group, so the group's stop (in its destructor) joins every worker
// before anything a worker was given is destroyed.
class BoundedParse : public ::testing::Test {
 protected:
  FakeClock clock_;
  Signal started_;
  Signal release_;
  TaskGroup workers_;
};

TEST_F(BoundedParse, AnswersTheResultWhenItComesFirst) {
  auto body = std::make_shared<const std::string>(
      std::string(kLink) + "\ntrojan://pw@t.example.com:443#套餐到期 2030-01-01\n");
  auto got = ParseSubscriptionWithin(Context::background(), clock_, workers_, body, options());
  ASSERT_TRUE(got.ok()) << got.error().describe();
  ASSERT_EQ(got->nodes.size(), 1u);       // the notice entry was dropped
  EXPECT_EQ(got->nodes[0].region, "JP");  // UsableNodes ran on the worker
}

TEST_F(BoundedParse, ParseErrorsPassThrough) {
  auto body = std::make_shared<const std::string>("<html>");
  auto got = ParseSubscriptionWithin(Context::background(), clock_, workers_, body, options());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().firstCode(), ErrorCode::SUBSCRIPTION_INVALID);
}

// The caller gives up at the bound while the worker is still busy; the worker then finishes with
// nothing but what it owns. Under AddressSanitizer a touch of the caller's freed state would fail.
TEST_F(BoundedParse, AbandonedWorkerOutlivesItsCaller) {
  std::atomic<bool> workerSawEnd{false};
  Result<ParsedNodes> answer = ErrorCode::INVALID_INPUT;
  std::thread caller([&] {
    auto input = std::make_shared<std::string>("owned by the worker");
    answer = detail::runParseWithin(
        Context::background(), clock_, workers_,
        [input, this, &workerSawEnd](const Context& ctx) -> Result<ParsedNodes> {
          started_.fire();
          release_.wait(Context::background());
          workerSawEnd = ctx.done();
          return oneNode(*input);  // reads its own input long after the caller returned
        },
        kSubscriptionParseBound);
  });
  ASSERT_TRUE(started_.wait(Context::background()));
  clock_.advance(kSubscriptionParseBound);
  caller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().firstCode(), ErrorCode::CANCELLED);

  release_.fire();
  workers_.stop();
  EXPECT_TRUE(workerSawEnd);  // the bound also ended the worker's own context
}

TEST_F(BoundedParse, CallerCancellationEndsTheWait) {
  CancelSource outer;
  Result<ParsedNodes> answer = ErrorCode::INVALID_INPUT;
  std::thread caller([&] {
    answer = detail::runParseWithin(
        outer.context(), clock_, workers_,
        [this](const Context& ctx) -> Result<ParsedNodes> {
          started_.fire();
          ctx.wait();
          return ErrorCode::CANCELLED;
        },
        kSubscriptionParseBound);
  });
  ASSERT_TRUE(started_.wait(Context::background()));
  outer.cancel();
  caller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().firstCode(), ErrorCode::CANCELLED);
}

TEST_F(BoundedParse, StoppingTheGroupEndsTheWork) {
  Result<ParsedNodes> answer = ErrorCode::INVALID_INPUT;
  std::thread caller([&] {
    answer = detail::runParseWithin(
        Context::background(), clock_, workers_,
        [this](const Context& ctx) -> Result<ParsedNodes> {
          started_.fire();
          ctx.wait();
          return ErrorCode::CANCELLED;
        },
        kSubscriptionParseBound);
  });
  ASSERT_TRUE(started_.wait(Context::background()));
  workers_.stop();  // joins the worker, which ends because its context ended
  caller.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().firstCode(), ErrorCode::CANCELLED);

  // A stopped group starts nothing more.
  auto later = detail::runParseWithin(
      Context::background(), clock_, workers_,
      [](const Context&) -> Result<ParsedNodes> { return oneNode("x"); }, kSubscriptionParseBound);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().firstCode(), ErrorCode::CANCELLED);
}

TEST_F(BoundedParse, AnAlreadyEndedContextStartsNothing) {
  CancelSource outer;
  outer.cancel();
  std::atomic<bool> ran{false};
  auto got = detail::runParseWithin(
      outer.context(), clock_, workers_,
      [&ran](const Context&) -> Result<ParsedNodes> {
        ran = true;
        return oneNode("x");
      },
      kSubscriptionParseBound);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().firstCode(), ErrorCode::CANCELLED);
  workers_.stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kestrove::desktop
