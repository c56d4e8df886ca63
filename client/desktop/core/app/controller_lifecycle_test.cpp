// Start-up, the one-second tick on the fake clock, sleep and wake, helper failures, network
// changes and stop, over the real components (see testing/controller_fixture.h).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/base/ed25519.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/app/testing/controller_fixture.h"
#include "client/desktop/core/policy/testing/signed_policy.h"
#include "client/protocol/testing/envelope_signer.h"

namespace kestrove::desktop {
namespace {

using std::chrono::seconds;
using testing::ControllerFixture;
using ::kestrove::desktop::DriverStep;
using ::kestrove::desktop::FakeNetworkDriver;
using testing::FakeTransport;

constexpr char kConnect[] = R"({"type":"connect"})";
constexpr char kDisconnect[] = R"({"type":"disconnect"})";
constexpr char kPolicyURL[] = "https://policy.kestrove.net/policy.json";

class LifecycleTest : public ControllerFixture {
 protected:
  // The build takes policies signed by the test's key from `kPolicyURL`.
  void acceptPolicies() {
    build.policyKeys = {{"key-1", protocol::testing::publicKeyPEM(key1())}};
    build.policyUrls = {kPolicyURL};
    build.trustedWebOrigins.push_back("https://kestrove.net/");
  }

  // A policy of `version` valid around now, as the feed serves it.
  Policy policy(std::int64_t version) {
    Policy p = testing::testPolicy(build, version, clock.wallMs());
    p.nodeOperations.clear();
    p.routing.resource.reset();
    return p;
  }
  void servePolicy(const Policy& p) { feeds->on(kPolicyURL, 200, testing::signPolicy(key1(), p)); }

  // `p` is served and arrives with the policy check a tick starts once its interval has passed
  // (900 s without a policy); it is in force once that check has ended.
  void policyArrivesByTheTick(const Policy& p) {
    controller->tickForTest();  // the schedule starts now
    servePolicy(p);
    clock.advance(seconds(900));
    controller->tickForTest();
    settle();
    ASSERT_EQ(controller->View().policy, "已验证策略 v" + std::to_string(p.policyVersion));
  }

  std::size_t count(const FakeTransport& t, std::string_view path) const {
    std::size_t n = 0;
    for (const std::string& p : t.paths()) n += p == path ? 1 : 0;
    return n;
  }
  std::size_t cleanups() const {
    std::size_t n = 0;
    for (DriverStep s : driver->steps()) n += s == DriverStep::Cleanup ? 1 : 0;
    return n;
  }

  // A logged-in run that stored these preferences (JSON) and stopped; the next `make` restores it.
  void storeARunWith(const std::string& stored) {
    make();
    loginAndSync();
    ASSERT_TRUE(command(R"({"type":"preferences","preferences":)" + stored + "}").ok);
    ASSERT_TRUE(controller->Stop(Context::background()).ok());
    controller.reset();
  }
};

TEST_F(LifecycleTest, StartRestoresTheStoredStateAndRunsOnce) {
  ASSERT_NO_FATAL_FAILURE(
      storeARunWith(R"({"mode":"global","nodeId":null,"autoConnect":false,"launchAtLogin":false,)"
                    R"("closeBehavior":"tray","theme":"dark"})"));

  make();
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  const AppView v = controller->View();
  EXPECT_TRUE(v.loggedIn);
  EXPECT_EQ(v.preferences.theme, "dark");
  EXPECT_EQ(v.preferences.mode, "global");
  EXPECT_EQ(v.nodes.size(), 2u);
  EXPECT_EQ(v.sync, "Fresh");
  // Start-up disconnected any session of an earlier run.
  EXPECT_GE(cleanups(), 1u);
  EXPECT_EQ(failureCode(controller->Start(Context::background())), ErrorCode::CANCELLED);
  ASSERT_TRUE(controller->Stop(Context::background()).ok());
  controller.reset();

  make();
  ASSERT_TRUE(controller->Stop(Context::background()).ok());
  EXPECT_EQ(failureCode(controller->Start(Context::background())), ErrorCode::CANCELLED);
}

// A start-up whose caller gave up while the start-up disconnect ran answers "CANCELLED" and goes
// no further: no auto-connect, and no second start.
TEST_F(LifecycleTest, AStartWhoseContextEndsDuringTheStartUpDisconnectIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(
      storeARunWith(R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,)"
                    R"("closeBehavior":"tray","theme":"system"})"));

