/*
 * Drives the transport over real TLS against loopback servers and checks what goes on the wire,
 * what comes back and which error code a failure gives. Time runs on two clocks: the transport's
 * limits follow a fake clock, which tests advance from the phase callback to make a limit expire
 * at a chosen point, while a real clock ends a test that hangs. A typical test gives its server a
 * handler, builds a transport through the fixture and sends requests under the guarded context.
 * One further test looks at the CA bundle's index directly, without a server.
 */
#include "client/desktop/core/http/direct_transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "client/base/mutex.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/ca_bundle.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"

namespace kestrove::desktop {
namespace {

using testing::LoopbackTLSServer;
using testing::ReceivedRequest;
using testing::TestPKI;
using testing::TLSConnection;
using testing::UnansweredListener;

// `headers` is pasted straight before Content-Length, so it must be empty or end each of its lines
// with CRLF. The length is taken from `body`: answer(200, "", "direct") announces 6. A test that
// needs a wrong or absent length has to write its response by hand.
std::string answer(int status, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// Holds the test authority shared by the suite, and for each test its own pair of clocks and a
// guard that cancels requests still running after 20 s.
class DirectTransportTest : public ::testing::Test {
 protected:
  // Servers take this object by reference and transports take its PEM text, so both sides have to
  // use the same authority for a handshake to succeed.
  static void SetUpTestSuite() { pki_ = new TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A transport on the fake clock that trusts the test authority.
  DirectHTTPSTransport transport(std::function<void(TransferPhase)> onPhase = {}) {
    DirectHTTPSTestOptions test;
    test.trustedCAPEM = pki_->caPEM();
    test.onPhase = std::move(onPhase);
    // The transport keeps a reference to `clock_`, so it must not outlive the fixture. The default
    // limits apply: 6 s for the whole exchange, 3 s to connect and 3 s for the handshake.
    return DirectHTTPSTransport(clock_, DirectHTTPSLimits{}, std::move(test));
  }

  // gtest builds a new fixture for each test, so the 20 s cover the whole test with all its
  // requests, not a single one.
  DirectTransportTest() { guardTimer_ = cancelAfter(guard_, seconds(20)); }
  // The timer's callback refers to `guard_`, so it is cancelled before the members go away.
  ~DirectTransportTest() override { guardTimer_.cancel(); }

  // Cancels `source` after `d` of real time. (A deadline would not do: the transport's limits
  // run on the fake clock, and deadlines of two clocks cannot be compared.)
  TimerHandle cancelAfter(CancelSource& source, Duration d) {
    // `source` is captured by reference: whoever calls this must keep it alive until the timer has
    // fired or been cancelled.
    return realClock_.schedule(realClock_.monotonicNow() + d, [&source] { source.cancel(); });
  }

  // The caller's context: also ends after 20 s of real time, so a transport that failed to stop
  // ends the test with "CANCELLED" instead of hanging it.
  Context caller() { return guard_.context(); }

  static TestPKI* pki_;
  FakeClock clock_;
  SystemClock realClock_;
  CancelSource guard_;
  TimerHandle guardTimer_;
};

TestPKI* DirectTransportTest::pki_ = nullptr;

TEST_F(DirectTransportTest, SendsTheRequestAndReturnsTheAnswer) {
  // Request blocks the test's thread, so the handler runs on another one and `seen` needs the
  // lock.
  Mutex mu;
  std::optional<ReceivedRequest> seen;
  LoopbackTLSServer server(*pki_, [&](TLSConnection& c) {
    auto request = c.readRequest();
    {
      MutexLock lock(mu);
      seen = request;
    }
    c.write(answer(201,
                   "X-Multi: a\r\nX-Multi:  b \r\nx-multi: c\r\nX-Empty:\r\n"
                   "Content-Type: text/plain\r\n",
                   "ok \xFF\xFE end \xED\xA0\x80 \xE4\xB8\xAD"));
  });
  HTTPRequest request;
  request.URL = server.url("/a/./b/../c?q=1");
  request.Method = "POST";
  request.Body = R"({"k":1})";
  request.Headers = {{"user-agent", "Caller/2"},
                     {"Authorization", "Bearer t"},
                     {"X-Blank", ""},
                     {"Host", "evil.example"}};
  auto response = transport().Request(caller(), request);
  ASSERT_TRUE(response.ok()) << response.error().describe();
  EXPECT_EQ(response->Status, 201);
  // Repeated headers are merged under the lower-case name in order of arrival, trimmed and joined
  // by a bare comma: "a", " b " and "c" become "a,b,c".
  EXPECT_EQ(response->Headers["x-multi"], "a,b,c");
  EXPECT_EQ(response->Headers["x-empty"], "");
  EXPECT_EQ(response->Headers["content-type"], "text/plain");
  // A run of invalid UTF-8 becomes a single U+FFFD (EF BF BD): the two bytes FF FE give one, and
  // so do the three bytes ED A0 80, an encoded surrogate. The valid sequence E4 B8 AD passes
  // unchanged.
  EXPECT_EQ(response->Body, "ok \xEF\xBF\xBD end \xEF\xBF\xBD \xE4\xB8\xAD");

  MutexLock lock(mu);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  // Dot segments are resolved before sending: /a/./b/../c first loses "." and then "b/..", which
  // leaves /a/c. The query is kept as it was.
  EXPECT_EQ(seen->target, "/a/c?q=1");
  EXPECT_EQ(seen->body, R"({"k":1})");
  EXPECT_EQ(seen->values("Cache-Control"), std::vector<std::string>{"no-store"});
  // The caller wrote "user-agent" in lower case and it still replaces the default, so one value
  // arrives and not two.
  EXPECT_EQ(seen->values("User-Agent"), std::vector<std::string>{"Caller/2"});
  EXPECT_EQ(seen->values("Authorization"), std::vector<std::string>{"Bearer t"});
  // libcurl drops a header given as a name and colon with nothing after it, so an empty value
  // reaches the server only if it is passed in libcurl's special form for that.
  EXPECT_EQ(seen->values("X-Blank"), std::vector<std::string>{""});
  // The caller's own Host entry does not get through; the value comes from the URL.
  EXPECT_EQ(seen->values("Host"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  // Nothing the caller did not ask for: no compression, no content type, no 100-continue.
  EXPECT_TRUE(seen->values("Accept-Encoding").empty());
  // libcurl adds an Accept header by itself, and a form content type to a POST with a body, unless
  // told not to.
  EXPECT_TRUE(seen->values("Accept").empty());
  EXPECT_TRUE(seen->values("Content-Type").empty());
  EXPECT_TRUE(seen->values("Expect").empty());
  EXPECT_EQ(seen->values("Connection"), std::vector<std::string>{"close"});
}

TEST_F(DirectTransportTest, DefaultHeadersPhasesAndAFreshConnectionEachTime) {
  Mutex mu;
  std::optional<ReceivedRequest> seen;
  LoopbackTLSServer server(*pki_, [&](TLSConnection& c) {
    auto request = c.readRequest();
    {
      MutexLock lock(mu);
      seen = request;
    }
    c.write(answer(200, "", ""));
  });
  HTTPRequest request;
  request.URL = server.url("");
  std::vector<TransferPhase> phases;
  // Kept in a variable so that both requests go through one transport; two transports would open
  // two connections in any case and prove nothing about reuse.
  auto sender = transport([&](TransferPhase phase) { phases.push_back(phase); });
  auto response = sender.Request(caller(), request);
  ASSERT_TRUE(response.ok()) << response.error().describe();
  EXPECT_EQ(response->Status, 200);
  EXPECT_EQ(response->Body, "");
  // The Body phase is announced even though the answer has a length of zero.
  EXPECT_EQ(phases,
            (std::vector<TransferPhase>{TransferPhase::Dial, TransferPhase::Handshake,
                                        TransferPhase::ResponseHeader, TransferPhase::Body}));
  // No connection is kept for the next request.
  ASSERT_TRUE(sender.Request(caller(), request).ok());
  EXPECT_EQ(server.connections(), 2);
  MutexLock lock(mu);
  ASSERT_TRUE(seen.has_value());
  // `seen` now holds the second request, since the handler overwrites it each time.
  EXPECT_EQ(seen->method, "GET");
  // The URL had no path, and the request line must carry at least "/".
  EXPECT_EQ(seen->target, "/");
  EXPECT_EQ(seen->values("User-Agent"), std::vector<std::string>{"Quillmere/0.1"});
  EXPECT_EQ(seen->values("Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_TRUE(seen->values("Content-Length").empty());
}

TEST_F(DirectTransportTest, StatusesAreReturnedExceptRedirects) {
  struct Case {
    int status;
    // Goes to RequireSuccess alone; the transport gets no such hint and returns a 404 in the same
    // way for a login as for a public request.
    std::string_view kind;
    std::optional<ErrorCode> transportError;  // the transport's own verdict
    std::optional<ErrorCode> judged;          // RequireSuccess on the answer
  };
  // One status can be judged differently by kind: 404 is LOGIN_FAILED for a login but
  // CONTROL_UNAVAILABLE for a public request. The 399 row shows that the refusal of 3xx answers is
  // not limited to the codes that name a redirect.
  static constexpr Case kCases[] = {
      {200, kRequestAccount, std::nullopt, std::nullopt},
      {404, kRequestLogin, std::nullopt, ErrorCode::LOGIN_FAILED},
      {404, kRequestPublic, std::nullopt, ErrorCode::CONTROL_UNAVAILABLE},
      {401, kRequestAccount, std::nullopt, ErrorCode::AUTH_INVALID},
      {403, kRequestSubscription, std::nullopt, ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID},
      {429, kRequestPublic, std::nullopt, ErrorCode::RATE_LIMITED},
      {500, kRequestAccount, std::nullopt, ErrorCode::CONTROL_UNAVAILABLE},
      {503, kRequestLogin, std::nullopt, ErrorCode::CONTROL_UNAVAILABLE},
      {301, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE, std::nullopt},
      {302, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE, std::nullopt},
      {307, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE, std::nullopt},
      {399, kRequestPublic, ErrorCode::CONTROL_UNAVAILABLE, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> requests{0};
    std::string location;
    LoopbackTLSServer server(*pki_, [&](TLSConnection& conn) {
      if (!conn.readRequest()) return;
      const int n = requests.fetch_add(1);
      // Only the first request gets the status under test. A client that followed Location would
      // come back, receive 200 "followed" and raise the count to 2.
      conn.write(n == 0 ? answer(c.status, "Location: " + location + "\r\nRetry-After: 5\r\n", "x")
                        : answer(200, "", "followed"));
    });
    // Filled in late because the URL needs the running server. The handler reads it only after a
    // request has arrived, which cannot happen before the call below.
    location = server.url("/elsewhere");
    HTTPRequest request;
    request.URL = server.url("/start");
    auto response = transport().Request(caller(), request);
    if (c.transportError) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(CodeOf(response.error()), *c.transportError);
      EXPECT_EQ(requests.load(), 1) << "the redirect must not be followed";
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Body, "x");
    Status judged = RequireSuccess(response->Status, response->Headers, response->Body, c.kind, 0);
    if (!c.judged) {
      EXPECT_TRUE(judged.ok());
    } else {
      ASSERT_FALSE(judged.ok());
      EXPECT_EQ(CodeOf(judged.error()), *c.judged);
    }
  }
}

TEST_F(DirectTransportTest, BodyLimitIsExactlyMaxBytes) {
  struct Case {
    std::int64_t maxBytes;
    std::size_t bodySize;
    bool lengthKnown;  // Content-Length sent, or the body ends when the connection closes
    bool ok;
  };
  // The limit is inclusive: with 10 allowed, 10 bytes pass and 11 fail. A limit of 0 selects the
  // default of 512 KiB, so 524288 bytes pass and 524289 fail. When no length is sent, the excess
  // can show only while the body is being read, so both ways of ending a body are tried.
  static constexpr Case kCases[] = {
      {10, 10, true, true},      {10, 11, true, false},   {10, 10, false, true},
      {10, 11, false, false},    {0, 524288, true, true}, {0, 524289, true, false},
      {0, 524289, false, false}, {1, 0, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.maxBytes) + " " + std::to_string(c.bodySize) +
                 (c.lengthKnown ? " length" : " close"));
    const std::string body(c.bodySize, 'b');
    LoopbackTLSServer server(*pki_, [&](TLSConnection& conn) {
      if (!conn.readRequest()) return;
      if (c.lengthKnown) {
        conn.write(answer(200, "", body));
      } else {
        conn.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
      }
    });
    HTTPRequest request;
    request.URL = server.url("/body");
    request.MaxBytes = c.maxBytes;
    auto response = transport().Request(caller(), request);
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << response.error().describe();
      EXPECT_EQ(response->Body.size(), c.bodySize);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(CodeOf(response.error()), ErrorCode::CONTROL_UNAVAILABLE);
      // Told apart from a failed exchange.
      EXPECT_TRUE(isBodyOverLimit(response.error())) << response.error().describe();
    }
  }
}

TEST_F(DirectTransportTest, BrokenAnswersAreUnavailable) {
  // The second answer promises 10 bytes and delivers 5, and must be refused, not returned as a
  // short body. The third has a good status line and length, so the line without a colon is what
  // makes it fail.
  static constexpr std::string_view kAnswers[] = {
      "",                                                               // closed without a word
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",             // body cut short
      "HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n",  // malformed header
      "garbage\r\n\r\n",
  };
  for (std::string_view text : kAnswers) {
    SCOPED_TRACE(std::string(text));
    LoopbackTLSServer server(*pki_, [&](TLSConnection& conn) {
      if (!conn.readRequest()) return;
      conn.write(text);
    });
    HTTPRequest request;
    request.URL = server.url("/");
    auto response = transport().Request(caller(), request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(CodeOf(response.error()), ErrorCode::CONTROL_UNAVAILABLE);
  }
}

TEST_F(DirectTransportTest, RefusesBadRequestsBeforeSending) {
  // Would answer any request with 200, so a refusal below has to come from the client's side.
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (conn.readRequest()) conn.write(answer(200, "", ""));
  });
  struct Case {
    std::string_view what;
    HTTPRequest request;
  };
  auto base = [&] {
    HTTPRequest r;
    r.URL = server.url("/");
    return r;
  };
  std::vector<Case> cases;
  // Each case starts from a request that would be accepted, so its one change is what gets it
  // refused.
  auto add = [&](std::string_view what, auto change) {
    HTTPRequest r = base();
    change(r);
    cases.push_back({what, std::move(r)});
  };
  // Methods are compared by exact case: "get" is refused, not turned into "GET".
  add("lower-case method", [](HTTPRequest& r) { r.Method = "get"; });
  add("PUT", [](HTTPRequest& r) { r.Method = "PUT"; });
  add("put", [](HTTPRequest& r) { r.Method = "put"; });
  add("plain http",
      [&](HTTPRequest& r) { r.URL = "http://127.0.0.1:" + std::to_string(server.port()) + "/"; });
  add("user in URL", [&](HTTPRequest& r) {
    r.URL = "https://u@127.0.0.1:" + std::to_string(server.port()) + "/";
  });
  add("negative limit", [](HTTPRequest& r) { r.MaxBytes = -1; });
  // Sent as it is, a line break in the value would end the header early, and the rest, "X-Evil:
  // 1", would go out as a header of its own.
  add("CR in value", [](HTTPRequest& r) { r.Headers["Authorization"] = "Bearer a\rX-Evil: 1"; });
  add("LF in value", [](HTTPRequest& r) { r.Headers["Authorization"] = "Bearer a\nX-Evil: 1"; });
  // The explicit length of 3 keeps the NUL and the "b"; without it the string would stop after
  // "a".
  add("NUL in value", [](HTTPRequest& r) { r.Headers["Authorization"] = std::string("a\0b", 3); });
  add("control in value", [](HTTPRequest& r) { r.Headers["X-A"] = "a\x01"; });
  add("DEL in value", [](HTTPRequest& r) { r.Headers["X-A"] = "a\x7F"; });
  add("space in name", [](HTTPRequest& r) { r.Headers["X A"] = "1"; });
  add("colon in name", [](HTTPRequest& r) { r.Headers["X:A"] = "1"; });
  add("LF in name", [](HTTPRequest& r) { r.Headers["X\nA"] = "1"; });
  add("empty name", [](HTTPRequest& r) { r.Headers[""] = "1"; });
  // The map holds both spellings as separate keys, but to HTTP they are one name, so there would
  // be two competing values.
  add("same name twice", [](HTTPRequest& r) {
    r.Headers["X-Token"] = "1";
    r.Headers["x-token"] = "2";
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    auto response = transport().Request(caller(), c.request);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(CodeOf(response.error()), ErrorCode::INVALID_INPUT);
  }
  // No refused request got as far as a connection, so the checks come before the dial.
  EXPECT_EQ(server.connections(), 0);

  // A tab and bytes from 0x80 up are fine in a value.
  HTTPRequest fine = base();
  fine.Headers["X-A"] = "a\tb \xE4\xB8\xAD";
  auto response = transport().Request(caller(), fine);
  ASSERT_TRUE(response.ok()) << response.error().describe();

  CancelSource ended;
  ended.cancel();
  auto cancelled = transport().Request(ended.context(), base());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(CodeOf(cancelled.error()), ErrorCode::CANCELLED);
  // The one connection belongs to the accepted request above; a context that has already ended
  // keeps the transport from dialling at all.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(DirectTransportTest, ServerIdentityIsVerified) {
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (conn.readRequest()) conn.write(answer(200, "", ""));
  });
  HTTPRequest request;
  request.URL = server.url("/");
  // The system store does not know the test authority.
  DirectHTTPSTransport system(clock_, DirectHTTPSLimits{});
  auto untrusted = system.Request(caller(), request);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(CodeOf(untrusted.error()), ErrorCode::CONTROL_UNAVAILABLE);
  // The certificate names 127.0.0.1, not localhost.
  request.URL = "https://localhost:" + std::to_string(server.port()) + "/";
  // The authority is trusted this time and the port is unchanged, so the host name is the one
  // difference from a request that works.
  auto wrongName = transport().Request(caller(), request);
  ASSERT_FALSE(wrongName.ok());
  EXPECT_EQ(CodeOf(wrongName.error()), ErrorCode::CONTROL_UNAVAILABLE);
}

// The bundle is read as it is at each handshake, whatever it held at the one before: a root
// added, removed or moved within the file is seen by the next request, and a bundle that cannot
// be read trusts nothing of its own.
TEST_F(DirectTransportTest, TheCABundleIsReadAsItIsAtEachHandshake) {
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (conn.readRequest()) conn.write(answer(200, "", "ok"));
  });
  // Roots of the system's own, when it has a bundle, as the ones the test authority hides among.
  std::string others;
  if (CABundle* system = systemCABundle()) {
    std::ifstream in(system->path());
    others.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Proper PEM markers around a body too short to be a certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  ScratchDir dir;
  const std::string path = dir.path() + "/bundle.crt";
  struct Step {
    const char* name;
    std::optional<std::string> bundle;  // none: no file
    bool trusted;
  };
  // All steps use one transport, so anything remembered from the step before would give a wrong
  // verdict, for instance when the authority moves from the end of the file to its start. In the
  // "broken block" step the authority itself is intact and still not trusted, because one
  // unreadable block discards the whole bundle.
  const Step steps[] = {
      {"the authority last", others + pki_->caPEM(), true},
      {"again", others + pki_->caPEM(), true},
      {"the authority removed", others, false},
      {"the authority first", pki_->caPEM() + others, true},
      {"the authority alone", pki_->caPEM(), true},
      {"a broken block after it", pki_->caPEM() + broken, false},
      {"no bundle", std::nullopt, false},
      {"the authority back", others + pki_->caPEM(), true},
  };
  DirectHTTPSTestOptions test;
  // `trustedCAPEM` has to stay empty here, since the bundle path counts only without it.
  test.caBundlePath = path;
  DirectHTTPSTransport transport(clock_, DirectHTTPSLimits{}, std::move(test));
  HTTPRequest request;
  request.URL = server.url("/");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // For the step without a bundle this removal is the whole change; otherwise the file of the
    // step before would still be found.
    std::filesystem::remove(path);
    // Rewritten in place, as an editor would: the same file, often the same length.
    if (step.bundle) std::ofstream(path, std::ios::trunc) << *step.bundle;
    // The temporary stream was closed at the end of its statement, so the handshake finds the
    // complete text on disk.
    Result<HTTPResponse> reply = transport.Request(caller(), request);
    if (step.trusted) {
      ASSERT_TRUE(reply.ok()) << reply.error().describe();
      EXPECT_EQ(reply->Body, "ok");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(CodeOf(reply.error()), ErrorCode::CONTROL_UNAVAILABLE);
    }
  }
}

TEST(CABundleTest, IndexesEveryCertificateOfTheFileAsItIsNow) {
  TestPKI one;
  TestPKI two;
  ScratchDir dir;
  const std::string path = dir.path() + "/bundle.crt";
  // Made before its file exists and kept for the whole test, so each count has to come from a new
  // look at the file.
  CABundle bundle(path);
  EXPECT_EQ(bundle.indexedForTest(), 0u);  // no file
  // Text before and between the blocks is skipped, so just the two certificates count.
  std::ofstream(path, std::ios::trunc) << "comment\n" << one.caPEM() << "between\n" << two.caPEM();
  EXPECT_EQ(bundle.indexedForTest(), 2u);
  std::ofstream(path, std::ios::trunc) << two.caPEM();
  EXPECT_EQ(bundle.indexedForTest(), 1u);
  // The last block has no END line, and the intact certificate ahead of it is lost as well: the
  // count is 0, not 1.
  std::ofstream(path, std::ios::trunc) << two.caPEM() << "-----BEGIN CERTIFICATE-----\nMIIB\n";
  EXPECT_EQ(bundle.indexedForTest(), 0u);  // a broken block: nothing of it is trusted
}

// Proxy variables of the environment, set for one test.
class ProxyEnvironment {
 public:
  // The variables belong to the whole process, so the object should live only around the requests
  // it is meant for. The final 1 makes setenv replace a value that is already there.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kNames) ::setenv(name, proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
  }

