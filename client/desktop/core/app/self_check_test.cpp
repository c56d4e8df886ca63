/*
 * Exercises the network self-check end to end on one machine: real sockets and TLS over loopback,
 * with a scripted system resolver and a fake DNS-over-HTTPS transport in place of outside
 * services. The fixture tests build a job, hand it to `checkHost` or `SelfCheck`, and compare the
 * row member by member, since an unset member tells how far the steps got. The two bounds tests
 * use a fake clock, so limits pass only when the test advances it. Shared counters and captured
 * requests sit behind a mutex, because server handlers and lookups run on other threads than the
 * test body.
 */
#include "client/desktop/core/app/self_check.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/base/json_codec.h"
#include "client/base/unique_fd.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

using testing::FakeTransport;
using testing::LoopbackTLSServer;
using testing::TestPKI;
using testing::TLSConnection;

// Starts from the sample record, so a test names only the four fields that it varies here and the
// others keep valid sample values.
ProxyNode node(std::string name, std::string host, std::int64_t port, bool compatible = true) {
  ProxyNode n = testing::sampleNode();
  n.name = std::move(name);
  n.host = std::move(host);
  n.port = port;
  n.compatible = compatible;
  return n;
}

// Names the fake resolver knows; every other name does not exist.
LookupFunc fakeLookup(std::map<std::string, std::vector<std::string>> names) {
  // The map is captured by value and only read, so the resolver outlives its argument and several
  // checks may call it at once.
  return [names](const Context&, const std::string& host) -> HostLookup {
    auto it = names.find(host);
    if (it == names.end()) return {{}, "nxdomain"};
    return {it->second, ""};
  };
}

// A loopback port with nothing listening on it.
std::string closedPort() {
  // Binding to port 0 lets the kernel pick a free port. `listen` is not called and the socket
  // closes on return, so a connection to that port is refused.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  // The kernel reports the port in network byte order, hence `ntohs` before it becomes decimal
  // text.
  return std::to_string(ntohs(addr.sin_port));
}