  // A driver of its own, whose first cleanup is the start-up disconnect.
  driver = std::make_shared<FakeNetworkDriver>(clock);
  make();
  driver->hold(DriverStep::Cleanup, true);
  CancelSource caller;
  Status started;
  std::thread starting([&] { started = controller->Start(caller.context()); });
  ASSERT_TRUE(driver->entered(DriverStep::Cleanup).wait(Context::background()));
  caller.cancel();
  driver->release(DriverStep::Cleanup);
  starting.join();
  EXPECT_EQ(failureCode(started), ErrorCode::CANCELLED);
  EXPECT_EQ(prepares(), 0u);
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_EQ(failureCode(controller->Start(Context::background())), ErrorCode::CANCELLED);
}

TEST_F(LifecycleTest, ARecordOfAnotherEnvironmentIsIgnoredAndKept) {
  Persisted record;
  record.schemaVersion = 1;
  record.productId = build.productId;
  record.environment = "test";
  record.session = Session{"acc-1", "user@example.com", "t", "gen-test"};
  record.timeUpper = testing::kFixtureStart;
  ASSERT_TRUE(secure->Save(record, {}).ok());
  make();
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  EXPECT_FALSE(controller->View().loggedIn);
  EXPECT_TRUE(fileExists(dir.file(kSessionFileName)));
  Result<std::optional<Persisted>> stored = secure->Load();
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->environment, "test");
}

TEST_F(LifecycleTest, ARestoredAccountThatHasExpiredClosesTheGateBeforeAnySync) {
  make();
  loginAndSync();
  ASSERT_TRUE(controller->Stop(Context::background()).ok());
  controller.reset();
  // Past the account's expiry (2026-01-01), with the panel out of reach.
  clock.setWallMs(1767225600000 + 1000);
  transport->onRequest = [](const Context&, const HTTPRequest&) -> std::optional<FakeTransport::Answer> {
    return FakeTransport::Answer(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  };
  make();
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  EXPECT_EQ(command(kConnect).error, ErrorCode::ACCOUNT_EXPIRED);
  const AppView v = controller->View();
  ASSERT_TRUE(v.account.has_value());
  EXPECT_EQ(v.account->status, UserMessage(ErrorCode::ACCOUNT_EXPIRED));
}

TEST_F(LifecycleTest, TheTickerRunsTheTickOnceASecond) {
  make();
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  ASSERT_TRUE(controller->backgroundIdleForTest(seconds(20)));
  // Nothing else waits on the clock here, so its one timer is the ticker's: the ticker arms it
  // again only after the tick before has run.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.waitForTimers(1));
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(controller->ticksRun(), n - 1);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.waitForTimers(1));
    EXPECT_EQ(controller->ticksRun(), n);
  }
}

TEST_F(LifecycleTest, EachPeriodicCheckRunsWhenItIsDue) {
  acceptPolicies();
  build.updateFeedUrls = {"https://updates.kestrove.net/release.json"};
  make();
  loginAndSync();
  controller->tickForTest();  // the schedule starts now; the policy changed from none to none
  settle();
  const std::size_t infos = count(*transport, testing::kInfoPath);
  const std::size_t fulls = count(*transport, testing::kNodesPath);
  const int saves = secure->saves;

  // The record is saved every 60 s. Each tick's work has ended when `tickFor` returns.
  tickFor(seconds(59));
  EXPECT_EQ(secure->saves, saves);
  tickFor(seconds(1));
  EXPECT_EQ(secure->saves, saves + 1);

  // The account refresh after 300 s (the jitter source gives the middle of its range).
  tickFor(seconds(239));
  EXPECT_EQ(count(*transport, testing::kInfoPath), infos);
  tickFor(seconds(1));
  EXPECT_EQ(count(*transport, testing::kInfoPath), infos + 1);
  EXPECT_EQ(count(*transport, testing::kNodesPath), fulls);

  // The policy check after 900 s.
  EXPECT_EQ(feeds->requestCount(), 0u);
  tickFor(seconds(599));
  EXPECT_EQ(feeds->requestCount(), 0u);
  tickFor(seconds(1));
  EXPECT_EQ(feeds->paths(), (std::vector<std::string>{"/policy.json"}));

  // The full sync after 1800 s.
  tickFor(seconds(899));
  EXPECT_EQ(count(*transport, testing::kNodesPath), fulls);
  tickFor(seconds(1));
  EXPECT_EQ(count(*transport, testing::kNodesPath), fulls + 1);
}

