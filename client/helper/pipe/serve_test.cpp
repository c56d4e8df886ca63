/*
 * Runs the real serve() on a second thread against a fake network and scratch directories, with a
 * test peer program as its client. The fixture fills a ServeEnvironment, start() returns once the
 * socket listens, and finish() cancels the context and hands back the service's status. Tests that
 * expect serve() to fail early call it directly instead. The machine lock is also tested by
 * itself.
 */
#include "client/helper/pipe/serve.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/base/random.h"
#include "client/base/signal.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/os/machine_lock.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/pipe/testing/test_peer.h"
#include "client/helper/records/journal.h"
#include "client/helper/session/testing/fake_world.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper {
namespace {

using kestrove::ScratchDir;
using testing::FakeWorld;
using testing::Machine;
using testing::PeerRun;

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    world_.setAddress("reality.example.net", "198.51.100.7");
    build_ = startBuild();
    build_.controlHosts = {};
    env_.build = build_;
    env_.installation = testing::installTestClient(dir_.path(), build_);
    // The journal written by the first test names this same path, which serve() passes to
    // loadJournal.
    env_.installation.corePath = std::string(FakeWorld::kCorePath);
    env_.stateDir = dir_.file("state");
    env_.helperDir = dir_.file("service");
    env_.socketPath = dir_.file("helper.v1");
    env_.lockPath = machineLockPath(dir_.path(), build_.productId);
    env_.isProtected = [root = dir_.path()](const std::string& path) {
      return protectedFile(path, {root});
    };
    env_.network = &world_;
    env_.host = &world_;
    env_.paths = &world_;
    env_.clock = &clock_;
    env_.random = &random_;
    // A promise can be set only once, so a fixture can bring up one listening service.
    env_.onListening = [this] { listening_.set_value(); };
    // serve() builds a ServerIdentity but does not call ensure() at startup, so the key pair is
    // made here, before any peer needs a signed hello.
    EXPECT_TRUE(ServerIdentity(env_.stateDir, env_.helperDir, env_.isProtected).ensure().ok());
  }

  // Starts the service and waits until it listens.
  void start() {
    // serve() blocks until stop_ is cancelled, so it needs its own thread.
    served_ = std::async(std::launch::async, [this] { return serve(stop_.context(), env_); });
    ASSERT_EQ(listening_.get_future().wait_for(seconds(20)), std::future_status::ready);
  }
  Status finish() {
    // Cancelling comes first: get() waits for serve() to return, which it does only after the
    // context ends.
    stop_.cancel();
    return served_.get();
  }

  // A "prepare" of the sample candidate from the installed client.
  PeerRun prepare() {
    protocol::Request request = protocol::newRequest("prepare", "p1", build_.productId);
    request.candidate = protocol::testing::sampleCandidate(clock_.wallMs());
    Result<std::string> line = protocol::encodeRequestLine(request);
    EXPECT_TRUE(line.ok());
    // The fallback is a lone newline, not an empty string, because pop_back() on an empty string
    // is undefined. The newline is dropped since the request travels in an environment variable.
    std::string text = line.valueOr(std::string("\n"));
    text.pop_back();
    return testing::runTestPeer(env_.installation.appExecutable, {}, env_.socketPath,
                                {"KN_TEST_PEER_REQUEST=" + text}, clock_);
  }

  ScratchDir dir_;
  SystemClock clock_;
  OsRandom random_;
  FakeWorld world_;
  Build build_;
  // Holds raw pointers to the world, clock and random source, which are declared above it and so
  // outlive it.
  ServeEnvironment env_;
  std::promise<void> listening_;
  CancelSource stop_;
  std::future<Status> served_;
};

