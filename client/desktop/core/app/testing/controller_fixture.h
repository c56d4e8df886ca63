// For tests: the controller wired as start-up wires it, over the real components, with fakes only
// at the edges: the panel adapter, policy and update feeds on a fake transport, the fake network
// driver, a fake prober, the stores in a scratch directory, recording shell callbacks and a fake
// clock. Header-only test support.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/task_group.h"
#include "client/base/testing/fake_random.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/signing_keys.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/testing/fake_network_driver.h"
#include "client/desktop/core/connection/testing/fake_prober.h"
#include "client/desktop/core/http/testing/fake_transport.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/panel/subscription.h"
#include "client/desktop/core/storage/secure_store.h"

namespace kestrove::desktop::testing {

inline constexpr char kLoginPath[] = "/api/v1/passport/auth/login";
inline constexpr char kInfoPath[] = "/api/v1/user/info";
inline constexpr char kSubscribePath[] = "/api/v1/user/getSubscribe";
inline constexpr char kNodesPath[] = "/api/v1/client/subscribe";
inline constexpr char kLogoutPath[] = "/api/v1/user/removeActiveSession";

// A three-part token whose payload names the server session "abc-123".
inline constexpr char kPanelToken[] = "eyJhbGciOiJIUzI1NiJ9.eyJzZXNzaW9uIjoiYWJjLTEyMyJ9.c2ln";
inline constexpr char kPanelLogin[] =
    R"({"data":{"token":"0f3a","auth_data":"eyJhbGciOiJIUzI1NiJ9.eyJzZXNzaW9uIjoiYWJjLTEyMyJ9.c2ln","is_admin":0}})";
// Expires 2026-01-01T00:00:00Z.
inline constexpr char kPanelInfo[] =
    R"({"data":{"email":"user@example.com","transfer_enable":107374182400,"banned":0,)"
    R"("plan_id":3,"expired_at":1767225600,"uuid":"u-1","balance":0}})";
inline constexpr char kPanelSubscribe[] =
    R"({"data":{"plan_id":3,"token":"abc","expired_at":1767225600,"u":1024,"d":2048,)"
    R"("transfer_enable":107374182400,"email":"user@example.com","banned":0,)"
    R"("subscribe_url":"https://sub.test/api/v1/client/subscribe?token=abc",)"
    R"("plan":{"id":3,"name":"Pro"}}})";
// Two Trojan servers (TCP and UDP), Tokyo and Osaka.
inline constexpr char kPanelNodes[] =
    "trojan://secret@tokyo.example.com:443?security=tls&sni=tokyo.example.com#JP%20Tokyo\n"
    "trojan://secret@osaka.example.com:443?security=tls&sni=osaka.example.com#JP%20Osaka\n";

inline constexpr std::int64_t kFixtureStart = 1738310400000;  // 2025-01-31T08:00:00Z

inline PanelContract embeddedPanelContract() {
  PanelContract contract;
  Status decoded = DecodeStrict(assets::embeddedAsset("adapter-contract.json").value_or(""),
                                contract, 10485760);
  EXPECT_TRUE(decoded.ok());
  return contract;
}

inline BuildConfig controllerTestBuild() {
  BuildConfig b;
  b.schemaVersion = 1;
  b.productId = "kestrove-network";
  b.appId = "net.kestrove.client";
  b.name = "Kestrove Network";
  b.environment = "production";
  b.channel = "stable";
  b.adapterId = "v2board-explicit-v1";
  b.deploymentVerified = true;
  b.apiEndpoints = {{"primary", "https://panel.test/", 10}};
  b.trustedSubscriptionOrigins = {"https://sub.test/"};
  b.trustedWebOrigins = {"https://www.kestrove.test"};
  b.trustedUpdateOrigins = {"https://download.kestrove.test"};
  b.links.website = "https://www.kestrove.test/";
  b.links.renew = "https://www.kestrove.test/renew";
  b.protocolCapabilities = {"trojan-tls"};
  b.nodeCapabilitiesConfirmed = true;
  b.healthTargets = std::vector<HealthTarget>{
      {"https://health-a.test/", 204, std::string(64, 'a'), "a"},
      {"https://health-b.test/", 204, std::string(64, 'b'), "b"}};
  return b;
}

// A fixed 32-byte key.
class FixedKeyProvider final : public KeyProvider {
 public:
  Result<std::string> Key(bool) override { return std::string(32, 'k'); }
};

// A session store over the real sealed file whose operations can be held or made to fail.
class ScriptedSessionStore final : public SessionStore {
 public:
  explicit ScriptedSessionStore(std::string path)
      : inner_(std::move(path), std::make_shared<FixedKeyProvider>()) {}