TEST_F(LifecycleTest, ASnapshotAboutToRunOutMakesTheAccountRefreshAFullSync) {
  // 630 s before the account expires: the snapshot is usable for those 630 s.
  clock.setWallMs(1767225600000 - 630000);
  make();
  loginAndSync();
  controller->tickForTest();
  settle();
  const std::size_t fulls = count(*transport, testing::kNodesPath);
  const std::size_t infos = count(*transport, testing::kInfoPath);
  // At 300 s there are 330 s left: an account refresh.
  tickFor(seconds(300));
  EXPECT_EQ(count(*transport, testing::kInfoPath), infos + 1);
  EXPECT_EQ(count(*transport, testing::kNodesPath), fulls);
  // At 600 s less than a minute is left: the due account refresh becomes a full sync.
  tickFor(seconds(300));
  EXPECT_EQ(count(*transport, testing::kNodesPath), fulls + 1);
}

TEST_F(LifecycleTest, AMaintenanceWindowForThisPlatformStopsTheConnection) {
  acceptPolicies();
  Policy p = policy(3);
  p.maintenance = Maintenance{"upgrade", testing::rfc3339(clock.wallMs() - 1000),
                              testing::rfc3339(clock.wallMs() + testing::kHourMs), {"linux"}};
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  // The window arrives with a policy the tick's own check fetches, while the user is connected.
  policyArrivesByTheTick(p);
  EXPECT_GT(driver->authorizedUntil().value_or(0), 0);
  ASSERT_EQ(controller->View().connection, "Connected");
  controller->tickForTest();
  EXPECT_EQ(driver->authorizedUntil(), 0);
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_FALSE(driver->networkChanged());
  EXPECT_EQ(command(kConnect).error, ErrorCode::CONTROL_UNAVAILABLE);
}

