/*
 * Tests the probe from its parts up to a running child: the target rules and the response judge as
 * pure functions, the SOCKS5 handshake against a scripted server, and whole probes through a core
 * copied into a scratch directory. A whole probe needs its steps in order: copy the program, list
 * its digest in the manifest, load the runtime from both, then run against TLS servers on
 * loopback. Servers and runner share one test PKI, so certificates verify without the system
 * store. Most checks are tables whose row names appear in a failure's trace.
 */
#include "client/desktop/core/helper_link/probe_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "client/base/random.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/tls_test_server.h"
#include "client/base/unique_fd.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

namespace fs = std::filesystem;
using kestrove::testing::LoopbackTLSServer;
using kestrove::testing::TestPKI;
using kestrove::testing::TLSConnection;

// Digest for targets whose expected body is empty. Where no body is fetched it merely serves as a
// well-formed value of 64 lower-case digits.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A node that passes the runner's compatibility check. UDP has to be on: the same node with it off
// yields NO_COMPATIBLE_NODES in a test below.
ProxyNode trojanNode() {
  ProxyNode n = desktop::testing::sampleNode();
  n.protocol = "trojan";
  n.host = "node.example";
  n.credential = "secret";
  n.security = "tls";
  n.sni = "node.example";
  n.udp = true;
  return n;
}

// Answers one request with `status` and `body` (its length given, or chunked).
void answer(TLSConnection& c, int status, const std::string& body, bool chunked = false) {
  if (!c.readRequest()) return;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (chunked) {
    std::string text = head + "Transfer-Encoding: chunked\r\n\r\n";
    // Pieces of 1,000 bytes give several chunks with different sizes. A body of 65,536 bytes
    // becomes 65 chunks of size "3e8" and a last one of 536 bytes, size "218". An empty body skips
    // the loop and leaves just the closing chunk.
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string piece = body.substr(at, 1000);
      char size[16];
      // Chunk sizes are hexadecimal. With pieces of at most 1,000 bytes this needs three digits,
      // the line end and the terminator, six bytes of the sixteen.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      text += size + piece + "\r\n";
    }
    c.write(text + "0\r\n\r\n");
    return;
  }
  c.write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

HealthTarget target(const std::string& url, std::int64_t status, const std::string& digest,
                    const std::string& domain) {
  return HealthTarget{url, status, digest, domain};
}