// Answers one request with an empty body. The zero length together with `Connection: close` makes
// the answer complete, so the client has nothing more to wait for; a connection that ends before a
// whole request gets no answer.
void answer(TLSConnection& connection, int status) {
  if (!connection.readRequest()) return;
  connection.write("HTTP/1.1 " + std::to_string(status) +
                   " Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Gives each test its own authority, trusted by `options`, so a loopback server made from `pki`
// passes certificate verification and one from another authority does not. No resolver transport
// is set, so rows have no `doh` unless a test installs one.
class SelfCheckTest : public ::testing::Test {
 protected:
  SelfCheckTest() {
    options.trustedCAPEM = pki.caPEM();
    options.lookup = fakeLookup({{"node.test", {"127.0.0.1", "::1"}}});
  }

  // Runs a single job outside `SelfCheck`, under a context that does not end, so only the step
  // limits can cut it short. `options` is read at each call, which lets a test change limits or
  // the resolver between two checks.
  SelfCheckRow check(CheckJob job) {
    return checkHost(Context::background(), job, options, clock);
  }

  SystemClock clock;
  TestPKI pki;
  SelfCheckOptions options;
};

TEST_F(SelfCheckTest, JobsInOrderWithoutRepeats) {
  BuildConfig build;
  // Entry "b" differs from "a" only in its port and stays a job of its own; "c" has no host to
  // check and is dropped; "d" loses its brackets. Three jobs come from these four entries.
  build.apiEndpoints = {{"a", "https://api.example.com/", 1},
                        {"b", "https://api.example.com:8443/v1", 2},
                        {"c", "not a url", 3},
                        {"d", "https://[2001:db8::1]:9443/", 4}};
  build.updateFeedUrls = {"https://api.example.com/feed",  // same host as the first endpoint
                          "https://updates.example.com/release.json"};
  std::vector<ProxyNode> nodes = {node("off", "off.example.com", 1, false)};
  for (int i = 0; i < 25; ++i) nodes.push_back(node("n" + std::to_string(i), "h" + std::to_string(i), 443));
  // The repeated host lands among the first 20 nodes on purpose. If it, or the incompatible node
  // at the front, used up one of the 20 places, the last job would be n18 instead of n19.
  nodes.insert(nodes.begin() + 3, node("repeat", "h0", 443));
  options.baselineHost = "www.example.cn";

  const std::vector<CheckJob> jobs = selfCheckJobs(nodes, build, options);
  // One baseline, three API endpoints, one feed (the other shares api.example.com:443 with an
  // endpoint) and 20 of the 25 distinct compatible nodes.
  ASSERT_EQ(jobs.size(), 1u + 3u + 1u + 20u);
  const auto summary = [](const CheckJob& j) {
    return j.kind + " " + j.name + " " + j.host + ":" + j.port + (j.https ? " https" : "");
  };
  EXPECT_EQ(summary(jobs[0]), "baseline www.example.cn www.example.cn:443 https");
  EXPECT_EQ(summary(jobs[1]), "api api.example.com api.example.com:443 https");
  EXPECT_EQ(summary(jobs[2]), "api api.example.com api.example.com:8443 https");
  EXPECT_EQ(summary(jobs[3]), "api 2001:db8::1 2001:db8::1:9443 https");
  EXPECT_EQ(summary(jobs[4]), "endpoint updates.example.com updates.example.com:443 https");
  EXPECT_EQ(summary(jobs[5]), "node n0 h0:443");
  EXPECT_EQ(summary(jobs.back()), "node n19 h19:443");
}

TEST_F(SelfCheckTest, HTTPSRowAgainstALoopbackServer) {
  LoopbackTLSServer server(pki, [](TLSConnection& c) { answer(c, 503); });
  const SelfCheckRow row =
      check({"127.0.0.1", "api", "127.0.0.1", std::to_string(server.port()), true});
  EXPECT_TRUE(row.ok);
  EXPECT_EQ(row.tcp, "ok");
  EXPECT_EQ(row.tls, "ok");
  EXPECT_EQ(row.status, 503);  // any status counts
  EXPECT_TRUE(row.tcpMs && row.tlsMs && row.httpMs && row.ms);
  EXPECT_FALSE(row.http);
  EXPECT_FALSE(row.dnsMs || row.dns || row.doh);  // an address needs no lookup
  auto text = EncodeJSON(row);
  ASSERT_TRUE(text.ok());
  // The search text has no closing quote, so it catches both "dns" and "dnsMs". Unset members must
  // be absent from the JSON, not written as null.
  EXPECT_EQ(text->find("\"dns"), std::string::npos);
}

TEST_F(SelfCheckTest, SendsOneGetWithTheUserAgent) {
  std::optional<testing::ReceivedRequest> seen;
  Mutex mu;
  LoopbackTLSServer server(pki, [&](TLSConnection& c) {
    // The request is read before the lock is taken, so the mutex is not held while waiting on the
    // network.
    auto request = c.readRequest();
    {
      MutexLock lock(mu);
      seen = request;
    }
    // Written only after `seen` is stored: once the check has its answer, the request is there for
    // the test to compare.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(check({"x", "api", "127.0.0.1", port, true}).ok);
  MutexLock lock(mu);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/");
  // The port belongs in the Host header because it is not the HTTPS default of 443.
  EXPECT_EQ(seen->values("Host"), (std::vector<std::string>{"127.0.0.1:" + port}));
  EXPECT_EQ(seen->values("User-Agent"), (std::vector<std::string>{"Quillmere-selfcheck"}));
}

TEST_F(SelfCheckTest, FailureClassesOfEachStep) {
  TestPKI stranger;  // a server whose authority the check does not trust
  LoopbackTLSServer untrusted(stranger, [](TLSConnection& c) { answer(c, 200); });
  // TCP connects here but the handshake does not proceed, so the failure has to show up in `tls`,
  // ended by that step's limit.
  LoopbackTLSServer silent(pki, nullptr, LoopbackTLSServer::Mode::NoHandshake);
  // Reads the request, then closes without an answer.
  LoopbackTLSServer hangsUp(pki, [](TLSConnection& c) { c.readRequest(); });

  const SelfCheckRow certificate =
      check({"x", "api", "127.0.0.1", std::to_string(untrusted.port()), true});
  EXPECT_FALSE(certificate.ok);
  EXPECT_EQ(certificate.tls, "certificate");
  EXPECT_FALSE(certificate.status);

  // A short limit for the server that never answers; the others keep the full one.
  options.limits.tls = std::chrono::milliseconds(300);
  const SelfCheckRow timeout = check({"x", "api", "127.0.0.1", std::to_string(silent.port()), true});
  EXPECT_EQ(timeout.tls, "timeout");
  // Back to the default of 4 s, since the same `options` serve the checks below.
  options.limits.tls = SelfCheckLimits{}.tls;

  // The handshake succeeds and only the exchange fails, so `tls` stays "ok" while `http` carries
  // the class. The time spent is recorded for a failed step too.
  const SelfCheckRow eof = check({"x", "api", "127.0.0.1", std::to_string(hangsUp.port()), true});
  EXPECT_EQ(eof.tls, "ok");
  EXPECT_EQ(eof.http, "eof");
  EXPECT_FALSE(eof.ok);
  EXPECT_TRUE(eof.httpMs);

  // A refused connection ends the row at TCP: its class and time are set, and later steps stay
  // unset.
  const SelfCheckRow refused = check({"x", "node", "127.0.0.1", closedPort(), false});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.tcp, "refused");
  EXPECT_TRUE(refused.tcpMs);
  EXPECT_FALSE(refused.tls);
}

TEST_F(SelfCheckTest, NameLookups) {
  LoopbackTLSServer server(pki, [](TLSConnection& c) { answer(c, 200); });
  auto doh = std::make_shared<FakeTransport>();
  options.dohTransport = doh;
  // This text goes into the request URL as it stands, port included. The fake transport answers,
  // so nothing needs to listen there.
  options.resolverAddress = "127.0.0.1:9";

  // A node by name: the system answer, the resolver's answer, then TCP; no TLS for a node.
  doh->on("/resolve", 200,
          R"({"Status":0,"Answer":[{"name":"node.test","type":5,"data":"alias.test"},)"
          R"({"name":"alias.test","type":1,"TTL":60,"data":"10.0.0.1"},)"
          R"({"type":1,"data":"10.0.0.2"},{"type":1,"data":"10.0.0.3"},)"
          R"({"type":1,"data":"10.0.0.4"},{"type":1,"data":"10.0.0.5"}]})");
  const SelfCheckRow byName =
      check({"n", "node", "node.test", std::to_string(server.port()), false});
  EXPECT_TRUE(byName.ok);
  EXPECT_EQ(byName.dns, "127.0.0.1 ::1");
  EXPECT_TRUE(byName.dnsMs);
  // The type 5 record (an alias) is skipped and the fifth address is cut off. Records without a
  // name count as well.
  EXPECT_EQ(byName.doh, "10.0.0.1 10.0.0.2 10.0.0.3 10.0.0.4");
  EXPECT_EQ(byName.tcp, "ok");
  EXPECT_FALSE(byName.tls || byName.ms);
  ASSERT_EQ(doh->requests().size(), 1u);
  EXPECT_EQ(doh->requests()[0].URL, "https://127.0.0.1:9/resolve?type=1&name=node.test");

  // A name that does not exist ends the row, but still asks the resolver.
  const auto freshResolver = [&] {
    // A new transport starts without the previous step's answers and recorded requests. Both `doh`
    // and `options.dohTransport` must be replaced, or the test would script one object while the
    // check asks another.
    doh = std::make_shared<FakeTransport>();
    options.dohTransport = doh;
  };
  freshResolver();
  doh->on("/resolve", 200, R"({"Status":0,"Answer":[{"type":1,"data":"192.0.2.1"}]})");
  const SelfCheckRow missing = check({"m", "api", "gone.test", "443", true});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.dns, "nxdomain");
  EXPECT_EQ(missing.doh, "192.0.2.1");
  EXPECT_FALSE(missing.tcp);

  // Answers without addresses give no member; a failed request gives its class.
  freshResolver();
  doh->on("/resolve", 200, R"({"Status":0,"Answer":[{"type":5,"data":"alias.test"}]})");
  EXPECT_FALSE(check({"m", "api", "gone.test", "443", true}).doh);
  freshResolver();
  // The exchange itself completed, so there is no failure class to show; the body just does not
  // decode.
  doh->on("/resolve", 503, "not json");
  EXPECT_FALSE(check({"m", "api", "gone.test", "443", true}).doh);
  freshResolver();
  doh->on("/resolve", Error::wrap(ErrorCode::CONTROL_UNAVAILABLE,
                                  Error::plain("Connection reset by peer")));
  EXPECT_EQ(check({"m", "api", "gone.test", "443", true}).doh, "error: reset");

  // At most 65,536 bytes are read as JSON: a longer answer is no failed exchange, it gives no
  // member at all.
  struct Size {
    std::size_t bytes;
    bool shown;
  };
  static constexpr Size kSizes[] = {{65536, true}, {65537, false}, {65538, false}, {300000, false}};
  const std::string head = R"({"Status":0,"Answer":[{"type":1,"data":"192.0.2.7"}])";
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.bytes);
    freshResolver();
    // Pads with spaces before the closing brace, which JSON allows, so the text is valid at every
    // size and exactly `bytes` long: head, then bytes - head - 1 spaces, then "}". Cut at 65,536
    // bytes, a body of 65,537 loses its brace and no longer decodes.
    doh->on("/resolve", 200, head + std::string(size.bytes - head.size() - 1, ' ') + "}");
    const std::optional<std::string> shown = check({"m", "api", "gone.test", "443", true}).doh;
    EXPECT_EQ(shown, size.shown ? std::optional<std::string>("192.0.2.7") : std::nullopt);
  }
}