// Connected, then the user is no longer entitled to the connection: the sync finds the account
// restricted or the node gone, or a new policy disables the node. Each ends the connection by
// its own way: the sync's restriction, the committed snapshot, the tick's policy check.
TEST_F(LifecycleTest, LosingTheEntitlementWhileConnectedEndsTheConnection) {
  struct Case {
    const char* name;
    // The panel's account as it now answers: `from` replaced by `to` in both of its answers.
    const char* from;
    const char* to;
    // The node list then holds only the node the user is not connected to.
    bool dropNode;
    // A policy that disables the connected node arrives instead.
    bool disableNode;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"account banned", R"("banned":0)", R"("banned":1)", false, false, "ACCOUNT_BANNED"},
      {"quota exhausted", R"("transfer_enable":107374182400)", R"("transfer_enable":3072)", false,
       false, "QUOTA_EXHAUSTED"},
      {"no service", R"("plan_id":3)", R"("plan_id":null)", false, false, "NO_SERVICE"},
      {"node gone from the snapshot", "", "", true, false, std::nullopt},
      {"node disabled by a policy", "", "", false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.reset();
    transport = std::make_shared<FakeTransport>();
    feeds = std::make_shared<FakeTransport>();
    servePanel();
    acceptPolicies();
    make();
    loginAndSync();
    const CommandResult connected = command(kConnect);
    ASSERT_TRUE(connected.ok);
    ASSERT_TRUE(connected.state.actualNode);
    const std::string actual = *connected.state.actualNode;
    const std::string actualName = connected.state.nodes.at(0).id == actual
                                       ? connected.state.nodes.at(0).name
                                       : connected.state.nodes.at(1).name;

    auto replaced = [&](std::string text) {
      if (*c.from != '\0') text.replace(text.find(c.from), std::string(c.from).size(), c.to);
      return text;
    };
    const std::string info = replaced(testing::kPanelInfo);
    const std::string subscribe = replaced(testing::kPanelSubscribe);
    std::string nodes = testing::kPanelNodes;
    if (c.dropNode) {
      // The list keeps the line of the other node only.
      const std::string tokyo = nodes.substr(0, nodes.find('\n') + 1);
      nodes = actualName == "JP Tokyo" ? nodes.substr(tokyo.size()) : tokyo;
    }
    transport->onRequest = [=](const Context&, const HTTPRequest& request)
        -> std::optional<FakeTransport::Answer> {
      if (request.URL.find(testing::kInfoPath) != std::string::npos) {
        return FakeTransport::response(200, info);
      }
      if (request.URL.find(testing::kSubscribePath) != std::string::npos) {
        return FakeTransport::response(200, subscribe);
      }
      if (request.URL.find(testing::kNodesPath) != std::string::npos) {
        return FakeTransport::response(200, nodes);
      }
      return std::nullopt;
    };

    if (c.disableNode) {
      Policy p = policy(5);
      p.nodeOperations = {NodeOperation{actual, false, false, true, {}, {}}};
      policyArrivesByTheTick(p);
      ASSERT_EQ(controller->View().connection, "Connected");
      controller->tickForTest();
    } else {
      clock.advance(seconds(10));
      ASSERT_TRUE(command(R"({"type":"sync"})").ok);
    }
    const AppView v = controller->View();
    EXPECT_EQ(v.connection, "Disconnected");
    EXPECT_EQ(v.error, c.error);
    EXPECT_FALSE(driver->networkChanged());
  }
}

// A connect ended by the user's own side (a stop, a logout, a policy that disables the chosen
// node) answers "CANCELLED", also when the attempt notices it before the connection controller is
// told: it never looks like a connection that failed to come up.
TEST_F(LifecycleTest, AConnectEndedByAStopALogoutOrAPolicyIsCancelled) {
  enum class End : std::uint8_t { Stop, Logout, Policy };
  const std::pair<const char*, End> cases[] = {
      {"stop", End::Stop}, {"logout", End::Logout}, {"policy", End::Policy}};
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    controller.reset();
    driver = std::make_shared<FakeNetworkDriver>(clock);
    transport = std::make_shared<FakeTransport>();
    feeds = std::make_shared<FakeTransport>();
    servePanel();
    acceptPolicies();
    make();
    loginAndSync();
    if (end == End::Policy) {
      controller->tickForTest();  // the schedule starts now
      clock.advance(seconds(900));
    }

    // The attempt waits inside "start" until the test lets it go on.
    driver->hold(DriverStep::Start, true);
    Signal answered;
    CommandResult result;
    std::thread connecting([&] {
      result = command(kConnect);
      answered.fire();
    });
    ASSERT_TRUE(driver->entered(DriverStep::Start).asContext().waitForReal(std::chrono::seconds(20)));
    // Lets the attempt go on and waits for its answer, at the moment the test chooses.
    auto finishConnect = [&] {
      driver->release(DriverStep::Start);
      EXPECT_TRUE(answered.asContext().waitForReal(std::chrono::seconds(20)));
    };

    switch (end) {
      case End::Stop: {
        // Inside the stop, after it began closing and before its own disconnect: the sync it
        // cancels on the way ends this request, on the stopping thread.
        Signal asked;
        transport->onRequest = [&](const Context& ctx, const HTTPRequest& request)
            -> std::optional<FakeTransport::Answer> {
          if (request.URL.find(testing::kInfoPath) == std::string::npos) return std::nullopt;
          DoneRegistration stopping = ctx.onDone(finishConnect);
          asked.fire();
          ctx.wait();
          return Error(ErrorCode::CANCELLED);
        };
        clock.advance(seconds(10));
        std::thread syncing([&] { (void)command(R"({"type":"sync"})"); });
        ASSERT_TRUE(asked.asContext().waitForReal(std::chrono::seconds(20)));
        EXPECT_TRUE(controller->Stop(Context::background()).ok());
        syncing.join();
        transport->onRequest = nullptr;
        break;
      }
      case End::Logout:
        // Inside the logout, after the session went and before its own disconnect.
        secure->duringClear = finishConnect;
        EXPECT_TRUE(command(R"({"type":"logout"})").ok);
        break;
      case End::Policy: {
        const AppView v = controller->View();
        Policy p = policy(6);
        for (const NodeView& node : v.nodes) {
          p.nodeOperations.push_back(NodeOperation{node.id, false, false, true, {}, {}});
        }
        servePolicy(p);
        controller->tickForTest();
        settle();
        ASSERT_EQ(controller->View().policy, "已验证策略 v6");
        finishConnect();
        break;
      }
    }
    connecting.join();
    EXPECT_EQ(result.error, ErrorCode::CANCELLED);
    EXPECT_EQ(controller->View().connection, "Disconnected");
    EXPECT_FALSE(driver->networkChanged());
  }
}

