/*
 * Runs the download transport against a loopback TLS server and checks the headers it sends and
 * the failures it reports. `PackageServer` answers with a fixed body, or cuts, stalls or redirects
 * when a test has set it to, and records the requests it reads. The fixture owns the server and
 * its certificates, and `transport` builds a client that accepts them. One test drives
 * `ArtifactDownload` through the same server, so that resuming is proved against real sockets and
 * files. The last tests check tag, range and file helpers without a server.
 */
#include "client/desktop/core/update/download_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "client/base/mutex.h"
#include "client/base/sha256.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/core/http/testing/loopback_tls_server.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/testing/signed_release.h"

namespace kestrove::desktop {
namespace {

using testing::LoopbackTLSServer;
using testing::ReceivedRequest;
using testing::TestPKI;
using testing::TLSConnection;

std::string package(std::size_t size) {
  std::string body(size, '\0');
  // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
  // Data resumed a few bytes off therefore differs from what the test expects.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return body;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves `body` with a strong tag; honours "Range" from an offset. The first `cutOnce` answers
// stop after `cutAt` bytes and close the connection.
class PackageServer {
 public:
  // The callback captures `this`, so the server must not be moved or outlive the state that
  // `serve` uses.
  PackageServer(const TestPKI& pki, std::string body)
      : body_(std::move(body)), server_(pki, [this](TLSConnection& c) { serve(c); }) {}

  std::string url() const { return server_.url("/kn.deb"); }
  std::string origin() const { return server_.url("/"); }
  void cut(std::size_t at, int times) {
    cutAt_ = at;
    cuts_ = times;
  }
  void stallAfter(std::size_t at) { stallAt_ = at; }
  void redirect() { redirect_ = true; }
  std::vector<ReceivedRequest> requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve(TLSConnection& c) {
    auto request = c.readRequest();
    if (!request) return;
    {
      MutexLock lock(mu_);
      requests_.push_back(*request);
    }
    if (redirect_) {
      c.write("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
      return;
    }
    std::size_t from = 0;
    if (auto range = request->values("Range"); !range.empty()) {
      // Skips the six characters of "bytes="; for "bytes=1000-" `stoul` reads 1000 and stops at
      // the dash.
      from = std::stoul(range.front().substr(6));
    }
    std::string head;
    if (from > 0) {
      // The last position is inclusive: from 1000 in a body of 3145745 bytes the header reads
      // "bytes 1000-3145744/3145745".
      head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
             std::to_string(body_.size() - 1) + "/" + std::to_string(body_.size()) + "\r\n";
    } else {
      head = "HTTP/1.1 200 OK\r\n";
    }
    // The full remaining length is promised even when the answer will be cut, which lets the
    // client tell a truncated body from a finished one.
    head += "Content-Length: " + std::to_string(body_.size() - from) +
            "\r\nETag: \"pkg-1\"\r\nConnection: close\r\n\r\n";
    if (!c.write(head)) return;
    std::string_view rest = std::string_view(body_).substr(from);
    // `fetch_sub` yields the value before the decrement, so a count of 1 cuts one answer. Later
    // answers take it below zero, which still means no cut.
    if (cuts_.fetch_sub(1) > 0) {
      // `cutAt_` is a position in the whole body, whereas `stallAt_` below counts from the start
      // of this answer.
      c.write(rest.substr(0, cutAt_ - from));
      return;  // the connection closes mid-body
    }
    if (stallAt_ > 0) {
      c.write(rest.substr(0, stallAt_));
      // Holding the connection open gives the client silence instead of an end of stream, so its
      // idle limit has to act.
      c.waitForClose();
      return;
    }
    c.write(rest);
  }

  const std::string body_;
  // These switches are atomic so that a test can change them while `serve` reads them on another
  // thread.
  std::atomic<std::size_t> cutAt_{0};
  std::atomic<int> cuts_{0};
  std::atomic<std::size_t> stallAt_{0};
  std::atomic<bool> redirect_{false};
  Mutex mu_;
  std::vector<ReceivedRequest> requests_ KN_GUARDED_BY(mu_);
  // Declared last, so it starts after the state its callback uses and is destroyed before it.
  LoopbackTLSServer server_;
};

class DownloadTransportTest : public ::testing::Test {
 protected:
  DownloadTransportTest() : server_(pki_, body_) {}

  std::shared_ptr<HTTPSDownloadTransport> transport(DownloadLimits limits = {}) {
    // The test authority's certificate is passed in so that the handshake with the loopback server
    // can succeed.
    return std::make_shared<HTTPSDownloadTransport>(clock_, limits, pki_.caPEM());
  }

  TestPKI pki_;
  SystemClock clock_;
  // The odd length leaves a short final piece for any even buffer size. It must be declared before
  // `server_`, which is built from it.
  const std::string body_ = package(3 * 1024 * 1024 + 17);
  PackageServer server_;
};

TEST_F(DownloadTransportTest, SendsTheDownloadHeadersAndStreamsTheBody) {
  auto t = transport();
  auto r = t->Open(Context::background(), server_.url(), 1000, std::string("\"pkg-1\""));
  ASSERT_TRUE(r.ok()) << r.error().describe();
  EXPECT_EQ(r->Status, 206);
  EXPECT_EQ(r->Headers["Content-Range"], "bytes 1000-" + std::to_string(body_.size() - 1) + "/" +
                                             std::to_string(body_.size()));
  // The server writes "ETag"; the lookup uses the canonical spelling, in which only the first
  // letter is a capital.
  EXPECT_EQ(r->Headers["Etag"], "\"pkg-1\"");
  std::string got;
  std::array<char, kDownloadChunkBytes> buffer{};
  for (;;) {
    auto n = r->Body->Read(Context::background(), buffer);
    ASSERT_TRUE(n.ok()) << n.error().describe();
    // A successful read of zero bytes marks the end of the body.
    if (*n == 0) break;
    got.append(buffer.data(), *n);
  }
  r->Body->Close();
  EXPECT_EQ(got, body_.substr(1000));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& q = requests[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.values("User-Agent"), std::vector<std::string>{"quillmere-updater/0.1"});
  // Offsets and digests refer to the file's own bytes, so a compressed answer would break both.
  EXPECT_EQ(q.values("Accept-Encoding"), std::vector<std::string>{"identity"});
  EXPECT_EQ(q.values("Range"), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(q.values("If-Range"), std::vector<std::string>{"\"pkg-1\""});
}

TEST_F(DownloadTransportTest, AFirstRequestHasNoRangeAndARedirectIsAnAnswer) {
  auto t = transport();
  {
    // A tag is supplied on purpose: with offset 0 there is nothing to resume, and neither range
    // header may be sent.
    auto r = t->Open(Context::background(), server_.url(), 0, std::string("\"pkg-1\""));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Status, 200);
  }
  EXPECT_TRUE(server_.requests().at(0).values("Range").empty());
  EXPECT_TRUE(server_.requests().at(0).values("If-Range").empty());
  server_.redirect();
  auto r = t->Open(Context::background(), server_.url(), 0, std::nullopt);
  ASSERT_TRUE(r.ok());
  // Getting the 302 itself shows that the transport did not follow the redirect.
  EXPECT_EQ(r->Status, 302);
}

TEST_F(DownloadTransportTest, RefusesBadAddressesAndEndedContexts) {
  auto t = transport();
  EXPECT_EQ(failureCode(t->Open(Context::background(), "http://127.0.0.1/x", 0, std::nullopt)),
            ErrorCode::INVALID_INPUT);
  CancelSource ended;
  ended.cancel();
  EXPECT_EQ(failureCode(t->Open(ended.context(), server_.url(), 0, std::nullopt)),
            ErrorCode::CANCELLED);
  testing::UnansweredListener silent;
  DownloadLimits quick;
  // A short connect limit keeps the test quick, as the listener never answers.
  quick.connect = milliseconds(200);
  EXPECT_EQ(failureCode(transport(quick)->Open(Context::background(), silent.url(), 0,
                                               std::nullopt)),
            ErrorCode::UPDATE_DOWNLOAD_FAILED);
}

TEST_F(DownloadTransportTest, AStalledBodyFailsWithinTheIdleLimit) {
  server_.stallAfter(100000);
  DownloadLimits quick;
  quick.idle = milliseconds(300);
  auto r = transport(quick)->Open(Context::background(), server_.url(), 0, std::nullopt);
  ASSERT_TRUE(r.ok());
  std::array<char, kDownloadChunkBytes> buffer{};
  std::size_t total = 0;
  // Starts as a success only because `Result` needs a value; the loop overwrites it before it is
  // tested.
  Result<std::size_t> n = std::size_t{0};
  do {
    n = r->Body->Read(Context::background(), buffer);
    if (n.ok()) total += *n;
  } while (n.ok() && *n > 0);
  // The loop also ends on a clean zero-byte read, so this check tells a timeout from a normal end.
  // The total then shows that bytes sent before the stall were delivered.
  EXPECT_EQ(failureCode(n), ErrorCode::UPDATE_DOWNLOAD_FAILED);
  EXPECT_EQ(total, 100000u);
}

// The whole road: a transfer whose connection is cut is reported, keeps its bytes and resumes
// from them with the server's tag.
TEST_F(DownloadTransportTest, AnInterruptedDownloadResumesWhereItStopped) {
  ScratchDir scratch;
  BuildConfig build = testing::releaseTestBuild(Ed25519PrivateKey::generate().value(),
                                                Ed25519PrivateKey::generate().value());
  build.trustedUpdateOrigins = {server_.origin()};
  protocol::Artifact artifact = testing::testArtifact("kn-1.3.0", "1.3.0");
  artifact.url = server_.url();
  // Size and digest come from the served body, so the finished file can pass verification.
  artifact.bytes = static_cast<std::int64_t>(body_.size());
  artifact.sha256 = sha256Hex(body_).value();
  ArtifactDownload download(scratch.file("updates"), build, transport(), clock_, diskFreeBytes);
  ASSERT_TRUE(download.Select(artifact).ok());

  // One answer stops at 1000000 of 3145745 bytes; the next request finds the count used up and
  // gets the remaining 2145745.
  server_.cut(1'000'000, 1);
  EXPECT_EQ(failureCode(download.Start(Context::background())), ErrorCode::UPDATE_DOWNLOAD_FAILED);
  EXPECT_EQ(download.View().status, "failed");
  EXPECT_EQ(download.View().received, 1'000'000);

  ASSERT_TRUE(download.Start(Context::background()).ok());
  EXPECT_EQ(download.View().status, "ready");
  auto path = download.VerifiedPath(artifact);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(readFile(*path), body_);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].values("Range"), std::vector<std::string>{"bytes=1000000-"});
  EXPECT_EQ(requests[1].values("If-Range"), std::vector<std::string>{"\"pkg-1\""});
}

TEST(DownloadHeaderTest, EntityTagsAndRanges) {
  struct TagCase {
    const char* tag;
    bool strong;
  };
  // Only a quoted, non-empty tag counts as strong: the weak prefix, missing quotes, an inner quote
  // and a control character are each refused.
  constexpr TagCase kTags[] = {
      {"\"abc\"", true},     {"W/\"abc\"", false}, {"\"\"", false},
      {"abc", false},        {"\"a\"b\"", false},  {"\"a\rb\"", false},
  };
  for (const TagCase& c : kTags) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(strongEntityTag(c.tag), c.strong);
  }
  // The limit falls at 500 characters between the quotes, 502 in all.
  EXPECT_TRUE(strongEntityTag("\"" + std::string(500, 'x') + "\""));
  EXPECT_FALSE(strongEntityTag("\"" + std::string(501, 'x') + "\""));

