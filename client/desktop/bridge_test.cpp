/*
 * Exercises the bridge, the runtime calls and the page events without a web view: requests are
 * built by hand and answers are caught by small collectors. A fake target stands in for the
 * controller and echoes the command, so a test can tell a command that ran from one that was
 * cancelled. Bridge calls answer from their own tasks, so those tests poll a locked collector,
 * while page events answer on the calling thread and can be checked at once.
 */
#include "client/desktop/bridge.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/base/mutex.h"
#include "client/desktop/testing/runtime_request.h"

namespace kestrove::desktop {
namespace {

// Counts the commands that reach it and wraps each one's text in the answer. With `block` set, a
// command stays inside until its context ends and then still answers as a success, which sets it
// apart from a call answered by `cancelled`.
class FakeTarget final : public BridgeTarget {
 public:
  std::string command(const Context& ctx, std::string_view command) override {
    calls.fetch_add(1);
    if (block) ctx.wait();
    return R"({"ok":true,"echo":)" + std::string(command) + "}";
  }
  std::string cancelled() override { return R"({"ok":false,"state":{},"error":"CANCELLED"})"; }

  // Atomic, because commands run on task threads while the test reads the count.
  std::atomic<int> calls{0};
  bool block = false;
};

constexpr char kCancelled[] = R"({"ok":false,"state":{},"error":"CANCELLED"})";

TEST(Bridge, CommandWaitsForTheOpening) {
  Bridge bridge;
  auto target = std::make_shared<FakeTarget>();
  bridge.setTarget(target);
  auto answer = std::async(std::launch::async, [&] {
    return bridge.Command(Context::background(), R"({"type":"state"})");
  });
  // The timeout is the expected outcome: a command that did not wait for the opening would have
  // answered within the 50 ms.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(target->calls.load(), 0);
  bridge.open();
  EXPECT_EQ(answer.get(), R"({"ok":true,"echo":{"type":"state"}})");
  // Once open, calls run at once.
  EXPECT_EQ(bridge.Command(Context::background(), "1"), R"({"ok":true,"echo":1})");
}

TEST(Bridge, CancelledWhileWaitingOrBeforeIsTheCancelledResult) {
  Bridge bridge;
  auto target = std::make_shared<FakeTarget>();
  bridge.setTarget(target);
  CancelSource page;
  auto answer = std::async(std::launch::async, [&] { return bridge.Command(page.context(), "{}"); });
  // The cancel may come before the other thread enters `Command` or while it waits there. Both
  // orders must give the same answer, so the test needs no synchronisation.
  page.cancel();
  EXPECT_EQ(answer.get(), kCancelled);

  bridge.open();
  CancelSource ended;
  ended.cancel();
  EXPECT_EQ(bridge.Command(ended.context(), "{}"), kCancelled);
  EXPECT_EQ(target->calls.load(), 0);
}

// Gathers answers from several task threads. The functions it hands out point back to it, so it
// must outlive the calls that answer into it.
struct Collected {
  Mutex mu;
  std::vector<ShellResponse> answers KN_GUARDED_BY(mu);
  Respond respond() {
    return [this](ShellResponse response) {
      MutexLock lock(mu);
      answers.push_back(std::move(response));
    };
  }
  // Polls for up to about five seconds (500 times 10 ms) and then returns whatever has come, so
  // callers must check the size before they index.
  std::vector<ShellResponse> waitFor(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        MutexLock lock(mu);
        if (answers.size() >= n) return answers;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MutexLock lock(mu);
    return answers;
  }
};


TEST(RuntimeCalls, BridgeCallRoundTripAndCancel) {
  Bridge bridge;
  auto target = std::make_shared<FakeTarget>();
  target->block = true;
  bridge.setTarget(target);
  bridge.open();
  RuntimeCalls calls(bridge, ShellQueries{[] { return true; }});
  ShellHandler handler = runtimeSecurity(calls.handler());
  Collected collected;
  handler(runtimeCallRequest(R"({"object":0,"method":0,"args":{"call-id":"call-7","methodName":"kestrove.Bridge.Command","args":[{"type":"state","x":[1]}]}})"),
          collected.respond());
  // Waits until the command is inside the target. An earlier cancel could end the call before it
  // ran, and the answer would then be the cancelled result instead of the echo.
  for (int i = 0; i < 500 && target->calls.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(target->calls.load(), 1);
  // The running call ends when the page cancels it by its id; the command saw its context end.
  handler(runtimeCallRequest(R"({"object":10,"method":0,"args":{"call-id":"call-7"}})"), collected.respond());
  auto answers = collected.waitFor(2);
  ASSERT_EQ(answers.size(), 2u);
  // The order is fixed: the cancel call answers "true" while it holds the lock that the ended call
  // needs to take its entry out before answering.
  EXPECT_EQ(answers[0].body, "true");
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_EQ(answers[1].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(answers[1].body, R"({"ok":true,"echo":{"type":"state","x":[1]}})");
  // `jsonAnswer` sets only the content type, so this header comes from the `runtimeSecurity`
  // wrapper around the handler.
  EXPECT_EQ(answers[1].header("X-Content-Type-Options"), "nosniff");
}

TEST(RuntimeCalls, SystemQueries) {
  Bridge bridge;
  RuntimeCalls calls(bridge, ShellQueries{[] { return true; }});
  Collected collected;
  // Queries are answered on the calling thread, so the three answers arrive in the order of the
  // calls. The last one is refused because this query is sent with an argument.
  calls.handler()(runtimeCallRequest(R"({"object":8,"method":0})"), collected.respond());
  calls.handler()(runtimeCallRequest(R"({"object":8,"method":1,"args":{}})"), collected.respond());
  calls.handler()(runtimeCallRequest(R"({"object":8,"method":0,"args":{"a":1}})"), collected.respond());
  auto answers = collected.waitFor(3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "true");
  EXPECT_EQ(answers[1].body, R"({"arch":"x64","buildType":"production","platform":"linux"})");
  EXPECT_EQ(answers[2].status, 403);
}

TEST(RuntimeCalls, StopEndsWaitingCallsWithTheCancelledResult) {
  Bridge bridge;  // never opened: the call waits
  bridge.setTarget(std::make_shared<FakeTarget>());
  Collected collected;
  {
    // Declared after the bridge and the collector, and ended inside the inner scope, so that its
    // task can still reach both of them.
    RuntimeCalls calls(bridge, ShellQueries{});
    calls.handler()(runtimeCallRequest(R"({"object":0,"method":0,"args":{"call-id":"c","methodName":"kestrove.Bridge.Command","args":[1]}})"),
                    collected.respond());
    calls.stop();
  }
  auto answers = collected.waitFor(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, kCancelled);
}

// The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
ShellRequest bridgeCall(const std::string& callId) {
  return runtimeCallRequest(R"({"object":0,"method":0,"args":{"call-id":")" + callId +
                            R"(","methodName":"kestrove.Bridge.Command","args":[{"type":"state"}]}})");
}

TEST(RuntimeCalls, CallsBeyondTheBoundAreAnswered503AtOnce) {
  Bridge bridge;  // not open yet: every call waits, holding its thread
  auto target = std::make_shared<FakeTarget>();
  bridge.setTarget(target);
  RuntimeCalls calls(bridge, ShellQueries{});
  Collected collected;
  constexpr std::size_t kBeyond = 3;
  // Makes 35 calls: the first 32 take the places and wait, the last 3 are refused.
  for (std::size_t i = 0; i < kCallsInFlight + kBeyond; ++i) {
    calls.handler()(bridgeCall("c" + std::to_string(i)), collected.respond());
  }
  {
    MutexLock lock(collected.mu);
    // No polling is needed, since a refusal is answered on the calling thread before the handler
    // returns, and no other call can finish while the bridge is closed.
    ASSERT_EQ(collected.answers.size(), kBeyond);
    for (const ShellResponse& answer : collected.answers) {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, "Service Unavailable\n");
    }
  }
  // Queries are no bridge calls and are answered as ever.
  calls.handler()(runtimeCallRequest(R"({"object":8,"method":1})"), collected.respond());
  bridge.open();
  auto answers = collected.waitFor(kCallsInFlight + kBeyond + 1);
  ASSERT_EQ(answers.size(), kCallsInFlight + kBeyond + 1);
  // Answers 0 to 2 are the refusals and answer 3 is the query made before the opening; 4 to 35 are
  // the 32 bridge calls, in whatever order they finish.
  EXPECT_EQ(answers[kBeyond].status, 200);
  for (std::size_t i = kBeyond + 1; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].body, R"({"ok":true,"echo":{"type":"state"}})");
  }
  EXPECT_EQ(target->calls.load(), static_cast<int>(kCallsInFlight));
  // The bound counts the calls in flight, not those ever made.
  calls.handler()(bridgeCall("later"), collected.respond());
  // All 36 earlier answers are in, and each call gives up its place before it answers, so this one
  // finds room and its answer comes last, as the 37th.
  answers = collected.waitFor(kCallsInFlight + kBeyond + 2);
  ASSERT_EQ(answers.size(), kCallsInFlight + kBeyond + 2);
  EXPECT_EQ(answers.back().status, 200);
}

