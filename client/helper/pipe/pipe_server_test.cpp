#include "client/helper/pipe/pipe_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/ed25519.h"
#include "client/base/random.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/os/files.h"
#include "client/helper/os/process.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/pipe/testing/test_peer.h"
#include "client/helper/session/testing/fake_world.h"

namespace kestrove::helper {
namespace {

using kestrove::ScratchDir;
using testing::FakeWorld;

using testing::PeerRun;
constexpr const char* kPeerProgram = testing::kTestPeerProgram;

// A server on a socket of a scratch tree, serving a session over the fake world, whose verified
// client is a copy of the stand-in client installed in the tree.
class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest() {
    build_ = startBuild();
    installation_ = testing::installTestClient(dir_.path(), build_);
    appDir_ = installation_.appRoot;
    client_ = installation_.appExecutable;
    isProtected_ = [root = dir_.path()](const std::string& path) {
      return protectedFile(path, {root});
    };
    identity_ = std::make_unique<ServerIdentity>(dir_.file("state"), dir_.file("service"),
                                                 isProtected_);
    EXPECT_TRUE(identity_->ensure().ok());
    verifier_ = std::make_unique<PeerVerifier>(installation_, isProtected_);
    session_ = std::make_unique<SessionService>(SessionOptions{.build = build_, .ready = true},
                                                std::nullopt, world_, world_, world_, clock_,
                                                random_);
    server_ = std::make_unique<PipeServer>(
        ServerParts{build_, true, *verifier_, *identity_, *session_, peerForConnection}, clock_);
    Result<UniqueFd> listener = listenIPC(socket_);
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) listener_ = std::move(listener).value();
    loop_ = std::thread([this] { server_->acceptLoop(stop_.context(), listener_.get()); });
  }
  ~PipeServerTest() override {
    stop_.cancel();
    loop_.join();
    server_->waitForConnections();
  }

  // Runs `program` as the client would be run, with `arguments` after its name.
  PeerRun runPeer(const std::string& program, const std::vector<std::string>& arguments = {},
                  const std::vector<std::string>& extra = {}) {
    return testing::runTestPeer(program, arguments, socket_, extra, clock_);
  }

  protocol::Response reply(const std::string& line) {
    protocol::Response response;
    EXPECT_TRUE(protocol::decodeResponse(line, response).ok()) << line;
    return response;
  }

  Ed25519PublicKey publicKey() {
    Result<Ed25519PublicKey> key =
        Ed25519PublicKey::fromPEM(kestrove::readFile(identity_->publicPath()), true);
    EXPECT_TRUE(key.ok());
    return key.ok() ? *key : Ed25519PublicKey::fromRaw({});
  }

  // The client was answered: a signed hello reply and one reply.
  void expectServed(const PeerRun& run) {
    ASSERT_EQ(run.lines.size(), 2u);
    const protocol::Response hello = reply(run.lines[0]);
    EXPECT_TRUE(protocol::verifyHelloSignature(publicKey(), hello.signature, run.challenge,
                                               build_.productId, build_.buildId));
    EXPECT_TRUE(run.closed);
  }

  void expectRefused(const PeerRun& run) {
    EXPECT_TRUE(run.lines.empty()) << run.lines.front();
    EXPECT_TRUE(run.closed);
  }

  ScratchDir dir_;
  SystemClock clock_;
  OsRandom random_;
  FakeWorld world_;
  Build build_;
  std::string appDir_;
  std::string client_;
  Installation installation_;
  ProtectedFileTest isProtected_;
  std::string socket_ = dir_.file("helper.v1");
  std::unique_ptr<ServerIdentity> identity_;
  std::unique_ptr<PeerVerifier> verifier_;
  std::unique_ptr<SessionService> session_;
  std::unique_ptr<PipeServer> server_;
  UniqueFd listener_;
  CancelSource stop_;
  std::thread loop_;
};

TEST_F(PipeServerTest, TheInstalledClientGetsASignedHelloAndItsReply) {
  const PeerRun run = runPeer(client_, {"--hidden", "--autostart"});
  expectServed(run);
  const protocol::Response status = reply(run.lines[1]);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.state, "Disconnected");
  EXPECT_TRUE(status.ready);
  EXPECT_FALSE(status.owned);
  EXPECT_EQ(status.buildId, build_.buildId);
}