 private:
  // libcurl honours these by default, the http one in lower case only, so a transport without a
  // proxy has to switch them off explicitly.
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "http_proxy"};
};

TEST_F(DirectTransportTest, ProxyEnvironmentIsIgnored) {
  std::atomic<int> proxied{0};
  // A "proxy" that would see any request sent its way.
  LoopbackTLSServer proxy(*pki_, [&](TLSConnection&) { proxied.fetch_add(1); });
  UnansweredListener deadProxy;
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (conn.readRequest()) conn.write(answer(200, "", "direct"));
  });
  // The two proxies would betray themselves in different ways: the first would see a connection,
  // while the second never completes one and would leave the request hanging until the guard
  // cancels it.
  for (const std::string& proxyURL :
       {"http://127.0.0.1:" + std::to_string(proxy.port()), deadProxy.url()}) {
    SCOPED_TRACE(proxyURL);
    ProxyEnvironment env(proxyURL);
    HTTPRequest request;
    request.URL = server.url("/");
    auto response = transport().Request(caller(), request);
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->Body, "direct");
  }
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_F(DirectTransportTest, StalledServerTimesOutWhileACancelledCallerIsCancelled) {
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (conn.readRequest()) conn.waitForClose();  // never answers
  });
  HTTPRequest request;
  request.URL = server.url("/stall");

  // The transport's own limit: the fake clock passes the request's time-out while it waits.
  auto stalled = transport([&](TransferPhase phase) {
                   // The jump of 6 s uses up the default limit for the whole exchange. It happens
                   // on the requesting thread once the wait for the header is armed, so the
                   // time-out falls in this phase without any real waiting.
                   if (phase == TransferPhase::ResponseHeader) clock_.advance(seconds(6));
                 }).Request(caller(), request);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(CodeOf(stalled.error()), ErrorCode::CONTROL_UNAVAILABLE);
  // A broken connection would give the same code, so the text has to show that it was the
  // time-out.
  EXPECT_NE(stalled.error().describe().find("time-out"), std::string::npos)
      << stalled.error().describe();

  // The caller giving up while the server stalls.
  CancelSource callerSource(caller());
  auto cancelled = transport([&](TransferPhase phase) {
                     // The cancel happens inside the callback, on the thread that is about to
                     // wait, so the transport has to notice a context that ended before the wait
                     // began.
                     if (phase == TransferPhase::ResponseHeader) callerSource.cancel();
                   }).Request(callerSource.context(), request);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(CodeOf(cancelled.error()), ErrorCode::CANCELLED);
}