TEST_F(ServeTest, ALeftOverSessionIsUndoneBeforeServingAndTheLastOneWhenTheServiceEnds) {
  Journal left;
  left.id = std::string(48, 'c');
  left.productId = build_.productId;
  left.phase = "Connecting";
  left.corePath = env_.installation.corePath;
  left.protection = true;
  left.routes = true;
  left.dns = true;
  ASSERT_TRUE(writeJournal(env_.stateDir, left).ok());
  // The fake machine matches the journal on disk: the same ID guards it, and routes and DNS are
  // marked as changed, so the first cleanup has something to undo.
  Machine machine;
  machine.guards = {left.id};
  machine.routes = machine.dns = true;
  machine.disk = left;
  world_.setMachine(machine);

  start();
  // No waiting is needed: serve() runs the first cleanup before it opens the socket, and start()
  // returns only after that.
  EXPECT_TRUE(world_.machine().clean());

  const PeerRun run = prepare();
  ASSERT_EQ(run.lines.size(), 2u);
  protocol::Response reply;
  ASSERT_TRUE(protocol::decodeResponse(run.lines[1], reply).ok());
  EXPECT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.state, "Preparing");
  EXPECT_TRUE(reply.owned);
  // The prepared session has left a record, so the clean machine checked after finish() is the
  // work of the final undo.
  EXPECT_TRUE(world_.machine().disk.has_value());
  // The same program started again is another process: it does not own the session.
  const PeerRun other = testing::runTestPeer(env_.installation.appExecutable, {}, env_.socketPath,
                                             {}, clock_);
  ASSERT_EQ(other.lines.size(), 2u);
  protocol::Response status;
  ASSERT_TRUE(protocol::decodeResponse(other.lines[1], status).ok());
  EXPECT_EQ(status.state, "Preparing");
  EXPECT_FALSE(status.owned);

  EXPECT_TRUE(finish().ok());
  EXPECT_TRUE(world_.machine().clean());
  EXPECT_FALSE(kestrove::fileExists(env_.socketPath));
  // The lock can be taken again because serve() released it on returning.
  EXPECT_TRUE(machineLock(env_.lockPath).ok());
}

TEST_F(ServeTest, AFailedLastUndoIsTheServiceResult) {
  start();
  // Prepares a session first, so that the last undo has one to work on.
  ASSERT_EQ(prepare().lines.size(), 2u);
  FakeWorld::Faults faults;
  faults.recover = -1;
  // Set only after the service listens, so the first cleanup has already run without the fault.
  world_.setFaults(faults);
  // This code is not CANCELLED, so serve() passes it on instead of turning it into success.
  EXPECT_EQ(failureCode(finish()), ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

TEST_F(ServeTest, ASecondServiceFailsBeforeOpeningTheSocket) {
  Result<MachineLock> held = machineLock(env_.lockPath);
  ASSERT_TRUE(held.ok());
  // Called on this thread without cancelling: the held lock makes serve() return at its first
  // step.
  EXPECT_EQ(failureCode(serve(stop_.context(), env_)), ErrorCode::NETWORK_CONFLICT);
  EXPECT_FALSE(kestrove::fileExists(env_.socketPath));
}

TEST_F(ServeTest, ACorruptJournalEndsTheServiceBeforeItServes) {
  // A lone brace is no complete journal, so loadJournal fails and serve() returns before it
  // reaches listenIPC.
  ASSERT_TRUE(writeFileAtomic(journalPath(env_.stateDir), "{", 0600).ok());
  EXPECT_EQ(failureCode(serve(stop_.context(), env_)), ErrorCode::INVALID_INPUT);
  EXPECT_FALSE(kestrove::fileExists(env_.socketPath));
  // The lock went with the service.
  EXPECT_TRUE(machineLock(env_.lockPath).ok());
}

TEST(MachineLockTest, OneHolderAtATimeAndReleasedWithItsHolder) {
  ScratchDir dir;
  const std::string path = machineLockPath(dir.path(), "kestrove-network");
  EXPECT_EQ(path, dir.path() + "/kestrove-network.network-owner");
  {
    Result<MachineLock> first = machineLock(path);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(kestrove::modeOf(path), 0600u);
    // The second attempt comes from the same process and still fails, so the lock excludes other
    // holders within a process too.
    EXPECT_EQ(failureCode(machineLock(path)), ErrorCode::NETWORK_CONFLICT);
  }
  // The temporary result is destroyed at the end of this statement, so the lock is free again
  // below.
  EXPECT_TRUE(machineLock(path).ok());
  // A link in the lock's place is never followed.
  const std::string link = dir.file("link.network-owner");
  // The link points to a lock file that nobody holds, so the refusal comes from the link itself
  // and not from another holder.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(failureCode(machineLock(link)), ErrorCode::NETWORK_CONFLICT);
}

}  // namespace
}  // namespace kestrove::helper