TEST_F(PipeServerTest, CallersThatAreNotTheInstalledClientGetNoReply) {
  // Another directory holding the very same bytes.
  const std::string copy = dir_.file("opt/elsewhere/kestrove-network");
  ASSERT_TRUE(copyFile(client_, copy, 0755).ok());
  ::chmod(dir_.file("opt/elsewhere").c_str(), 0755);

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"the client's build, another path", kPeerProgram, {}},
      {"a copy in another directory", copy, {}},
      {"an inspector flag", client_, {"--inspect=9229"}},
      {"an inspector flag in another letter case", client_, {"--hidden", "--INSPECT-brk"}},
      {"a flag the client does not have", client_, {"--hidden", "--verbose"}},
      {"a script to run", client_, {"--require", "x.js"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefused(runPeer(c.program, c.arguments));
  }
  // Still served, so the refusals were the callers'.
  expectServed(runPeer(client_, {"--updated", "--hidden", "--hidden"}));
}

TEST_F(PipeServerTest, AProcessOfAnotherProgramIsClosedWithoutAReply) {
  // This test program itself is not the client.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  char byte = 0;
  EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);
}

TEST_F(PipeServerTest, AChangedClientExecutableIsRefusedOnTheNextConnection) {
  expectServed(runPeer(client_));
  // One byte of the installed program changes: its digest is no longer the recorded one.
  std::string bytes = kestrove::readFile(client_);
  const std::size_t at = bytes.find("KN_TEST_PEER_PRODUCT");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 13] = 'Q';
  ASSERT_TRUE(writeFileAtomic(client_, bytes, 0755).ok());
  expectRefused(runPeer(client_));
}

TEST_F(PipeServerTest, ADirectoryThatLostItsProtectionRefusesAnUnchangedClient) {
  expectServed(runPeer(client_));
  // The client's own file status stays as cached; only the folder above it becomes writable.
  ASSERT_EQ(::chmod(appDir_.c_str(), 0775), 0);
  expectRefused(runPeer(client_));
  ASSERT_EQ(::chmod(appDir_.c_str(), 0755), 0);
  expectServed(runPeer(client_));
}

TEST_F(PipeServerTest, HelloLinesOfAnotherFormGetNoReply) {
  const std::string upper(48, 'A');
  const std::string good(48, 'a');
  const std::string id = "\"id\":\"" + std::string(48, '1') + "\"";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"upper-case challenge",
       R"({"action":"hello","challenge":")" + upper + R"(",)" + id +
           R"(,"productId":"kestrove-network","protocol":1})"},
      {"UUID challenge",
       R"({"action":"hello","challenge":"123e4567-e89b-12d3-a456-426614174000",)" + id +
           R"(,"productId":"kestrove-network","protocol":1})"},
      {"short challenge",
       R"({"action":"hello","challenge":"abcd",)" + id +
           R"(,"productId":"kestrove-network","protocol":1})"},
      {"another product",
       R"({"action":"hello","challenge":")" + good + R"(",)" + id +
           R"(,"productId":"other-network","protocol":1})"},
      {"another protocol",
       R"({"action":"hello","challenge":")" + good + R"(",)" + id +
           R"(,"productId":"kestrove-network","protocol":2})"},
      {"not a hello",
       R"({"action":"status","challenge":")" + good + R"(",)" + id +
           R"(,"productId":"kestrove-network","protocol":1})"},
      {"longer than 2048 bytes",
       R"({"action":"hello","challenge":")" + good + R"(",)" + id +
           R"(,"productId":"kestrove-network","protocol":1,"x":")" + std::string(2048, 'x') +
           R"("})"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    expectRefused(runPeer(client_, {}, {"KN_TEST_PEER_HELLO=" + line}));
  }
}

TEST_F(PipeServerTest, AForeignEnvelopeIsAnsweredWithTheState) {
  const std::string request = R"({"action":"status","id":"r1","productId":"other","protocol":1})";
  const PeerRun run = runPeer(client_, {}, {"KN_TEST_PEER_REQUEST=" + request});
  ASSERT_EQ(run.lines.size(), 2u);
  const protocol::Response answer = reply(run.lines[1]);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(answer.state, "Disconnected");
  EXPECT_EQ(answer.id, "r1");
}

