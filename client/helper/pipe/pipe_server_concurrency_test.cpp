// The server under many callers at once: connections racing for the twelve slots, every caller
// either answered in full or closed with nothing, and the service ending while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/random.h"
#include "client/base/testing/scratch_dir.h"
#include "client/helper/network/protected_file.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/pipe_server.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/pipe/testing/test_peer.h"
#include "client/helper/session/testing/fake_world.h"

namespace kestrove::helper {
namespace {

using testing::FakeWorld;
using testing::PeerRun;

TEST(PipeServerConcurrency, CallersRacingForTheSlotsAreServedOrClosedAndTheServiceEndsAmongThem) {
  ScratchDir dir;
  SystemClock clock;
  OsRandom random;
  FakeWorld world;
  const Build build = startBuild();
  const Installation installation = testing::installTestClient(dir.path(), build);
  const ProtectedFileTest isProtected = [root = dir.path()](const std::string& path) {
    return protectedFile(path, {root});
  };
  ServerIdentity identity(dir.file("state"), dir.file("service"), isProtected);
  ASSERT_TRUE(identity.ensure().ok());
  PeerVerifier verifier(installation, isProtected);
  SessionService session(SessionOptions{.build = build, .ready = true}, std::nullopt, world, world,
                         world, clock, random);
  PipeServer server(ServerParts{build, true, verifier, identity, session, peerForConnection},
                    clock);
  const std::string socket = dir.file("helper.v1");
  Result<UniqueFd> listener = listenIPC(socket);
  ASSERT_TRUE(listener.ok());
  CancelSource stop;
  std::thread loop([&] { server.acceptLoop(stop.context(), listener->get()); });

  constexpr int kCallers = 24;
  // Nothing for a caller that came after the service had closed its socket.
  std::vector<std::optional<PeerRun>> runs(kCallers);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      std::optional<PeerRun> run =
          testing::tryTestPeer(installation.appExecutable, {"--hidden"}, socket, {}, clock);
      if (run && run->lines.size() == 2u) ++answered;
      runs[static_cast<std::size_t>(i)] = std::move(run);
    });
  }
  // The service ends while callers are still coming.
  const MonoTime until = clock.monotonicNow() + seconds(60);
  while (answered.load() < 3 && clock.monotonicNow() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  stop.cancel();
  loop.join();
  // As the service does: callers still waiting to be accepted are turned away.
  listener->reset();
  for (std::thread& t : callers) t.join();
  server.waitForConnections();

  // Every caller was answered in full or closed with nothing; none was left half-served.
  for (const std::optional<PeerRun>& run : runs) {
    if (!run) continue;
    EXPECT_TRUE(run->lines.empty() || run->lines.size() == 2u) << run->lines.size();
    EXPECT_TRUE(run->closed);
  }
  EXPECT_GE(answered.load(), 3);
  EXPECT_EQ(server.active(), 0u);
}

}  // namespace
}  // namespace kestrove::helper