  Status Clear() override {
    if (std::function<void()> during = take(duringClear)) during();
    return inner_.Clear();
  }
  Result<std::optional<Persisted>> Load() override { return inner_.Load(); }
  std::string Mode() override { return inner_.Mode(); }
  Status Save(const Persisted& record, const Guard& guard) override {
    {
      MutexLock lock(mu);
      ++saves;
      if (failSaves) return NewAppError(ErrorCode::STORAGE_FAILED);
    }
    return inner_.Save(record, guard);
  }

  // Taken by the calls from the controller's threads; test bodies also read and set the fields
  // between commands, so they are not marked as guarded.
  Mutex mu;
  int saves = 0;
  bool failSaves = false;
  // Run once inside the next `Clear`, before the file is removed.
  std::function<void()> duringClear;

 private:
  std::function<void()> take(std::function<void()>& slot) {
    MutexLock lock(mu);
    return std::exchange(slot, {});
  }
  SecureStore inner_;
};

// A preferences store over the real file whose saves can be made to fail.
class ScriptedPreferencesStore final : public ValueStore<Preferences> {
 public:
  explicit ScriptedPreferencesStore(std::string path) : inner_(std::move(path), 65536) {}
  Result<std::optional<Preferences>> Load() override { return inner_.Load(); }
  Status Save(const Preferences& value, const Guard& guard) override {
    std::function<void()> during;
    {
      MutexLock lock(mu);
      ++saves;
      if (failSaves) return NewAppError(ErrorCode::STORAGE_FAILED);
      during = duringSave;
    }
    if (during) during();
    return inner_.Save(value, guard);
  }
  // Not marked as guarded, as in ScriptedSessionStore.
  Mutex mu;
  int saves = 0;
  bool failSaves = false;
  std::function<void()> duringSave;

 private:
  JSONStore<Preferences> inner_;
};

// Wakes a test whenever the controller publishes a view, so it can wait until the view shows
// what it expects instead of sleeping.
class PublishedViews {
 public:
  explicit PublishedViews(ClientController& controller)
      : controller_(controller), state_(std::make_shared<State>()) {
    unsubscribe_ = controller_.Subscribe([state = state_](const AppView&) {
      MutexLock lock(state->mu);
      ++state->published;
      state->cv.notifyAll();
    });
  }
  ~PublishedViews() { unsubscribe_(); }
  PublishedViews(const PublishedViews&) = delete;
  PublishedViews& operator=(const PublishedViews&) = delete;

  // The current view once it satisfies `done`, looked at again after every publication. The
  // real-time bound only keeps a broken test from hanging: the view it gives back then fails the
  // test's own checks.
  AppView waitFor(const std::function<bool(const AppView&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::uint64_t seen = 0;
      {
        MutexLock lock(state_->mu);
        seen = state_->published;
      }
      AppView view = controller_.View();
      if (done(view)) return view;
      MutexLock lock(state_->mu);
      while (state_->published == seen) {
        if (!state_->cv.waitUntil(lock, until) && state_->published == seen) {
          ADD_FAILURE() << "no published view showed what the test waits for";
          return view;
        }
      }
    }
  }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    std::uint64_t published KN_GUARDED_BY(mu) = 0;
  };
  ClientController& controller_;
  std::shared_ptr<State> state_;
  std::function<void()> unsubscribe_;
};

// What the shell callbacks saw.
struct ShellRecord {
  // Not marked as guarded, as in ScriptedSessionStore.
  Mutex mu;
  std::vector<std::pair<std::string, std::string>> opened;  // url, account address
  bool openAnswer = true;
  std::optional<Error> openError;
  std::vector<JSONValue> exported;
  std::vector<bool> launchAtLogin;
  std::optional<Error> launchError;
  bool confirmAnswer = false;
  std::vector<std::string> confirmed;
};

// The controller and everything around it, for tests and benchmarks.
class ControllerRig {
 public:
  ControllerRig() {
    build = controllerTestBuild();
    servePanel();
  }
  ControllerRig(const ControllerRig&) = delete;
  ControllerRig& operator=(const ControllerRig&) = delete;

  ~ControllerRig() {
    driver->releaseAll();
    if (controller) (void)controller->Stop(Context::background());
    controller.reset();
    workers.stop();
  }

  // The panel that accepts the login and answers the account, descriptor and node list.
  void servePanel() {
    transport->on(kLoginPath, 200, kPanelLogin);
    transport->on(kInfoPath, 200, kPanelInfo);
    transport->on(kSubscribePath, 200, kPanelSubscribe);
    transport->on(kNodesPath, 200, kPanelNodes);
    transport->on(kLogoutPath, 200, R"({"status":"success","data":true})");
  }