TEST_F(PipeServerTest, TheThirteenthConcurrentConnectionIsClosedAtOnce) {
  std::vector<std::thread> holders;
  std::array<PeerRun, protocol::kMaxConnections> held;
  for (std::size_t i = 0; i < held.size(); ++i) {
    holders.emplace_back([this, i, &held] {
      held[i] = runPeer(client_, {}, {"KN_TEST_PEER_PAUSE_MS=3000"});
    });
  }
  const MonoTime until = clock_.monotonicNow() + seconds(10);
  while (server_->active() < protocol::kMaxConnections && clock_.monotonicNow() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(server_->active(), protocol::kMaxConnections);
  expectRefused(runPeer(client_));
  for (std::thread& t : holders) t.join();
  for (const PeerRun& run : held) expectServed(run);
}

TEST_F(PipeServerTest, WhatTheCallerRunsIsJudgedNotWhatItIsCalled) {
  // A library of the system's copied where anyone may write, preloaded into the client.
  const std::string open = dir_.file("open");
  ASSERT_TRUE(makeDirectories(open, 0777).ok());
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string library = open + "/libz.so.1";
  ASSERT_TRUE(copyFile("/lib/x86_64-linux-gnu/libz.so.1", library, 0755).ok());
  // The same bytes as the client at another place, mounted over the client's path in a mount
  // namespace of the caller's own.
  const std::string impostor = open + "/impostor";
  ASSERT_TRUE(copyFile(kPeerProgram, impostor, 0755).ok());

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"a preloaded library from an open directory", client_, {}, {"LD_PRELOAD=" + library}},
      {"another file under the client's name", "/usr/bin/unshare",
       {"-m", "--propagation", "private", "/bin/sh", "-c",
        "mount --bind " + impostor + " " + client_ + " && exec " + client_},
       {}},
      // A sanitizer build's leak check cannot run under a tracer; it is not what is tested here.
      {"traced", client_, {}, {"KN_TEST_PEER_TRACED=1", "ASAN_OPTIONS=detect_leaks=0"}},
      {"connected, then ran the client", impostor, {}, {"KN_TEST_PEER_HANDOFF=" + client_}},
      {"connected, then ran the client with the socket kept", impostor, {},
       {"KN_TEST_PEER_HANDOFF=" + client_, "KN_TEST_PEER_HANDOFF_KEEP=1"}},
      {"a command line longer than 32,768 bytes", client_,
       std::vector<std::string>(4200, "--hidden"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PeerRun> run =
        testing::tryTestPeer(c.program, c.arguments, socket_, c.extra, clock_);
    ASSERT_TRUE(run.has_value());
    expectRefused(*run);
  }
  // A command line just within the limit is the client's own.
  expectServed(runPeer(client_, std::vector<std::string>(3600, "--hidden")));
}

// Code of the caller's own: memory made executable at run time is served (the client's web view
// keeps such memory for its script engine); a page of the client's own code changed in the
// process, by the process itself or through its memory file, is refused.
TEST_F(PipeServerTest, ChangedCodeIsRefusedAndMemoryMadeExecutableIsNot) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"anonymous", true}, {"written", false}, {"memory-file", false}};
  for (const auto& [kind, served] : cases) {
    SCOPED_TRACE(kind);
    std::optional<PeerRun> run = testing::tryTestPeer(
        client_, {}, socket_, {std::string("KN_TEST_PEER_CODE=") + kind}, clock_);
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->closed) << "the stand-in could not make its code";
    if (served) {
      expectServed(*run);
    } else {
      expectRefused(*run);
    }
  }
}

// What a process maps is judged again once it changed: a library from an open directory loaded
// after an exchange that was served.
TEST_F(PipeServerTest, ALibraryLoadedAfterAServedExchangeIsRefused) {
  const std::string open = dir_.file("open");
  ASSERT_TRUE(makeDirectories(open, 0777).ok());
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string library = open + "/libz.so.1";
  ASSERT_TRUE(copyFile("/lib/x86_64-linux-gnu/libz.so.1", library, 0755).ok());
  const PeerRun run = runPeer(client_, {}, {"KN_TEST_PEER_THEN_LOAD=" + library});
  // The first exchange's two lines, nothing of the second.
  EXPECT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(run.closed);
}

