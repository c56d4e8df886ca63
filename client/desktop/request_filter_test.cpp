#include "client/desktop/request_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "client/desktop/testing/runtime_request.h"

namespace kestrove::desktop {
namespace {

// Wraps `args` unescaped in a call to object 0, method 0, so it must already be JSON text.
std::string callBody(std::string_view args) {
  return R"({"object":0,"method":0,"args":)" + std::string(args) + "}";
}

// A bridge call with one command argument, padded with white space to exactly `size` bytes.
std::string bodyOfSize(std::size_t size) {
  // This call is 102 bytes long, so a size of 32768 adds 32666 spaces. `size` must not be smaller
  // than the call, because the unsigned subtraction would wrap around.
  std::string body = callBody(R"({"call-id":"call-1","methodName":"kestrove.Bridge.Command","args":[{}]})");
  body.append(size - body.size(), ' ');
  return body;
}


// `passed` tells whether the inner handler ran, which the response alone cannot show.
struct Answer {
  bool passed = false;
  ShellResponse response;
};

// Runs `request` through the filter in front of a handler that answers 200 "next".
Answer filter(ShellRequest request) {
  // The lambdas below hold references to these locals, which works because the inner handler
  // answers before `runtimeSecurity`'s handler returns.
  Answer answer;
  bool answered = false;
  runtimeSecurity([&](ShellRequest, Respond respond) {
    answer.passed = true;
    ShellResponse ok;
    ok.body = "next";
    respond(ok);
  })(std::move(request), [&](ShellResponse response) {
    EXPECT_FALSE(answered) << "answered twice";
    answered = true;
    answer.response = std::move(response);
  });
  // Together with the check in the callback this asserts exactly one answer, neither none nor two.
  EXPECT_TRUE(answered);
  return answer;
}

// Spells the values out instead of sharing the filter's constants, so a change to the policy there
// has to be repeated here on purpose.
void expectSecurityHeaders(const ShellResponse& response) {
  EXPECT_EQ(response.header("Permissions-Policy"),
            "camera=(), microphone=(), geolocation=(), clipboard-read=(), payment=(), usb=(), "
            "serial=(), bluetooth=(), accelerometer=(), gyroscope=(), magnetometer=()");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.header("Referrer-Policy"), "no-referrer");
}

// A fragment of an object, without braces, to be placed between other members.
constexpr char kBridge[] = R"("methodName":"kestrove.Bridge.Command")";

// `name` labels the case in failure output; `body` is a `std::string` because some cases are built
// at run time.
struct BodyCase {
  const char* name;
  std::string body;
  int status;  // 200: passed on
};

// The cases pair up around each limit. Object 100 is still a readable number and gets 403 as an
// unknown call, while 101 is out of range and gets 400. A call-id of 256 bytes passes and one of
// 257 does not. The case without a call-id keeps three members, so it is the missing name that
// refuses it and not the member count. White space counts towards the body size, hence 32768 bytes
// pass and one more is refused.
TEST(RequestFilter, RuntimeCallBodies) {
  const std::string bridge = kBridge;
  const BodyCase cases[] = {
      {"bridge call", callBody(R"({"call-id":"c1",)" + bridge + R"(,"args":[{"type":"state"}]})"), 200},
      {"bridge call, two arguments", callBody(R"({"call-id":"c1",)" + bridge + R"(,"args":[1,2]})"), 403},
      {"bridge call, no argument", callBody(R"({"call-id":"c1",)" + bridge + R"(,"args":[]})"), 403},
      {"bridge call, no call-id", callBody(R"({"x":"c1",)" + bridge + R"(,"args":[{}]})"), 403},
      {"bridge call, call-id of 256 bytes",
       callBody(R"({"call-id":")" + std::string(256, 'a') + R"(",)" + bridge + R"(,"args":[{}]})"), 200},
      {"bridge call, call-id of 257 bytes",
       callBody(R"({"call-id":")" + std::string(257, 'a') + R"(",)" + bridge + R"(,"args":[{}]})"), 403},
      {"bridge call, empty call-id", callBody(R"({"call-id":"",)" + bridge + R"(,"args":[{}]})"), 403},
      {"bridge call, numeric call-id", callBody(R"({"call-id":1,)" + bridge + R"(,"args":[{}]})"), 403},
      {"other method name",
       callBody(R"({"call-id":"c1","methodName":"kestrove.Bridge.Other","args":[{}]})"), 403},
      {"bridge call, extra member",
       callBody(R"({"call-id":"c1",)" + bridge + R"(,"args":[{}],"x":1})"), 403},
      {"bridge object, other method",
       R"({"object":0,"method":1,"args":{"call-id":"c1",)" + bridge + R"(,"args":[{}]}})", 403},
      {"system query without args", R"({"object":8,"method":0})", 200},
      {"system query, empty args", R"({"object":8,"method":3,"args":{}})", 200},
      {"system query, args with a member", R"({"object":8,"method":0,"args":{"x":1}})", 403},
      {"system query, args a list", R"({"object":8,"method":0,"args":[]})", 403},
      {"system query, method 4", R"({"object":8,"method":4,"args":{"call-id":"c"}})", 403},
      {"cancel", R"({"object":10,"method":0,"args":{"call-id":"c1"}})", 200},
      {"cancel, extra member", R"({"object":10,"method":0,"args":{"call-id":"c1","x":1}})", 403},
      {"cancel without args", R"({"object":10,"method":0})", 403},
      {"another object", R"({"object":3,"method":0,"args":{"call-id":"c1"}})", 403},
      {"object 100", R"({"object":100,"method":0,"args":{"call-id":"c1"}})", 403},
      {"object 101", R"({"object":101,"method":0})", 400},
      {"object 8.0", R"({"object":8.0,"method":0})", 400},
      {"object as text", R"({"object":"8","method":0})", 400},
      {"object with exponent", R"({"object":8e0,"method":0})", 400},
      {"negative method", R"({"object":8,"method":-1})", 400},
      {"capital member name", R"({"Object":8,"method":0})", 400},
      {"one member", R"({"object":8})", 400},
      {"four members", R"({"object":8,"method":0,"args":{},"x":1})", 400},
      {"method missing", R"({"object":8,"args":{}})", 400},
      {"not an object", R"([8,0])", 400},
      {"not JSON", R"({"object":8,"method":0)", 400},
      {"repeated member", R"({"object":8,"object":8,"method":0})", 400},
      {"exactly 32768 bytes", bodyOfSize(32768), 200},
      {"32769 bytes", bodyOfSize(32769), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = filter(runtimeCallRequest(c.body));
    EXPECT_EQ(answer.passed, c.status == 200);
    // A passed request is recognised by the handler's "next" body; a refusal must match in status,
    // text and content type.
    if (c.status == 200) {
      EXPECT_EQ(answer.response.body, "next");
    } else {
      EXPECT_EQ(answer.response.status, c.status);
      EXPECT_EQ(answer.response.body, c.status == 403 ? "Forbidden\n" : "Invalid request\n");
      EXPECT_EQ(answer.response.header("Content-Type"), "text/plain; charset=utf-8");
    }
    // Checked for passed and refused requests alike, since both go out through the same wrapper.
    expectSecurityHeaders(answer.response);
  }
}

struct QueryCase {
  const char* query;
  int status;
};

// Covers the second spelling of a call. The escaped args decode to {}, {"x":1} and
// {"call-id":"c"}, and are then judged by the same rules as in a body. Negative numbers parse
// here, so object=-8 is an unknown call with 403, while text, fractions and overflow give 400.
TEST(RequestFilter, RuntimeCallQueries) {
  constexpr QueryCase cases[] = {
      {"object=8&method=1", 200},
      {"object=8&method=1&args=", 200},
      {"object=8&method=1&args=%7B%7D", 200},
      {"object=8&method=1&args=%7B%22x%22%3A1%7D", 403},
      {"object=10&method=0&args=%7B%22call-id%22%3A%22c%22%7D", 200},
      {"object=101&method=0", 403},  // no range in this form: refused as an unknown call
      {"object=-8&method=0", 403},
      {"object=8", 400},
      {"method=0", 400},
      {"", 400},
      {"object=8&method=0&object=8", 400},
      {"object=8&method=0&extra=1", 400},
      {"object=8.0&method=0", 400},
      {"object=x&method=0", 400},
      {"object=8&method=0&args=%7B", 400},
      {"object=99999999999999999999&method=0", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The empty body is what sends the judge to `rawQuery`.
    ShellRequest request = runtimeCallRequest("");
    request.rawQuery = c.query;
    Answer answer = filter(request);
    EXPECT_EQ(answer.passed, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(answer.response.status, c.status);
    }
  }
}

// `host` is what the request was sent to, the value the origin has to match.
struct OriginCase {
  const char* origin;  // nullptr: no header
  const char* host;
  bool allowed;
};

// Each origin is checked twice, directly and through the whole filter, with a call that would pass
// by itself, so a refusal can only come from the origin. A missing header is allowed but an empty
// one is not, and an otherwise good origin fails against an empty host.
TEST(RequestFilter, Origins) {
  constexpr OriginCase cases[] = {
      {nullptr, "app", true},
      {"kestrove://app", "app", true},
      {"kestrove://APP", "app", true},
      {"http://app", "app", true},
      {"https://app:8443", "app:8443", true},
      {"kestrove://other", "app", false},
      {"null", "app", false},
      {"kestrove://app/", "app", false},
      {"kestrove://app/index.html", "app", false},
      {"kestrove://app?x", "app", false},
      {"kestrove://app#x", "app", false},
      {"kestrove://user@app", "app", false},
      {"file://app", "app", false},
      {"ftp://app", "app", false},
      {"", "app", false},
      {"kestrove://app", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin ? c.origin : "(none)");
    ShellRequest request = runtimeCallRequest(R"({"object":8,"method":0})");
    request.host = c.host;
    if (c.origin) request.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(allowedRuntimeOrigin(request), c.allowed);
    Answer answer = filter(request);
    EXPECT_EQ(answer.passed, c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(answer.response.status, 403);
    }
  }
}

// The body is a permitted call, so the header alone causes the 403. The names show that case is
// ignored and that anything beginning with the prefix counts, such as "X-KESTROVE-CHUNKS".
TEST(RequestFilter, ChunkedCallsAreRefused) {
  for (const char* name : {"X-Kestrove-Chunk", "x-kestrove-chunk-index", "X-KESTROVE-CHUNKS"}) {
    SCOPED_TRACE(name);
    ShellRequest request = runtimeCallRequest(R"({"object":8,"method":0})");
    request.headers.emplace_back(name, "1");
    Answer answer = filter(request);
    EXPECT_FALSE(answer.passed);
    EXPECT_EQ(answer.response.status, 403);
  }
}

TEST(RequestFilter, UnreadableBodyIsInvalid) {
  ShellRequest request = runtimeCallRequest("");
  request.bodyFailed = true;
  Answer answer = filter(request);
  EXPECT_FALSE(answer.passed);
  EXPECT_EQ(answer.response.status, 400);
}

struct PathCase {
  const char* path;
  bool passed;
};

// The foreign Origin header on each request shows that origins are judged on the runtime-call path
// only: assets still pass. The refused paths show that the streaming prefix needs no slash after
// it.
TEST(RequestFilter, StreamingIsRefusedAndAssetsPassWithHeaders) {
  constexpr PathCase cases[] = {
      {"/kestrove/stream", false},
      {"/kestrove/stream/ipc", false},
      {"/kestrove/streamX", false},
      {"/", true},
      {"/index.html", true},
      {"/assets/index.js", true},
      {"/kestrove/runtime/x", true},  // not the call path: the asset handler answers it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ShellRequest request;
    request.host = kShellHost;
    request.path = c.path;
    request.headers.emplace_back("Origin", "http://elsewhere.example");
    Answer answer = filter(request);
    EXPECT_EQ(answer.passed, c.passed);
    if (!c.passed) {
      EXPECT_EQ(answer.response.status, 403);
    }
    expectSecurityHeaders(answer.response);
  }
}

// Keeps the callback and uses it after the filter's handler, a temporary, is gone. This works
// because the wrapped callback owns the original one and does not refer back to the handler.
TEST(RequestFilter, LateAnswerOfTheNextHandlerCarriesTheHeaders) {
  Respond kept;
  ShellResponse seen;
  runtimeSecurity([&](ShellRequest, Respond respond) { kept = std::move(respond); })(
      runtimeCallRequest(R"({"object":8,"method":0})"),
      [&](ShellResponse response) { seen = std::move(response); });
  // Calling an empty `std::function` would throw, so the test stops here if the handler was never
  // reached.
  ASSERT_TRUE(kept);
  kept(ShellResponse{});
  expectSecurityHeaders(seen);
}

// The rule is about how the number is written, not its value: 1.0 and 1e1 are whole numbers but
// contain more than digits, and "-0" fails on its sign. "101" has an allowed length and fails on
// range, while "1000" already fails on length.
TEST(RuntimeNumber, OnlySmallIntegerLiterals) {
  EXPECT_EQ(runtimeNumber(JSONValue::number("0")), 0);
  EXPECT_EQ(runtimeNumber(JSONValue::number("100")), 100);
  EXPECT_EQ(runtimeNumber(JSONValue::number("101")), std::nullopt);
  EXPECT_EQ(runtimeNumber(JSONValue::number("1000")), std::nullopt);
  EXPECT_EQ(runtimeNumber(JSONValue::number("-0")), std::nullopt);
  EXPECT_EQ(runtimeNumber(JSONValue::number("1.0")), std::nullopt);
  EXPECT_EQ(runtimeNumber(JSONValue::number("1e1")), std::nullopt);
  EXPECT_EQ(runtimeNumber(JSONValue::string("8")), std::nullopt);
}

}  // namespace
}  // namespace kestrove::desktop