// Under a process limit the system gives no thread: the call is refused, the program lives on.
TEST(RuntimeCalls, ACallTheSystemHasNoThreadForIsAnswered503) {
  // The limit cannot be tried in the test process itself, so a child takes it on and reports by
  // exit code: 0 for a 503, 10 for another result, 20 for an exception, 77 when the limit cannot
  // be set up here.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root is not held to the limit: the child becomes a user that runs nothing else.
    if (geteuid() == 0 && (setgid(54321) != 0 || setuid(54321) != 0)) _exit(77);
    // Linux counts threads against this limit, and the child itself already uses up the one
    // allowed.
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(77);
    int status = 0;
    try {
      Bridge bridge;
      bridge.setTarget(std::make_shared<FakeTarget>());
      bridge.open();
      RuntimeCalls calls(bridge, ShellQueries{});
      // The refusal is given on this thread, so the status is set by the time the handler returns;
      // with no answer it stays 0 and the child exits with 10.
      calls.handler()(bridgeCall("c"), [&status](ShellResponse answer) { status = answer.status; });
      // No destructors, no leak check: both would want threads too.
      _exit(status == 503 ? 0 : 10);
    } catch (...) {
      _exit(20);  // in the web view's callback, the end of the program
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the call ended the process with signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no unprivileged user or process limit here";
  EXPECT_NE(WEXITSTATUS(status), 20) << "the call threw";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the call was not answered 503";
}


// The answers one listener has had so far, as their bodies.
struct Answers {
  // No lock is needed: answers come on the thread that listens, posts or stops, which here is the
  // test's own. An answer other than 200 is kept as its status number, which is how "503" gets
  // into the expected lists.
  std::vector<std::string> bodies;
  std::vector<ShellResponse> responses;
  Respond respond() {
    return [this](ShellResponse response) {
      bodies.push_back(response.status == 200 ? response.body : std::to_string(response.status));
      responses.push_back(std::move(response));
    };
  }
};

TEST(PageEvents, AWaitingRequestGetsWhatWasPostedSinceTheLastAnswer) {
  const std::string a = R"({"name":"a","datum":1})";
  const std::string b = R"({"name":"b","datum":{"x":[2]}})";
  const std::string a3 = R"({"name":"a","datum":3})";
  struct Step {
    char kind;  // 'l' a new request, 'p' a post, 's' stop
    std::string name;
    std::string datum;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> answers;  // per request, in the order they were made
  };
  // Expected answers are grouped by request, so an empty inner list means the request is still
  // waiting. In the case of the name posted twice, a=1, b and a=3 are posted in turn; the second a
  // replaces the first and goes behind b.
  const Case cases[] = {
      {"posted before the request: answered at once", {{'p', "a", "1"}, {'l', "", ""}}, {{"[" + a + "]"}}},
      {"posted while it waits: answered then", {{'l', "", ""}, {'p', "a", "1"}}, {{"[" + a + "]"}}},
      {"nothing posted: it waits", {{'l', "", ""}}, {{}}},
      {"a name posted twice keeps its newest datum",
       {{'p', "a", "1"}, {'p', "b", R"({"x":[2]})"}, {'p', "a", "3"}, {'l', "", ""}},
       {{"[" + b + "," + a3 + "]"}}},
      {"each answer holds only what came after the last",
       {{'l', "", ""}, {'p', "a", "1"}, {'l', "", ""}, {'p', "b", R"({"x":[2]})"}},
       {{"[" + a + "]"}, {"[" + b + "]"}}},
      {"a new request takes the place of a waiting one",
       {{'l', "", ""}, {'l', "", ""}, {'p', "a", "1"}},
       {{"[]"}, {"[" + a + "]"}}},
      {"stop tells the waiting request and every later one to wait",
       {{'l', "", ""}, {'s', "", ""}, {'p', "a", "1"}, {'l', "", ""}},
       {{"503"}, {"503"}}},
      {"stop drops what was waiting to be taken", {{'p', "a", "1"}, {'s', "", ""}, {'l', "", ""}}, {{"503"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Outlives `events`, whose destructor still answers a waiting request into one of these
    // objects.
    std::vector<std::unique_ptr<Answers>> requests;
    {
      PageEvents events;
      ShellHandler handler = events.handler();
      for (const Step& step : c.steps) {
        if (step.kind == 'l') {
          // Held by pointer because each answer function keeps the address of its `Answers`, which
          // must not move when the vector grows.
          requests.push_back(std::make_unique<Answers>());
          handler(ShellRequest{}, requests.back()->respond());
        } else if (step.kind == 'p') {
          events.post(step.name, step.datum);
        } else {
          events.stop();
        }
      }
      ASSERT_EQ(requests.size(), c.answers.size());
      // Compared while `events` still lives; its destructor would add a 503 to each request that
      // is meant to be waiting.
      for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i]->bodies, c.answers[i]) << "request " << i;
        for (const ShellResponse& r : requests[i]->responses) {
          if (r.status != 200) continue;
          EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
          EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
      }
    }
  }
}

TEST(PageEvents, AnEndedListIsNeverLeftWaiting) {
  Answers answers;
  {
    PageEvents events;
    events.handler()(ShellRequest{}, answers.respond());
    EXPECT_TRUE(answers.bodies.empty());
  }
  // Going away answers the request that still waited.
  EXPECT_EQ(answers.bodies, std::vector<std::string>{"503"});
}

TEST(PageEvents, TheEventPathIsServedBehindTheFilter) {
  Bridge bridge;
  RuntimeCalls calls(bridge, ShellQueries{});
  PageEvents events;
  int assetRequests = 0;
  ShellHandler page = pageHandler(
      [&](ShellRequest, Respond respond) {
        // Counts the requests that fall through to the assets; one for the event path must not.
        ++assetRequests;
        respond(plainError(404, "Not Found"));
      },
      calls, events);
  Answers answers;
  ShellRequest request;
  request.path = kEventPath;
  request.host = kShellHost;
  page(request, answers.respond());
  events.post(kStateEvent, R"({"brand":"K"})");
  // The post itself answers the parked request, so the answer is there as soon as `post` returns.
  ASSERT_EQ(answers.responses.size(), 1u);
  EXPECT_EQ(answers.bodies[0], R"([{"name":"kestrove:state","datum":{"brand":"K"}}])");
  // The event list sets neither this header nor the next one, so finding them shows that the
  // answer passed through the filter's wrapper.
  EXPECT_EQ(answers.responses[0].header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(answers.responses[0].header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(assetRequests, 0);
  calls.stop();
}

}  // namespace
}  // namespace kestrove::desktop
