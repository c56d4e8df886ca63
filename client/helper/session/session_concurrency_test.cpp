#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/base/random.h"
#include "client/base/testing/error_codes.h"
#include "client/helper/session/session.h"
#include "client/helper/session/testing/fake_world.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper {
namespace {

using protocol::SessionState;

Peer owner() {
  return Peer{.PID = 4242, .User = "1000", .Birth = "0:99",
              .Executable = "/opt/kestrove-network/kestrove-network", .Arguments = {}};
}

// Connections run side by side: heartbeats and status checks while the road is driven, the
// watchdog ticking on the real clock, the network watchdog sampling, and a stop racing the steps. Whatever the interleaving,
// the machine ends clean and the service "Disconnected".
TEST(SessionConcurrencyTest, ActionsHeartbeatsAndTheWatchdogInterleaveSafely) {
  SystemClock clock;
  OsRandom random;
  testing::FakeWorld world;
  world.setAddress("reality.example.net", "198.51.100.7");
  Build build = startBuild();
  build.controlHosts = {};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    SessionService service(SessionOptions{.build = build}, std::nullopt, world, world, world,
                           clock, random);
    CancelSource watchdog;
    std::thread supervisor([&] { service.supervise(watchdog.context()); });

    protocol::Request prepare = protocol::newRequest("prepare", "p", build.productId);
    prepare.candidate = protocol::testing::sampleCandidate(clock.wallMs());
    ActionOutput out;
    ASSERT_TRUE(service.perform(owner(), prepare, out).ok());
    const std::string ticket = out.ticket;

    std::atomic<bool> done{false};
    std::vector<std::thread> side;
    side.emplace_back([&] {
      while (!done) {
        protocol::Request beat = protocol::newRequest("heartbeat", "h", build.productId);
        beat.ticket = ticket;
        beat.authorizedUntil = clock.wallMs() + 60'000;
        ActionOutput ignored;
        (void)service.perform(owner(), beat, ignored);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
    side.emplace_back([&] {
      while (!done) {
        (void)service.handle(owner(), protocol::newRequest("status", "s", build.productId));
        std::this_thread::yield();
      }
    });
    // The network watchdog samples as fast as it can; on even rounds the network changes for
    // good once the session is up, so its undo races the stop.
    world.setFingerprints(round % 2 == 0 ? std::vector<std::string>{std::string(64, 'a'),
                                                                    std::string(64, 'b')}
                                         : std::vector<std::string>{std::string(64, 'a')});
    side.emplace_back([&] {
      NetworkWatch memory;
      while (!done) {
        (void)service.watchNetworkOnce(Context(), memory);
        std::this_thread::yield();
      }
    });
    // On odd rounds a stop races the steps.
    if (round % 2 == 1) {
      side.emplace_back([&] {
        std::this_thread::sleep_for(milliseconds(round));
        ActionOutput ignored;
        (void)service.perform(owner(), protocol::newRequest("stop", "x", build.productId),
                              ignored);
      });
    }
    for (std::string_view action : {"protect", "start", "probe", "commit"}) {
      protocol::Request step = protocol::newRequest(action, "a", build.productId);
      step.ticket = ticket;
      ActionOutput ignored;
      (void)service.perform(owner(), step, ignored);
    }
    ActionOutput ignored;
    (void)service.perform(owner(), protocol::newRequest("stop", "x", build.productId), ignored);
    done = true;
    for (std::thread& t : side) t.join();
    watchdog.cancel();
    supervisor.join();
    service.waitForUndos();
    EXPECT_EQ(failureCode(service.finalCleanup()), std::nullopt);
    EXPECT_EQ(service.state(), SessionState::Disconnected);
    EXPECT_TRUE(world.machine().clean());
  }
}

}  // namespace
}  // namespace kestrove::helper