// Each refused row differs from an accepted set in one respect, so a row that passes by mistake
// points at the one rule that was lost.
TEST(HealthTargets, MalformedTargetsNeedConfiguration) {
  const HealthTarget a = target("https://a.test/generate_204", 204, kEmptyDigest, "a");
  const HealthTarget b = target("https://b.test:8443/x", 200, kEmptyDigest, "b");
  std::string upper = kEmptyDigest;
  // The digest starts with 'e', so this changes the letter case but not the value: a refusal can
  // come from the spelling alone.
  upper[0] = 'E';
  struct Case {
    const char* name;
    std::vector<HealthTarget> targets;
    bool ok;
  };
  // Both ends of the allowed count are here, two and three, with one and four just outside. Status
  // 299 is the top of the accepted range, and the second target shows that an explicit port is
  // allowed.
  const Case cases[] = {
      {"two", {a, b}, true},
      {"three", {a, b, target("https://c.test/", 299, kEmptyDigest, "c")}, true},
      {"one", {a}, false},
      {"four", {a, b, target("https://c.test/", 204, kEmptyDigest, "c"),
                target("https://d.test/", 204, kEmptyDigest, "d")}, false},
      {"plain http", {a, target("http://b.test/", 204, kEmptyDigest, "b")}, false},
      {"query", {a, target("https://b.test/?x=1", 204, kEmptyDigest, "b")}, false},
      {"fragment", {a, target("https://b.test/#f", 204, kEmptyDigest, "b")}, false},
      {"user information", {a, target("https://u@b.test/", 204, kEmptyDigest, "b")}, false},
      {"upper-case digest", {a, target("https://b.test/", 204, upper, "b")}, false},
      {"status 302", {a, target("https://b.test/", 302, kEmptyDigest, "b")}, false},
      {"same failure domain", {a, target("https://b.test/", 204, kEmptyDigest, "a")}, false},
      {"no failure domain", {a, target("https://b.test/", 204, kEmptyDigest, "")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An absent code stands for success, so one comparison covers accepted and refused rows and
    // also pins which error a refusal gives.
    EXPECT_EQ(failureCode(checkHealthTargets(c.targets)),
              c.ok ? std::nullopt : std::optional(ErrorCode::CONFIGURATION_REQUIRED));
  }
}

TEST(JudgeProbeResponse, StatusFramingAndBody) {
  // With an empty body expected, a single stray body byte is enough to fail a row, while rows with
  // the right status and an empty body stand or fall by their framing.
  const HealthTarget t = target("https://a.test/", 204, kEmptyDigest, "a");
  // Head for the chunked rows, to which each adds its chunks. Used bare it is a failing row
  // itself: the head is complete, but no zero-size chunk has ended the body.
  const std::string kChunked = "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string response;
    bool ok;
  };
  // The huge sizes catch arithmetic done before the range check. For a chunk of 2^64 - 2 bytes,
  // adding 2 for its line end in 64 bits gives 0, which would seem to fit in whatever was
  // received; 2^64 - 1 gives 1. 2^64 itself does not fit in 64 bits and must fail while parsing.
  // The over-long row has the right status and an empty body, so its size alone refuses it.
  const Case cases[] = {
      {"empty body by length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true},
      {"empty body to the close", "HTTP/1.0 204 X\r\n\r\n", true},
      {"last chunk only", "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"header names in any case", "HTTP/1.1 204 X\r\ncontent-LENGTH:  0 \r\n\r\n", true},
      {"another status", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"a body with another digest", "HTTP/1.1 204 X\r\nContent-Length: 1\r\n\r\nx", false},
      {"shorter than its length", "HTTP/1.1 204 X\r\nContent-Length: 5\r\n\r\n", false},
      {"unfinished chunks", "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx", false},
      {"bad chunk size", "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      // Sizes at the top of the range: nothing may add to them without wrapping.
      {"chunk size 2^64 - 2", kChunked + "fffffffffffffffe\r\nab", false},
      {"chunk size 2^64 - 1", kChunked + "ffffffffffffffff\r\nab\r\n0\r\n\r\n", false},
      {"chunk size 2^64 - 1 with an extension", kChunked + "FFFFFFFFFFFFFFFF;x=1\r\n\r\n", false},
      {"chunk size 2^64", kChunked + "10000000000000000\r\n\r\n", false},
      {"chunk size 2^63", kChunked + "8000000000000000\r\nab\r\n", false},
      {"chunk one byte longer than what came", kChunked + "3\r\nab\r\n0\r\n\r\n", false},
      {"chunk without its line end", kChunked + "2\r\nab", false},
      {"empty chunk size", kChunked + "\r\n\r\n", false},
      {"empty chunked body", kChunked, false},
      {"length 2^64 - 1", "HTTP/1.1 204 X\r\nContent-Length: 18446744073709551615\r\n\r\n", false},
      {"length 2^64", "HTTP/1.1 204 X\r\nContent-Length: 18446744073709551616\r\n\r\n", false},
      {"empty length", "HTTP/1.1 204 X\r\nContent-Length: \r\n\r\n", false},
      {"negative length", "HTTP/1.1 204 X\r\nContent-Length: -1\r\n\r\n", false},
      {"signed length", "HTTP/1.1 204 X\r\nContent-Length: +0\r\n\r\n", false},
      {"last chunk with an extension", kChunked + "0;x=1\r\n\r\n", true},
      {"length with leading zeros", "HTTP/1.1 204 X\r\nContent-Length: 000\r\n\r\n", true},
      {"another coding", "HTTP/1.1 204 X\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"no end of head", "HTTP/1.1 204 X\r\n", false},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", false},
      {"status not three digits", "HTTP/1.1 20 X\r\n\r\n", false},
      {"longer than the limit",
       "HTTP/1.1 204 X\r\nX-Pad: " + std::string(kProbeResponseLimit, 'p') + "\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrong status, bad framing, wrong digest and excess size all end in the same code, so the row
    // name is what tells them apart.
    EXPECT_EQ(failureCode(judgeProbeResponse(c.response, t)),
              c.ok ? std::nullopt : std::optional(ErrorCode::CONNECT_TIMEOUT));
  }
}

// The digest of a file, remembered: the stand-in core is large and shipped by every test.
std::string digestOf(const std::string& path) {
  // The key is the path, not the content, so this suits programs that stay unchanged during the
  // run. A file that a test rewrites would keep its first digest here.
  static std::map<std::string, std::string> known;
  if (auto it = known.find(path); it != known.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return known[path] = sha256Hex(bytes.str()).value();
}

// The stand-in core shipped in a scratch application, and health targets on loopback servers.
class ProbeRunnerTest : public ::testing::Test {
 protected:
  ProbeRunnerTest() {
    // The directory must exist before ship() copies into it, and its last part matches the target
    // named in the manifest entry.
    native_ = dir_.file("native/linux-x64");
    fs::create_directories(native_);
    // Tests that ship nothing themselves get a core that really listens.
    ship(KN_STANDIN_XRAY);
  }

  // Ships `program` as the core and lists its digest.
  void ship(const std::string& program) {
    // copy_file without an overwrite option fails when the destination exists, and tests ship more
    // than once into the same directory.
    fs::remove(native_ + "/xray");
    fs::copy_file(program, native_ + "/xray");
    // Replaces the whole list, so a helper entry from an earlier step is dropped too; a test that
    // wants a helper must add it after this call. The digest is taken from the source program,
    // which the fresh copy equals.
    manifest_.components = {NativeComponent{"linux-x64", "core", "xray", digestOf(program)}};
  }

  // Loads the runtime anew on each call, so a program shipped just before is the one that gets
  // verified and run.
  Result<ProbeResult> probe(const std::vector<HealthTarget>& targets, const ProxyNode& node,
                            const Context& ctx = Context::background()) {
    Result<CoreRuntime> runtime = LoadCoreRuntime(native_, manifest_);
    // A load failure comes back as the probe's own error, so callers check one result for both
    // stages.
    if (!runtime.ok()) return std::move(runtime).error();
    // The runner trusts the test PKI's authority, passes on this process's id (0) and adds no
    // environment entries. It keeps references to the clock and the random source, which both
    // outlive this local object.
    ProbeRunner runner(*runtime, clock_, osRandom(), {pki_.caPEM(), 0, {}});
    return runner.Probe(ctx, targets, node);
  }

  ScratchDir dir_;
  std::string native_;
  NativeManifest manifest_;
  SystemClock clock_;
  // Signs the loopback servers' certificates and supplies the authority the runner trusts; with
  // two different instances TLS verification would fail.
  TestPKI pki_;
};

TEST_F(ProbeRunnerTest, HealthyThroughTheFirstTargetThatAnswers) {
  LoopbackTLSServer wrong(pki_, [](TLSConnection& c) { answer(c, 200, ""); });  // 204 expected
  LoopbackTLSServer right(pki_, [](TLSConnection& c) { answer(c, 204, ""); });
  Result<ProbeResult> result =
      probe({target(wrong.url("/generate_204"), 204, kEmptyDigest, "a"),
             target(right.url("/generate_204"), 204, kEmptyDigest, "b")},
            trojanNode());
  ASSERT_TRUE(result.ok()) << result.error().describe();
  EXPECT_TRUE(result->Healthy);
  ASSERT_TRUE(result->LatencyMs.has_value());
  EXPECT_GE(*result->LatencyMs, 0);
  // Latency is held in a floating type but must be a whole number of milliseconds.
  EXPECT_EQ(*result->LatencyMs, std::round(*result->LatencyMs));
  // One connection each shows that the failed target was tried once, without a retry, and that the
  // probe then moved on to the next.
  EXPECT_EQ(wrong.connections(), 1);
  EXPECT_EQ(right.connections(), 1);
}

TEST_F(ProbeRunnerTest, BodyLimitAndDigest) {
  const std::string full(kProbeBodyLimit, 'b');
  // One byte over the limit, listed below with its own correct digest, so that its length is the
  // sole reason for the failure.
  const std::string over(kProbeBodyLimit + 1, 'b');
  struct Case {
    const char* name;
    std::string body;
    bool chunked;
    std::string digest;
    bool healthy;
  };
  const Case cases[] = {
      {"65,536 bytes", full, false, sha256Hex(full).value(), true},
      {"65,536 bytes in chunks", full, true, sha256Hex(full).value(), true},
      {"65,537 bytes", over, false, sha256Hex(over).value(), false},
      {"another body", "x", false, kEmptyDigest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the current row, so the server is created inside the loop and is gone
    // before the row changes.
    LoopbackTLSServer server(pki_, [&](TLSConnection& conn) { answer(conn, 200, c.body, c.chunked); });
    // Both targets lead to the same answer. Otherwise a healthy second target would hide the
    // failure of the first.
    Result<ProbeResult> result = probe({target(server.url("/a"), 200, c.digest, "a"),
                                        target(server.url("/b"), 200, c.digest, "b")},
                                       trojanNode());
    // A target that answers wrongly is not an error of the probe: the result is still ok, but
    // unhealthy and without a latency.
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_EQ(result->Healthy, c.healthy);
    EXPECT_EQ(result->LatencyMs.has_value(), c.healthy);
  }
}

// An answer whose head and framing say it is whole ends the read: a server that then closes
// without TLS's closing message, or keeps the connection open, has still answered. Only a body
// that runs to the end of the stream needs that end to be a proper one.
TEST_F(ProbeRunnerTest, AnAnswerWholeByItsFramingNeedsNoProperClose) {
  // Notify leaves the closing to the server once the handler returns, Abrupt ends the stream
  // without TLS's closing message, and HeldOpen waits for the client to close first.
  enum class End { Notify, Abrupt, HeldOpen };
  struct Case {
    const char* name;
    std::string answer;
    End end;
    bool healthy;
  };
  // In HTTP a 204 has no body, so the blank line after the headers completes the answer even
  // without a length.
  const std::string noBody = "HTTP/1.1 204 No Content\r\nServer: x\r\n\r\n";
  const std::string withLength = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
  // With neither a length nor chunks, the end of the stream is the body's only boundary. An abrupt
  // end could mean a cut-off body, so the fetch must fail even though the bytes received match the
  // digest.
  const std::string toTheEnd = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"204 without a length, closed properly", noBody, End::Notify, true},
      {"204 without a length, closed abruptly", noBody, End::Abrupt, true},
      {"204 without a length, held open", noBody, End::HeldOpen, true},
      {"a length of 0, closed abruptly", withLength, End::Abrupt, true},
      {"a length of 0, held open", withLength, End::HeldOpen, true},
      {"the last chunk, closed abruptly", chunked, End::Abrupt, true},
      {"a head cut short, closed abruptly", "HTTP/1.1 204 No Content\r\n", End::Abrupt, false},
      {"a body to the end of the stream, closed properly", toTheEnd, End::Notify, true},
      {"a body to the end of the stream, closed abruptly", toTheEnd, End::Abrupt, false},
      // Sizes the peer may choose at the very top of the range: a failed fetch, read after read.
      {"a chunk size of 2^64 - 2, closed abruptly",
       "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffe\r\nab", End::Abrupt,
       false},
      {"a chunk size of 2^64 - 1, closed properly",
       "HTTP/1.1 204 X\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nab\r\n", End::Notify,
       false},
      {"a length of 2^64 - 1, closed abruptly",
       "HTTP/1.1 204 X\r\nContent-Length: 18446744073709551615\r\n\r\nab", End::Abrupt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows that are not a 204 answer 200 with an empty body.
    const std::int64_t status = c.answer.rfind("HTTP/1.1 200", 0) == 0 ? 200 : 204;
    LoopbackTLSServer server(pki_, [&](TLSConnection& conn) {
      if (!conn.readRequest() || !conn.write(c.answer)) return;
      if (c.end == End::Abrupt) conn.endWithoutNotify();
      // The server does not end the connection here, so a client that read on for the end of the
      // stream would run into the two-second target limit. A healthy result shows that it stopped
      // at the framing.
      if (c.end == End::HeldOpen) conn.waitForClose();
    });
    Result<ProbeResult> result = probe({target(server.url("/a"), status, kEmptyDigest, "a"),
                                        target(server.url("/b"), status, kEmptyDigest, "b")},
                                       trojanNode());
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_EQ(result->Healthy, c.healthy);
  }
}

// The blocks run in order and share the scratch directory. The server would answer correctly if it
// were reached, so its count of zero at the end proves that these failures came earlier.
TEST_F(ProbeRunnerTest, FailuresBeforeAnyTargetIsFetched) {
  LoopbackTLSServer server(pki_, [](TLSConnection& c) { answer(c, 204, ""); });
  const std::vector<HealthTarget> targets = {target(server.url("/a"), 204, kEmptyDigest, "a"),
                                             target(server.url("/b"), 204, kEmptyDigest, "b")};
  {
    SCOPED_TRACE("targets are checked before anything starts");
    // This program would fail with COMPONENTS_UNAVAILABLE if it were started, so the configuration
    // error proves that the targets were judged first.
    ship("/bin/true");
    EXPECT_EQ(failureCode(probe({targets[0]}, trojanNode())), ErrorCode::CONFIGURATION_REQUIRED);
  }
  {
    SCOPED_TRACE("a core that exits at once");
    // It exits successfully but without opening the listener, which counts as a failed component.
    ship("/bin/true");
    EXPECT_EQ(failureCode(probe(targets, trojanNode())), ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  // A working core again, so that the next error can come from the node and not from the child.
  ship(KN_STANDIN_XRAY);
  {
    SCOPED_TRACE("a node without UDP");
    ProxyNode node = trojanNode();
    node.udp = false;
    EXPECT_EQ(failureCode(probe(targets, node)), ErrorCode::NO_COMPATIBLE_NODES);
  }
  {
    SCOPED_TRACE("the core changed after it was loaded");
    Result<CoreRuntime> runtime = LoadCoreRuntime(native_, manifest_);
    ASSERT_TRUE(runtime.ok()) << runtime.error().describe();
    ProbeRunner runner(*runtime, clock_, osRandom(), {pki_.caPEM(), 0, {}});
    // The runner still holds the digest from loading, and one appended byte makes the file differ
    // from it. The temporary stream closes at the end of this statement, so the byte is in the
    // file before the probe hashes it.
    std::ofstream(native_ + "/xray", std::ios::app) << "x";
    EXPECT_EQ(failureCode(runner.Probe(Context::background(), targets, trojanNode())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  {
    SCOPED_TRACE("a runtime that does not load");
    // Relies on the block before: the core still has the extra byte while the manifest lists the
    // old digest.
    EXPECT_EQ(failureCode(LoadCoreRuntime(native_, manifest_)), ErrorCode::COMPONENTS_UNAVAILABLE);
    EXPECT_EQ(failureCode(probeFunction(nullptr, targets)(Context::background(), trojanNode())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  EXPECT_EQ(server.connections(), 0);
}

// The child is started with exactly this argument vector, environment and working directory:
// the core itself when the manifest lists no helper, otherwise the helper's "probe-core" with
// the client's process id.
TEST_F(ProbeRunnerTest, TheChildGetsExactlyItsArgumentsEnvironmentAndDirectory) {
  LoopbackTLSServer server(pki_, [](TLSConnection& c) { answer(c, 204, ""); });
  const std::vector<HealthTarget> targets = {target(server.url("/a"), 204, kEmptyDigest, "a"),
                                             target(server.url("/b"), 204, kEmptyDigest, "b")};
  // The runtime makes its paths absolute, so the expected arguments, asset location and working
  // directory are built from the same form.
  const std::string native = fs::absolute(native_).lexically_normal().string();
  struct Case {
    const char* name;
    bool helper;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"the core", false,
       {native + "/xray", "run", "-format", "json", "-config", "stdin:"}},
      {"the helper's probe-core", true, {native + "/helper", "probe-core", "4242"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the manifest to the core alone, so the helper entry must be added after this call.
    ship(KN_PROBE_CHILD_RECORDER);
    if (c.helper) {
      fs::remove(native_ + "/helper");
      fs::copy_file(KN_PROBE_CHILD_RECORDER, native_ + "/helper");
      manifest_.components.push_back(NativeComponent{"linux-x64", "helper", "helper",
                                                     digestOf(KN_PROBE_CHILD_RECORDER)});
    }
    // Removes the record of the previous row; otherwise a child that never started could pass on
    // old lines.
    fs::remove(native_ + "/launch.txt");
    Result<CoreRuntime> runtime = LoadCoreRuntime(native_, manifest_);
    ASSERT_TRUE(runtime.ok()) << runtime.error().describe();
    // The process id shows up in the helper's arguments only; the row for the bare core expects
    // none.
    ProbeRunner runner(*runtime, clock_, osRandom(), {pki_.caPEM(), 4242, {}});
    // The recorder exits without listening.
    EXPECT_EQ(failureCode(runner.Probe(Context::background(), targets, trojanNode())),
              ErrorCode::COMPONENTS_UNAVAILABLE);
    std::ifstream in(native_ + "/launch.txt");
    std::vector<std::string> arguments, environment, directory;
    // Each prefix is four characters long, hence the common offset. Lines keep their order, so the
    // comparisons below check order as well as content.
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("arg=")) arguments.push_back(line.substr(4));
      if (line.starts_with("env=")) environment.push_back(line.substr(4));
      if (line.starts_with("cwd=")) directory.push_back(line.substr(4));
    }
    EXPECT_EQ(arguments, c.arguments);
    // Comparing the whole list shows that nothing is inherited from the test's own environment.
    EXPECT_EQ(environment, (std::vector<std::string>{"LANG=C", "XRAY_LOCATION_ASSET=" + native}));
    // Collected as a list, so a missing or repeated directory line fails too.
    EXPECT_EQ(directory, std::vector<std::string>{native});
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ProbeRunnerTest, CallerEndingDuringTheSecondTargetIsCancelled) {
  CancelSource caller;
  // Status 500 is not the expected 204, so the probe goes on to the second target.
  LoopbackTLSServer first(pki_, [](TLSConnection& c) { answer(c, 500, ""); });
  LoopbackTLSServer second(pki_, [&](TLSConnection& c) {
    // Cancels from the server's thread once the second connection is being served, then holds that
    // connection open, so the fetch cannot finish with an answer of its own.
    caller.cancel();
    c.waitForClose();
  });
  // Without the cancellation the result would be merely unhealthy. The caller's ending must
  // surface as an error instead.
  EXPECT_EQ(failureCode(probe({target(first.url("/a"), 204, kEmptyDigest, "a"),
                               target(second.url("/b"), 204, kEmptyDigest, "b")},
                              trojanNode(), caller.context())),
            ErrorCode::CANCELLED);
}

// A SOCKS5 server on loopback that answers each step with the bytes the test gives.
class ScriptedSocks {
 public:
  // The explicit length keeps the zero byte, which would otherwise end the literal after one byte.
  // The default answer is version 1, status 0: password accepted.
  explicit ScriptedSocks(std::string methodAnswer, std::string authAnswer = std::string("\x01\x00", 2))
      : method_(std::move(methodAnswer)), auth_(std::move(authAnswer)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_.get(), 4);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // Binding with port 0 lets the system pick a free port, which is read back here. The thread
    // starts after that, and since the socket already listens, a client may connect before accept
    // runs.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // Takes a single connection, so each fetch needs a server of its own.
      UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      char greeting[3];
      // A greeting that offers one method has three bytes: the version, the count 1 and the
      // method.
      if (::recv(c.get(), greeting, 3, MSG_WAITALL) != 3) return;
      ::send(c.get(), method_.data(), method_.size(), MSG_NOSIGNAL);
      // The largest password message is 513 bytes: version, two length bytes and up to 255 bytes
      // each for name and password. Its content is not checked.
      char buf[600];
      if (::recv(c.get(), buf, sizeof buf, 0) > 0) {
        ::send(c.get(), auth_.data(), auth_.size(), MSG_NOSIGNAL);
      }
      // Reads until the client closes, so that the client has to fail on the scripted bytes and
      // not on a lost connection.
      while (::recv(c.get(), buf, sizeof buf, 0) > 0) {
      }
    });
  }
  // Shutting down the listener wakes a thread still waiting in accept when no client came. The
  // join then keeps the thread from using members that are being destroyed.
  ~ScriptedSocks() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string method_;
  std::string auth_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(FetchHealthTarget, SocksAnswersThatAreNotTheAgreedMethodFail) {
  const HealthTarget t = target("https://a.test/", 204, kEmptyDigest, "a");
  SystemClock clock;
  struct Case {
    const char* name;
    std::string method;
    std::string auth;
  };
  // The first row picks method 0, no authentication, which the client must refuse even though the
  // server would go on. The second is the standard's refusal, 0xff; the third accepts the method
  // but answers the password with a non-zero status.
  const Case cases[] = {
      {"no authentication offered back", std::string("\x05\x00", 2), std::string("\x01\x00", 2)},
      {"no acceptable method", "\x05\xff", std::string("\x01\x00", 2)},
      {"password refused", "\x05\x02", "\x01\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocks socks(c.method, c.auth);
    // Bounds a fetch that hangs. Running into this limit would give CANCELLED, so the expected
    // code also shows that the client gave up by itself.
    CancelSource limit(Context::background(), clock, seconds(2));
    EXPECT_EQ(failureCode(fetchHealthTarget(limit.context(), socks.port(), "user", "password-16chars!",
                                            t, "")),
              ErrorCode::CONNECT_TIMEOUT);
  }
  // This server would accept the method and the password, so the empty user name alone causes the
  // error; SOCKS5 carries names of 1 to 255 bytes.
  ScriptedSocks socks("\x05\x02");
  EXPECT_EQ(failureCode(fetchHealthTarget(Context::background(), socks.port(), "", "p", t, "")),
            ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove::desktop