TEST_F(SelfCheckTest, RunsEveryJobAndKeepsTheirOrder) {
  LoopbackTLSServer server(pki, [](TLSConnection& c) { answer(c, 204); });
  // A node check stops after TCP, so this server needs no answer to give.
  LoopbackTLSServer nodeServer(pki, [](TLSConnection&) {});
  const std::string port = std::to_string(server.port());
  BuildConfig build;
  build.apiEndpoints = {{"a", "https://127.0.0.1:" + port + "/", 1}};
  build.updateFeedUrls = {"https://127.0.0.1:" + closedPort() + "/feed"};
  options.baselineHost = "127.0.0.1";
  options.baselinePort = port;
  std::vector<ProxyNode> nodes;
  // The same host on twelve different ports makes twelve separate jobs. Their outcome is not
  // asserted, only their order.
  for (int i = 0; i < 12; ++i) nodes.push_back(node("n" + std::to_string(i), "node.test", 20000 + i));
  nodes.push_back(node("same as the api", "127.0.0.1", server.port()));  // one check per host
  nodes.push_back(node("live", "127.0.0.1", nodeServer.port()));

  const std::vector<SelfCheckRow> rows = SelfCheck(Context::background(), nodes, build, options, clock);
  // The baseline and the API endpoint have the same host and port here, yet each gets a row; the
  // node with that address does not. That leaves 12 named nodes and "live", 13 in all.
  ASSERT_EQ(rows.size(), 1u + 1u + 1u + 13u);
  EXPECT_EQ(rows[0].kind, "baseline");
  EXPECT_TRUE(rows[0].ok);
  EXPECT_EQ(rows[1].kind, "api");
  EXPECT_EQ(rows[1].status, 204);
  EXPECT_EQ(rows[2].kind, "endpoint");
  EXPECT_EQ(rows[2].tcp, "refused");
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rows[3 + i].name, "n" + std::to_string(i));
  EXPECT_TRUE(rows.back().ok);
  EXPECT_EQ(rows.back().tcp, "ok");

  // An ended context still gives one row per job, none of them ok.
  CancelSource cancelled;
  cancelled.cancel();
  // The same jobs as before, so the baseline and the API endpoint, which succeeded above, must now
  // fail because of the context alone.
  for (const SelfCheckRow& row : SelfCheck(cancelled.context(), nodes, build, options, clock)) {
    EXPECT_FALSE(row.ok) << row.name;
  }
}