  ControllerDeps deps() {
    ControllerDeps d;
    d.Build = build;
    d.Version = "1.0.0";
    d.Panel = std::make_shared<V2BoardAdapter>(build, embeddedPanelContract(), transport, clock,
                                               random);
    d.Secure = secure;
    d.Preferences = preferences;
    d.PolicyStore = policyStore;
    d.ReleaseStore = releaseStore;
    d.HTTP = feeds;
    d.Parse = [this](const Context& ctx, std::shared_ptr<const std::string> body,
                     const SubscriptionDescriptor& descriptor) {
      return ParseSubscriptionWithin(ctx, clock, workers, std::move(body),
                                     subscriptionOptionsFor(build, descriptor.authoritativeEmpty));
    };
    d.Probe = FakeProber::func(prober);
    d.NetworkDriver = driver;
    d.OpenExternal = [this](const std::string& url, const std::string& email) -> Result<bool> {
      MutexLock lock(shell.mu);
      shell.opened.emplace_back(url, email);
      if (shell.openError) return *shell.openError;
      return shell.openAnswer;
    };
    d.ExportDiagnostics = [this](const JSONValue& document) -> Status {
      MutexLock lock(shell.mu);
      shell.exported.push_back(document);
      return okStatus();
    };
    d.LaunchAtLogin = [this](bool enabled) -> Status {
      MutexLock lock(shell.mu);
      shell.launchAtLogin.push_back(enabled);
      if (shell.launchError) return *shell.launchError;
      return okStatus();
    };
    d.OSCompatible = [](std::string_view) { return true; };
    d.ConfirmInstall = [this](const std::string& version) {
      MutexLock lock(shell.mu);
      shell.confirmed.push_back(version);
      return shell.confirmAnswer;
    };
    d.Clock = &clock;
    d.Random = &random;
    return d;
  }

  // Builds the controller from `deps()` after `adjust` changed them.
  Controller& make(const std::function<void(ControllerDeps&)>& adjust = {}) {
    ControllerDeps d = deps();
    if (adjust) adjust(d);
    controller = std::make_unique<Controller>(std::move(d));
    return *controller;
  }

  CommandResult command(std::string_view text, const Context& ctx = Context::background()) {
    return controller->Command(ctx, text);
  }

  FakeClock clock{kFixtureStart};
  FixedRandom random{std::string("\0\0\0\0\0\0\x10\0", 8)};  // the middle of the jitter range
  ScratchDir dir;
  BuildConfig build;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeTransport> feeds = std::make_shared<FakeTransport>();
  std::shared_ptr<ScriptedSessionStore> secure =
      std::make_shared<ScriptedSessionStore>(dir.file(kSessionFileName));
  std::shared_ptr<ScriptedPreferencesStore> preferences =
      std::make_shared<ScriptedPreferencesStore>(dir.file("preferences.json"));
  std::shared_ptr<JSONStore<PolicyRecord>> policyStore =
      std::make_shared<JSONStore<PolicyRecord>>(dir.file("policy.json"), 1048576);
  std::shared_ptr<JSONStore<PolicyRecord>> releaseStore =
      std::make_shared<JSONStore<PolicyRecord>>(dir.file("release-index.json"), 1048576);
  std::shared_ptr<FakeNetworkDriver> driver = std::make_shared<FakeNetworkDriver>(clock);
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>(&clock);
  ShellRecord shell;
  TaskGroup workers;
  std::unique_ptr<Controller> controller;
};

// A test suite over the rig, with two signing keys for the feeds' documents.
class ControllerFixture : public kestrove::testing::SigningKeysTest, public ControllerRig {
 protected:
  // Logs in with the panel served and waits for the first full sync.
  void loginAndSync() {
    const CommandResult r =
        command(R"({"type":"login","email":"user@example.com","password":"secret"})");
    ASSERT_TRUE(r.ok) << (r.error ? codeName(*r.error) : "");
    ASSERT_EQ(r.state.nodes.size(), 2u);
    // The saves the sync started in the background are done before the test counts anything.
    settle();
  }

  // Waits until the background work the controller started has ended. The real-time bound only
  // keeps a broken test from hanging.
  void settle() {
    ASSERT_TRUE(controller->backgroundIdleForTest(std::chrono::seconds(20)))
        << "background work of the controller did not end";
  }

  // How many connection attempts reached the driver.
  std::size_t prepares() const {
    std::size_t n = 0;
    for (DriverStep s : driver->steps()) n += s == DriverStep::Prepare ? 1 : 0;
    return n;
  }

  // Moves the clock in steps of one second, running the tick after each, as the ticker does.
  // The work a tick starts ends before the clock moves on, so no time limit of that work runs
  // out because the test moved the clock under it.
  void tickFor(std::chrono::seconds span) {
    for (std::chrono::seconds s{0}; s < span; ++s) {
      clock.advance(std::chrono::seconds(1));
      controller->tickForTest();
      settle();
    }
  }
};

}  // namespace kestrove::desktop::testing