// The installed client itself, held on a connection of this test's own: refused once traced, or
// when the connection is not open in it close-on-exec (someone else connected, then it ran).
TEST_F(PipeServerTest, TheRealClientIsRefusedWhenTracedOrWhenTheConnectionIsNotItsOwn) {
  const std::string path = dir_.file("own.v1");
  Result<UniqueFd> own = listenIPC(path);
  ASSERT_TRUE(own.ok());
  std::thread peer([&] { (void)testing::tryTestPeer(client_, {}, path, {}, clock_); });
  pollfd ready{own->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  UniqueFd connection(::accept4(own->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);
  Result<HeldPeer> held = holdPeer(connection.get());
  ASSERT_TRUE(held.ok()) << held.error().describe();
  EXPECT_TRUE(verifier_->verifyPeer(*held).ok());
  held->holdsConnection = false;
  EXPECT_EQ(failureCode(verifier_->verifyPeer(*held)), ErrorCode::PERMISSION_REQUIRED);
  held->holdsConnection = true;
  held->traced = true;
  EXPECT_EQ(failureCode(verifier_->verifyPeer(*held)), ErrorCode::PERMISSION_REQUIRED);
  connection.reset();
  peer.join();
}

TEST_F(PipeServerTest, ACallerSilentForTwoSecondsIsClosed) {
  expectRefused(runPeer(client_, {}, {"KN_TEST_PEER_HOLD_MS=2500"}));
  expectServed(runPeer(client_, {}, {"KN_TEST_PEER_HOLD_MS=500"}));
}

TEST_F(PipeServerTest, ACorruptKeyIsReplacedAndTheNewKeySigns) {
  const std::string oldPublic = kestrove::readFile(identity_->publicPath());
  ASSERT_TRUE(writeFileAtomic(identity_->keyPath(), "not a key", 0600).ok());
  expectServed(runPeer(client_));
  EXPECT_NE(kestrove::readFile(identity_->publicPath()), oldPublic);
  EXPECT_EQ(kestrove::modeOf(identity_->keyPath()), 0600u);
}

TEST_F(PipeServerTest, ThePublicKeyFileIsTheClientsAloneToRead) {
  const Ed25519PublicKey key = publicKey();
  ASSERT_EQ(::unlink(identity_->publicPath().c_str()), 0);
  const PeerRun run = runPeer(client_);
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_TRUE(protocol::verifyHelloSignature(key, reply(run.lines[0]).signature, run.challenge,
                                             build_.productId, build_.buildId));
  EXPECT_FALSE(kestrove::fileExists(identity_->publicPath()));
}

TEST_F(PipeServerTest, AMissingKeyClosesEveryHello) {
  ASSERT_EQ(::unlink(identity_->keyPath().c_str()), 0);
  expectRefused(runPeer(client_));
}

TEST(AcceptLoopTest, AFailingAcceptWaitsBeforeTheNextTry) {
  FakeClock clock;
  OsRandom random;
  FakeWorld world;
  const Build build = startBuild();
  SessionService session(SessionOptions{.build = build}, std::nullopt, world, world, world, clock,
                         random);
  PeerVerifier verifier(Installation{}, [](const std::string&) { return okStatus(); });
  ServerIdentity identity("/nonexistent", "/nonexistent",
                          [](const std::string&) { return okStatus(); });
  PipeServer server(ServerParts{build, false, verifier, identity, session, peerForConnection},
                    clock);
  // A socket that does not listen: it is always ready, and every accept on it fails.
  UniqueFd broken(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  CancelSource stop;
  std::thread loop([&] { server.acceptLoop(stop.context(), broken.get()); });
  const auto waitFor = [&](std::size_t failures) {
    for (int i = 0; i < 500 && server.acceptFailures() < failures; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  };
  waitFor(1);
  std::this_thread::sleep_for(milliseconds(100));
  // Without its time passing, the loop has not tried again.
  EXPECT_EQ(server.acceptFailures(), 1u);
  clock.advance(kAcceptRetryDelay);
  waitFor(2);
  EXPECT_EQ(server.acceptFailures(), 2u);
  stop.cancel();
  loop.join();
}

}  // namespace
}  // namespace kestrove::helper