TEST_F(LifecycleTest, AMaintenanceWindowForOtherPlatformsChangesNothing) {
  acceptPolicies();
  Policy p = policy(3);
  p.maintenance = Maintenance{"upgrade", testing::rfc3339(clock.wallMs() - 1000),
                              testing::rfc3339(clock.wallMs() + testing::kHourMs), {"win32"}};
  servePolicy(p);
  make();
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  controller->tickForTest();
  EXPECT_GT(driver->authorizedUntil().value_or(0), 0);
  EXPECT_EQ(controller->View().connection, "Connected");
}

TEST_F(LifecycleTest, ANewPolicyVersionSavesTheRecordAtTheNextTick) {
  acceptPolicies();
  servePolicy(policy(4));
  make();
  loginAndSync();
  controller->tickForTest();
  tickFor(seconds(1));
  const int saves = secure->saves;
  ASSERT_TRUE(controller->Start(Context::background()).ok());
  ASSERT_EQ(controller->View().policy, "已验证策略 v4");
  const int afterStart = secure->saves;
  controller->tickForTest();
  EXPECT_EQ(secure->saves, afterStart + 1);
  EXPECT_GE(afterStart, saves);
}

TEST_F(LifecycleTest, SleepDisconnectsAndWakeReconnects) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  const int saves = secure->saves;
  ASSERT_TRUE(controller->Suspend(Context::background()).ok());
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_EQ(secure->saves, saves + 1);
  ASSERT_TRUE(controller->Resume(Context::background()).ok());
  EXPECT_EQ(controller->View().connection, "Connected");
  EXPECT_EQ(prepares(), 2u);
}

TEST_F(LifecycleTest, ADisconnectDuringSleepIsNotUndoneOnWake) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  ASSERT_TRUE(controller->Suspend(Context::background()).ok());
  ASSERT_TRUE(command(kDisconnect).ok);
  ASSERT_TRUE(controller->Resume(Context::background()).ok());
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_EQ(prepares(), 1u);
}

TEST_F(LifecycleTest, AHelperFailureIsShownAndTheConnectionRecovers) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  ASSERT_TRUE(controller->NativeFailure(Context::background(), ErrorCode::COMPONENTS_UNAVAILABLE).ok());
  const AppView v = controller->View();
  EXPECT_EQ(v.error, "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(v.connection, "Connected");
  EXPECT_EQ(prepares(), 2u);
  EXPECT_EQ(driver->optionalCount(FakeNetworkDriver::Optional::Initialize), 1);
}

TEST_F(LifecycleTest, AHelperFailureWhileNotConnectedOnlyShowsTheFailure) {
  make();
  loginAndSync();
  const std::size_t before = cleanups();
  ASSERT_TRUE(controller->NativeFailure(Context::background(), ErrorCode::COMPONENTS_UNAVAILABLE).ok());
  EXPECT_EQ(controller->View().error, "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(cleanups(), before);
  EXPECT_EQ(driver->optionalCount(FakeNetworkDriver::Optional::Initialize), 0);
}

TEST_F(LifecycleTest, AFailedReinitialisationEndsTheRecovery) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  driver->failOptional(FakeNetworkDriver::Optional::Initialize,
                       NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE));
  EXPECT_EQ(failureCode(controller->NativeFailure(Context::background(),
                                                  ErrorCode::COMPONENTS_UNAVAILABLE)),
            ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(controller->View().connection, "Disconnected");
  EXPECT_EQ(prepares(), 1u);
  // Once the helper is back, a connect works again.
  driver->failOptional(FakeNetworkDriver::Optional::Initialize, std::nullopt);
  EXPECT_TRUE(command(kConnect).ok);
}