// At most 8 checks run at once, and the whole self-check ends 15 s after it began, however long
// its steps would take: every lookup here waits until its context ends, and its own limit is
// set far beyond the total so that only the 15 s can end it.
TEST(SelfCheckBoundsTest, EightChecksAtOnceAndFifteenSecondsInAll) {
  FakeClock clock;
  SelfCheckOptions options;
  // The clock steps below, 14,999 ms and then 1 ms, are built on this default.
  ASSERT_EQ(options.limits.total, std::chrono::seconds(15));
  options.limits.lookup = std::chrono::seconds(600);
  Mutex mu;
  CondVar cv;
  int running = 0, most = 0, calls = 0;
  options.lookup = [&](const Context& ctx, const std::string&) -> HostLookup {
    {
      MutexLock lock(mu);
      ++calls;
      most = std::max(most, ++running);
      cv.notifyAll();
    }
    // Waits without the mutex; holding it would keep the other lookups from being counted and the
    // test from seeing `running` grow.
    ctx.wait();
    MutexLock lock(mu);
    --running;
    return {{}, "dns-timeout"};
  };
  // No endpoints and no feeds, so the jobs are the baseline and the 20 nodes. The baseline's name
  // goes to the fake lookup too, so no query leaves the machine.
  BuildConfig build;
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 20; ++i) nodes.push_back(node("n" + std::to_string(i), "n" + std::to_string(i) + ".test", 443));
  std::vector<SelfCheckRow> rows;
  Signal finished;
  // `SelfCheck` blocks until its tasks end, and they end only when the clock moves, so it needs a
  // thread of its own while the test advances the clock.
  std::thread checking([&] {
    rows = SelfCheck(Context::background(), nodes, build, options, clock);
    finished.fire();
  });
  {
    // Real time, only to keep a broken test from hanging. Eight running lookups also prove that
    // `SelfCheck` has already begun at the clock's starting time; advancing earlier would shift
    // the 15 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MutexLock lock(mu);
    while (running < 8) {
      if (!cv.waitUntil(lock, until)) break;
    }
    // An expectation rather than an assertion: returning here would destroy a thread not yet
    // joined, which terminates the program.
    EXPECT_EQ(running, 8);
  }
  // Nothing can end a lookup before the total limit.
  clock.advance(std::chrono::milliseconds(14999));
  EXPECT_FALSE(finished.fired());
  clock.advance(std::chrono::milliseconds(1));
  // After the join `rows` belongs to this thread alone and can be read without a lock.
  checking.join();
  ASSERT_EQ(rows.size(), 21u);  // the baseline and the 20 nodes
  for (const SelfCheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(row.ok);
    EXPECT_EQ(row.dns, "dns-timeout");
  }
  MutexLock lock(mu);
  EXPECT_EQ(most, 8);
  // The 13 jobs still queued when time ran out also reach the lookup, where the ended context lets
  // them through at once: 8 + 13 = 21.
  EXPECT_EQ(calls, 21);
}