TEST_F(DirectTransportTest, CallerCancellingDuringTheBodyIsCancelled) {
  LoopbackTLSServer server(*pki_, [](TLSConnection& conn) {
    if (!conn.readRequest()) return;
    // Of the 100 bytes promised, 4 are sent and the connection stays open, so the body can neither
    // be completed nor fail as cut short; only the cancel ends the exchange.
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    conn.waitForClose();
  });
  HTTPRequest request;
  request.URL = server.url("/");
  CancelSource callerSource(caller());
  auto result = transport([&](TransferPhase phase) {
                  if (phase == TransferPhase::Body) callerSource.cancel();
                }).Request(callerSource.context(), request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), ErrorCode::CANCELLED);
}

TEST_F(DirectTransportTest, HandshakeLimitCutsAServerThatNeverAnswersTheHello) {
  // The handler is empty because no request can arrive without a handshake.
  LoopbackTLSServer server(*pki_, {}, LoopbackTLSServer::Mode::NoHandshake);
  HTTPRequest request;
  request.URL = server.url("/");
  std::vector<TransferPhase> phases;
  auto result = transport([&](TransferPhase phase) {
                  phases.push_back(phase);
                  // 3 s is exactly the handshake limit and only half of the overall 6 s, so the
                  // error has to name the handshake.
                  if (phase == TransferPhase::Handshake) clock_.advance(seconds(3));
                }).Request(caller(), request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_NE(result.error().describe().find("TLS handshake time-out"), std::string::npos)
      << result.error().describe();
  // The list stops at Handshake: the phases after the one that failed are not announced.
  EXPECT_EQ(phases, (std::vector<TransferPhase>{TransferPhase::Dial, TransferPhase::Handshake}));
}

TEST_F(DirectTransportTest, DialLimitCutsAConnectThatNeverCompletes) {
  UnansweredListener listener;
  HTTPRequest request;
  request.URL = listener.url("/");
  auto result = transport([&](TransferPhase phase) {
                  // Here the 3 s are the dial limit, again short of the overall 6 s, so the
                  // message has to speak of the connect.
                  if (phase == TransferPhase::Dial) clock_.advance(seconds(3));
                }).Request(caller(), request);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), ErrorCode::CONTROL_UNAVAILABLE);
  EXPECT_NE(result.error().describe().find("connect time-out"), std::string::npos)
      << result.error().describe();
}

TEST_F(DirectTransportTest, ACallerEndingWhileConnectingStopsTheConnect) {
  UnansweredListener listener;
  HTTPRequest request;
  request.URL = listener.url("/");
  // Ends on a real timer while the client waits for the unanswered connect; the transport's own
  // limits run on the fake clock and never fire.
  CancelSource callerSource(caller());
  TimerHandle timer = cancelAfter(callerSource, milliseconds(50));
  // Unlike the tests that cancel from a phase callback, the context ends here while the requesting
  // thread is already waiting, so the cancel has to wake it.
  auto result = transport().Request(callerSource.context(), request);
  // The timer's callback refers to `callerSource`, so it is cancelled before that goes out of
  // scope.
  timer.cancel();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(CodeOf(result.error()), ErrorCode::CANCELLED);
}

}  // namespace
}  // namespace kestrove::desktop