TEST_F(LifecycleTest, TwoNetworkChangesShareOneRecovery) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  driver->hold(DriverStep::Cleanup);
  Status first;
  std::thread recovering([&] { first = controller->NetworkChanged(Context::background(), false); });
  ASSERT_TRUE(driver->entered(DriverStep::Cleanup).wait(Context::background()));
  Status second;
  std::thread joining([&] { second = controller->NetworkChanged(Context::background(), false); });
  // The second caller waits for the first one's result; then the cleanup may finish.
  EXPECT_TRUE(controller->joinedForTest(1, seconds(20)));
  driver->release(DriverStep::Cleanup);
  recovering.join();
  joining.join();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(prepares(), 2u);
  EXPECT_EQ(controller->View().connection, "Connected");
}

TEST_F(LifecycleTest, AStopThatCannotRestoreTheNetworkSaysSoAndKeepsOnlyTheSafeCommands) {
  make();
  loginAndSync();
  ASSERT_TRUE(command(kConnect).ok);
  driver->fail(DriverStep::Cleanup, NewAppError(ErrorCode::NETWORK_RECOVERY_REQUIRED));
  const int saves = secure->saves;
  EXPECT_EQ(failureCode(controller->Stop(Context::background())),
            ErrorCode::NETWORK_RECOVERY_REQUIRED);
  EXPECT_EQ(secure->saves, saves);
  EXPECT_EQ(command(kConnect).error, ErrorCode::CANCELLED);
  // Once the helper can undo the network, "disconnect" still runs and a second stop passes.
  driver->clear(DriverStep::Cleanup);
  EXPECT_TRUE(command(kDisconnect).ok);
  EXPECT_TRUE(controller->Stop(Context::background()).ok());
  EXPECT_EQ(secure->saves, saves + 1);
}

// A logout clears the record; a login that begins meanwhile must keep the record of its new
// session, never lose it to the logout's clear.
TEST_F(LifecycleTest, ALogoutRacingALoginNeverDeletesTheNewSessionsRecord) {
  make();
  loginAndSync();
  testing::PublishedViews views(*controller);
  std::thread relogin;
  secure->duringClear = [&] {
    relogin = std::thread([&] {
      EXPECT_TRUE(command(R"({"type":"login","email":"user@example.com","password":"s"})").ok);
    });
    // The clear goes on only once the new session is installed: its record's save comes after.
    EXPECT_TRUE(views.waitFor([](const AppView& v) { return v.loggedIn; }).loggedIn);
  };
  EXPECT_TRUE(command(R"({"type":"logout"})").ok);
  relogin.join();
  EXPECT_TRUE(controller->View().loggedIn);
  Result<std::optional<Persisted>> stored = secure->Load();
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->has_value());
}

TEST_F(LifecycleTest, AuthInvalidFromTheSyncLogsTheUserOut) {
  make();
  loginAndSync();
  // The panel now says the session is gone.
  transport->onRequest = [](const Context&,
                            const HTTPRequest& request) -> std::optional<FakeTransport::Answer> {
    if (request.URL.find(testing::kInfoPath) == std::string::npos) return std::nullopt;
    return FakeTransport::response(403, R"({"message":"auth"})");
  };
  clock.advance(seconds(10));
  const CommandResult r = command(R"({"type":"sync"})");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.state.loggedIn);
  EXPECT_EQ(r.state.sync, "NeedsLogin");
  EXPECT_TRUE(r.state.nodes.empty());
  EXPECT_EQ(r.state.error, "AUTH_INVALID");
  EXPECT_FALSE(fileExists(dir.file(kSessionFileName)));
}

}  // namespace
}  // namespace kestrove::desktop
