// The coordinator over the real panel adapter (on a fake transport) and the real bounded
// subscription parse, wired as start-up wires them: what the controller's hooks receive from a
// V2Board answer, and how the panel's own retry delay reaches the back-off.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/task_group.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/sync.h"
#include "client/desktop/core/http/testing/fake_transport.h"

namespace kestrove::desktop {
namespace {

using testing::FakeTransport;

constexpr char kInfoPath[] = "/api/v1/user/info";
constexpr char kSubscribePath[] = "/api/v1/user/getSubscribe";
constexpr char kNodesPath[] = "/api/v1/client/subscribe";

constexpr char kInfo[] =
    R"({"data":{"email":"user@example.com","transfer_enable":107374182400,"banned":0,)"
    R"("plan_id":3,"expired_at":1767225600,"uuid":"u-1","balance":0}})";
constexpr char kSubscribe[] =
    R"({"data":{"plan_id":3,"token":"abc","expired_at":1767225600,"u":1024,"d":2048,)"
    R"("transfer_enable":107374182400,"email":"user@example.com","banned":0,)"
    R"("subscribe_url":"https://sub.test/api/v1/client/subscribe?token=abc",)"
    R"("plan":{"id":3,"name":"Pro"}}})";
constexpr char kBody[] =
    "trojan://"
    "secret@node.example.com:443?security=tls&sni=node.example.com#%F0%9F%87%AF%F0%9F%87%B5"
    "%20Tokyo\n";

PanelContract embeddedContract() {
  PanelContract contract;
  Status decoded =
      DecodeStrict(assets::embeddedAsset("adapter-contract.json").value_or(""), contract, 10485760);
  EXPECT_TRUE(decoded.ok());
  return contract;
}

class SyncOverPanelTest : public ::testing::Test {
 protected:
  SyncOverPanelTest() {
    build.productId = "kestrove-network";
    build.environment = "production";
    build.adapterId = "v2board-explicit-v1";
    build.deploymentVerified = true;
    build.apiEndpoints = {{"primary", "https://panel.test/", 10}};
    build.trustedSubscriptionOrigins = {"https://sub.test/"};
    build.protocolCapabilities = {"trojan-tls"};
    rebuild();
  }

  // A panel whose every endpoint answers the account, the descriptor and the node list.
  void servePanel() {
    transport->on(kInfoPath, 200, kInfo);
    transport->on(kSubscribePath, 200, kSubscribe);
    transport->on(kNodesPath, 200, kBody);
  }

  void rebuild() {
    sync.reset();
    auto panel = std::make_shared<V2BoardAdapter>(build, embeddedContract(), transport, clock);
    pool = std::make_shared<EndpointPool>(build.apiEndpoints, clock);
    sync = std::make_unique<SyncCoordinator>(build, panel, pool, hooks(), clock, random);
  }

  ~SyncOverPanelTest() override {
    sync.reset();
    workers.stop();
  }

  SyncHooks hooks() {
    SyncHooks h;
    h.Session = [] {
      return std::optional<Session>(
          Session{"user@example.com", "user@example.com", "token-1", "gen-1"});
    };
    h.Parse = [this](const Context& ctx, std::shared_ptr<const std::string> body,
                     const SubscriptionDescriptor& descriptor) {
      return ParseSubscriptionWithin(ctx, clock, workers, std::move(body),
                                     subscriptionOptionsFor(build, descriptor.authoritativeEmpty));
    };
    h.Commit = [this](const Context&, const Snapshot& snapshot) -> Status {
      MutexLock lock(mu);
      commits.push_back(snapshot);
      return okStatus();
    };
    h.DoneCurrent = [this](const std::string&, std::optional<ErrorCode> code) {
      MutexLock lock(mu);
      dones.push_back(code);
    };
    return h;
  }

  FakeClock clock{1738310400000};  // 2025-01-31T08:00:00Z
  FixedRandom random{std::string("\0\0\0\0\0\0\x10\0", 8)};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  BuildConfig build;
  std::shared_ptr<EndpointPool> pool;
  TaskGroup workers;

  // Taken by the hooks, which run on the coordinator's task; test bodies read the fields below
  // only once the sync has ended, so they are not marked as guarded.
  Mutex mu;
  std::vector<Snapshot> commits;
  std::vector<std::optional<ErrorCode>> dones;

  std::unique_ptr<SyncCoordinator> sync;
};

TEST_F(SyncOverPanelTest, AFullSyncCommitsTheNodesOfTheSubscription) {
  servePanel();
  ASSERT_TRUE(sync->Request(Context::background(), true).ok());

  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0], std::nullopt);
  ASSERT_EQ(commits.size(), 1u);
  const Snapshot& s = commits[0];
  EXPECT_EQ(s.accountId, "user@example.com");
  EXPECT_EQ(s.account.serviceAllowed, "yes");
  EXPECT_EQ(s.account.sourceEndpointId, "primary");
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0].protocol, "trojan");
  EXPECT_EQ(s.nodes[0].region, "JP");
  EXPECT_EQ(s.quarantinedNodeCount, 0);
  // Without a policy the default maximum age runs out long before the account expires.
  EXPECT_EQ(s.usableUntil, 1738310400000 + kDefaultSnapshotAgeSec * 1000);
}

TEST_F(SyncOverPanelTest, AnEndpointAnsweringAPageInsteadOfTheAPIIsPassedOver) {
  build.apiEndpoints = {{"primary", "https://panel.test/", 1},
                        {"mirror", "https://panel2.test/", 2}};
  rebuild();
  // The first endpoint sits behind a maintenance page served with status 200.
  transport->on("https://panel.test/api/v1/user/info", 200,
                "<!DOCTYPE html><html><head><title>维护中</title></head><body></body></html>");
  servePanel();
  ASSERT_TRUE(sync->Request(Context::background(), true).ok());

  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0], std::nullopt);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].account.sourceEndpointId, "mirror");
  const auto requests = transport->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].URL, "https://panel.test/api/v1/user/info");
  EXPECT_EQ(requests[1].URL, "https://panel2.test/api/v1/user/info");
  // The endpoint that answered now goes first; the page did not start a back-off.
  EXPECT_EQ(pool->Candidates(nullptr).front().id, "mirror");
  EXPECT_EQ(sync->blockedUntil(), 0);
}

TEST_F(SyncOverPanelTest, ThePanelsRetryDelayBlocksSyncsAtLeastThatLong) {
  transport->on(kInfoPath, FakeTransport::response(429, "{}", {{"retry-after", "600"}}));
  ASSERT_TRUE(sync->Request(Context::background(), false).ok());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0], ErrorCode::RATE_LIMITED);
  EXPECT_EQ(sync->blockedUntil() - clock.wallMs(), 600000);

  clock.advance(seconds(599));
  ASSERT_TRUE(sync->Request(Context::background(), false).ok());
  EXPECT_EQ(transport->requestCount(), 1u);
}

}  // namespace
}  // namespace kestrove::desktop