// A check that throws (a lookup here) is a failed row of its own; the other checks and the
// program go on.
TEST(SelfCheckBoundsTest, ACheckThatThrowsIsAFailedRow) {
  FakeClock clock;
  SelfCheckOptions options;
  // An address needs no lookup, so the scripted resolver sees only the two node names. The
  // baseline's own result is not checked.
  options.baselineHost = "127.0.0.1";
  options.baselinePort = "9";
  options.lookup = [](const Context&, const std::string& host) -> HostLookup {
    if (host == "throws.test") throw std::out_of_range("substr");
    return {{}, "nxdomain"};
  };
  BuildConfig build;
  const std::vector<ProxyNode> nodes = {node("throws", "throws.test", 443),
                                        node("answers", "answers.test", 443)};
  const std::vector<SelfCheckRow> rows = SelfCheck(Context::background(), nodes, build, options, clock);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].name, "throws");
  EXPECT_EQ(rows[1].host, "throws.test");
  EXPECT_FALSE(rows[1].ok);
  // The exception came before the lookup had a result to record, so the row keeps its name and
  // host but has no `dns`.
  EXPECT_EQ(rows[1].dns, std::nullopt);
  EXPECT_EQ(rows[2].dns, "nxdomain");
}

TEST(ClassifyNetErrorTest, Texts) {
  struct Case {
    const char* text;
    bool deadline;
    const char* expected;
  };
  // The first case shows that a passed deadline wins over the text. The fourth shows a timeout
  // recognised from the text alone, and the last that a text matching no class becomes "error".
  const Case cases[] = {
      {"anything", true, "timeout"},
      {"SSL certificate problem: unable to get local issuer certificate", false, "certificate"},
      {"unexpected eof while reading", false, "eof"},
      {"Operation timed out after 3000 milliseconds", false, "timeout"},
      {"Connection reset by peer", false, "reset"},
      {"Connection refused", false, "refused"},
      {"Network is unreachable", false, "unreachable"},
      {"Couldn't connect to server", false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case has the same error code, so without a passed deadline the class can come only
    // from the wrapped text.
    EXPECT_EQ(classifyNetError(Error::wrap(ErrorCode::CONTROL_UNAVAILABLE, Error::plain(c.text)),
                               c.deadline),
              c.expected);
  }
}

TEST(SystemLookupTest, AnswersForLocalhostWithoutTheNetwork) {
  // "localhost" is answered by the hosts file, so no query leaves the machine.
  CancelSource limit;
  const HostLookup found = systemLookup(limit.context(), "localhost");
  ASSERT_TRUE(found.failure.empty()) << found.failure;
  ASSERT_FALSE(found.addresses.empty());

  CancelSource ended;
  ended.cancel();
  // The name would resolve at once, as shown above, so this failure comes from the ended context
  // alone.
  EXPECT_EQ(systemLookup(ended.context(), "localhost").failure, "dns-timeout");
}

}  // namespace
}  // namespace kestrove::desktop
