/*
 * Six threads share one transport and send four requests each, then one more that the server
 * leaves hanging until the thread's own timer cancels it. The server puts the request target into
 * the body, so an answer handed to the wrong request shows up as a mismatch. Threads note their
 * mismatches in a shared list, which the main thread reads after joining them.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/desktop/core/http/direct_transport.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"

namespace kestrove::desktop {
namespace {

using testing::LoopbackTLSServer;
using testing::TestPKI;
using testing::TLSConnection;

// One transport serves many requests at once, each on its own connection with its own answer,
// while other callers give up half-way.
TEST(DirectTransportConcurrency, ParallelRequestsKeepTheirOwnAnswers) {
  TestPKI pki;
  LoopbackTLSServer server(pki, [](TLSConnection& conn) {
    auto request = conn.readRequest();
    if (!request) return;
    if (request->target == "/stall") {
      conn.waitForClose();
      return;
    }
    const std::string body = "answer for " + request->target;
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body);
  });
  SystemClock clock;
  DirectHTTPSTestOptions test;
  test.trustedCAPEM = pki.caPEM();
  DirectHTTPSLimits limits;
  limits.timeout = seconds(20);
  DirectHTTPSTransport transport(clock, limits, test);

  constexpr int kThreads = 6;
  constexpr int kRequests = 4;
  // Sized before the threads start, so no slot moves and each thread writes only its own string,
  // without a lock.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/r" + std::to_string(i);
        HTTPRequest request;
        request.URL = server.url(path);
        auto response = transport.Request(Context::background(), request);
        if (!response.ok() || response->Body != "answer for " + path) {
          failures[static_cast<std::size_t>(t)] += path + " ";
        }
      }
      // A caller that gives up while its server stalls.
      CancelSource source;
      // 20 ms of real time, far below the 20 s limit, so the cancel is what ends the stalled
      // request.
      auto timer =
          clock.schedule(clock.monotonicNow() + milliseconds(20), [&] { source.cancel(); });
      HTTPRequest stall;
      stall.URL = server.url("/stall");
      auto result = transport.Request(source.context(), stall);
      // The callback holds `source` by reference, so the timer is cancelled before `source` leaves
      // scope.
      timer.cancel();
      if (result.ok() || CodeOf(result.error()) != ErrorCode::CANCELLED) {
        failures[static_cast<std::size_t>(t)] += "stall ";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], "") << t;
}

}  // namespace
}  // namespace kestrove::desktop