  struct RangeCase {
    const char* value;
    bool parses;
  };
  // The refused values include an unknown total, a trailing space, a plus sign and a total too
  // large for 64 bits.
  constexpr RangeCase kRanges[] = {
      {"bytes 1000-4999/5000", true}, {"bytes 1000-4999/*", false}, {"bytes=1000-4999/5000", false},
      {"bytes -4999/5000", false},    {"bytes 1-2/3 ", false},      {"bytes 1-2/99999999999999999999", false},
      {"bytes +1-2/3", false},
  };
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parseContentRange(c.value).has_value(), c.parses);
  }
  const auto r = parseContentRange("bytes 1000-4999/5000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 1000u);
  EXPECT_EQ(r->last, 4999u);
  EXPECT_EQ(r->total, 5000u);
  EXPECT_EQ(canonicalHeaderName("content-range"), "Content-Range");
  EXPECT_EQ(canonicalHeaderName("ETAG"), "Etag");
}

TEST(DownloadFileTest, OpensOnlyASingleRegularFile) {
  ScratchDir scratch;
  const std::string part = scratch.file("pending.part");
  {
    auto fd = openDownloadFile(part);
    ASSERT_TRUE(fd.ok());
    struct stat info {};
    ASSERT_EQ(::fstat(fd->get(), &info), 0);
    // The mask drops the file type bits; what remains must be access for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Held exclusively while open.
    EXPECT_FALSE(openDownloadFile(part).ok());
  }
  EXPECT_TRUE(safeDownloadSlot(part));
  const std::string link = scratch.file("second");
  // A second hard link raises the link count to 2, so the same file could be changed under another
  // name. Removing it below leaves the symbolic link as the sole reason for the next refusal.
  ASSERT_EQ(::link(part.c_str(), link.c_str()), 0);
  EXPECT_EQ(failureCode(openDownloadFile(part)), ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_FALSE(safeDownloadSlot(part));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  const std::string sym = scratch.file("sym");
  ASSERT_EQ(::symlink(part.c_str(), sym.c_str()), 0);
  EXPECT_EQ(failureCode(openDownloadFile(sym)), ErrorCode::UPDATE_VERIFY_FAILED);
  EXPECT_FALSE(safeDownloadSlot(sym));
  EXPECT_FALSE(safeDownloadSlot(scratch.file("missing")));
  EXPECT_TRUE(diskFreeBytes(scratch.path()).ok());
}

}  // namespace
}  // namespace kestrove::desktop
