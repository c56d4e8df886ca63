/*
 * Checks the composition from its small pure parts up to a fully composed controller. The first
 * tests run tables of cases through the view filter, the kernel version reader and the helper
 * endpoint; the parser test uses the embedded build configuration and a real worker group. The
 * last test composes the whole program over a scratch directory with replaced credentials and
 * environment, asks it questions without starting it, and then takes it down in order.
 */
#include "client/desktop/composition.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/strict_json.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/testing/fake_credential_store.h"
#include "client/desktop/testing/quiet_platform.h"

namespace kestrove::desktop {
namespace {

// A view the page would draw the same is not pushed again for the clock alone, until the clock
// has moved on by a minute; any other change goes at once.
TEST(PagePushes, AViewThatOnlyTheClockChangedWaitsAMinute) {
  // Each step starts from a copy of this view, so its clock offsets count from 1,000,000 and not
  // from the step before.
  AppView first;
  first.now = 1'000'000;
  first.connection = "Connected";
  struct Step {
    const char* name;
    std::function<void(AppView&)> change;
    bool pushed;
  };
  // The order matters, because a pushed view becomes the next one's reference. The changed
  // connection is pushed at 1,001,000, so 1,002,000 is held back and 1,061,000, exactly 60,000
  // later, passes.
  const Step steps[] = {
      {"the first view", [](AppView&) {}, true},
      {"the same view a second later", [](AppView& v) { v.now += 1'000; }, false},
      {"59.999 s later", [](AppView& v) { v.now += 59'999; }, false},
      {"a changed connection", [](AppView& v) { v.now += 1'000; v.connection = "Disconnected"; }, true},
      {"then a second later", [](AppView& v) { v.now += 2'000; v.connection = "Disconnected"; }, false},
      {"a minute after the last push",
       [](AppView& v) { v.now += 61'000; v.connection = "Disconnected"; }, true},
      {"a clock that went back", [](AppView& v) { v.now -= 5'000; v.connection = "Disconnected"; }, true},
      {"a node's latency", [](AppView& v) {
         // Clock and connection equal those of the step before, which leaves the added node as the
         // only difference.
         v.now -= 5'000;
         v.connection = "Disconnected";
         v.nodes.push_back(NodeView{});
       }, true},
  };
  // One filter for all steps, since its memory of the last pushed view is what is tested.
  PagePushes pushes;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    AppView view = first;
    step.change(view);
    EXPECT_EQ(pushes.admit(view), step.pushed);
  }
}

TEST(KernelVersion, LeadingNumbersOfTheRelease) {
  struct Case {
    const char* release;
    std::optional<std::string> version;
  };
  // The cases cover extra numbers, missing numbers filled with zeros, and texts that give nothing:
  // no leading digit, or a first number of eleven digits where nine are the most accepted.
  const Case cases[] = {
      {"6.1.0-18-amd64", "6.1.0"},
      {"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
      {"6.8", "6.8.0"},
      {"6", "6.0.0"},
      {"6.8-rc1", "6.8.0"},
      {"", std::nullopt},
      {"linux", std::nullopt},
      {"12345678901.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(kernelVersion(c.release), c.version);
  }
  // Asks the kernel the test runs on, so only the presence of a version can be checked, not its
  // value.
  ASSERT_TRUE(systemVersion().has_value());
}

TEST(HelperEndpoint, TheMachinesOwnUnlessATestBuildIsGivenARootAlsoForTheProbeWorker) {
  BuildConfig build;
  build.productId = "kestrove-network";
  NativeManifest manifest;
  manifest.buildId = std::string(64, 'b');
  // The application already lies below the root used later, which is why the key path is expected
  // to stay the same with and without a root.
  const std::string app = "/srv/root/opt/kestrove-network";
  // The empty braces make an empty lookup, which has to be treated as no root and not be called.
  const HelperEndpoint plain = programHelperEndpoint(app, build, manifest, {});
  EXPECT_EQ(plain.socketPath, "/run/kestrove-network.helper.v1");
  EXPECT_EQ(plain.keyPath, "/srv/root/opt/kestrove-network-service/server-public.pem");
  EXPECT_EQ(plain.trustedRoot, "/");
  EXPECT_EQ(plain.buildId, manifest.buildId);
  EXPECT_TRUE(programProbeOptions({}).childEnvironment.empty());

  struct Case {
    const char* root;
    const char* socket;
    const char* trusted;
  };
  // The first case holds only when the code is built with KN_DESKTOP_TEST_HOOKS; without it each
  // root is ignored.
  const Case cases[] = {
      {"/srv/root", "/srv/root/run/kestrove-network.helper.v1", "/srv/root"},
      // Only an absolute, plain directory counts.
      {"srv/root", "/run/kestrove-network.helper.v1", "/"},
      {"/", "/run/kestrove-network.helper.v1", "/"},
      {"/srv/root/", "/run/kestrove-network.helper.v1", "/"},
      {"", "/run/kestrove-network.helper.v1", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    std::string root = c.root;
    // Answers for this one variable only, so a lookup under another name would find no root and
    // fail the first case.
    const HelperEndpoint e = programHelperEndpoint(
        app, build, manifest, [root](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "KN_HELPER_TEST_ROOT") return root;
          return std::nullopt;
        });
    EXPECT_EQ(e.socketPath, c.socket);
    EXPECT_EQ(e.trustedRoot, c.trusted);
    EXPECT_EQ(e.keyPath, plain.keyPath);
    // The same root reaches the helper's probe worker, which reads its build record there.
    const std::vector<std::string> probeEnvironment =
        programProbeOptions([root](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "KN_HELPER_TEST_ROOT") return root;
          return std::nullopt;
        }).childEnvironment;
    // A trusted root of "/" marks the cases whose root was refused; the probe worker must then be
    // given no variable at all.
    EXPECT_EQ(probeEnvironment, std::string(c.trusted) == "/"
                                    ? std::vector<std::string>{}
                                    : std::vector<std::string>{"KN_HELPER_TEST_ROOT=" + root});
  }
}

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. On failure
// the test is marked failed and goes on with a default build.
BuildConfig embeddedBuild() {
  AssetLookup lookup = [](std::string_view name) { return assets::embeddedAsset(name); };
  auto config = checkEmbeddedConfiguration(lookup);
  EXPECT_TRUE(config.ok());
  return config.ok() ? config->build : BuildConfig{};
}

TEST(SubscriptionParser, ParsesUnderTheBuildsOptions) {
  SystemClock clock;
  auto workers = std::make_shared<TaskGroup>();
  const BuildConfig build = embeddedBuild();
  ParseFunc parse = subscriptionParser(build, clock, workers);
  auto body = std::make_shared<const std::string>(
      "trojan://secret@tokyo.example.com:443?security=tls&sni=tokyo.example.com#JP%20Tokyo\n"
      "trojan://secret@cn.example.com:443?security=tls&sni=cn.example.com#%F0%9F%87%A8%F0%9F%87%B3%20CN\n");
  auto parsed = parse(Context::background(), body, SubscriptionDescriptor{});
  ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
  // The mainland node is not usable; the other carries the build's adapter as its source.
  ASSERT_EQ(parsed->nodes.size(), 1u);
  EXPECT_EQ(parsed->nodes[0].source, build.adapterId);
  EXPECT_TRUE(parsed->nodes[0].tcp);

  // An empty body is an empty list only when the subscription says so.
  auto empty = std::make_shared<const std::string>("");
  EXPECT_TRUE(parse(Context::background(), empty, SubscriptionDescriptor{"", "", true}).ok());
  EXPECT_FALSE(parse(Context::background(), empty, SubscriptionDescriptor{}).ok());

  CancelSource cancel;
  // Cancelled before the call, so the result does not depend on how fast the parse is. The body is
  // the one that parsed above, which leaves the context as the cause.
  cancel.cancel();
  EXPECT_EQ(failureCode(parse(cancel.context(), body, SubscriptionDescriptor{})),
            ErrorCode::CANCELLED);
  // The worker of the cancelled parse may still be busy, so the group is stopped while the clock
  // still exists.
  workers->stop();
}

TEST(Composition, TheComposedControllerAnswersTheBridgeAndTheShell) {
  ScratchDir dir;
  AssetLookup lookup = [](std::string_view name) { return assets::embeddedAsset(name); };
  auto config = checkEmbeddedConfiguration(lookup);
  ASSERT_TRUE(config.ok());
  CancelSource application;
  // Only the data directory is created below. The application and resource directories do not
  // exist, so composing has to succeed without a core runtime there.
  StartupFacts facts{*config, ResourcePaths{dir.path() + "/app", dir.path() + "/app/resources"},
                     dir.path() + "/data", application.context()};
  std::filesystem::create_directories(facts.dataDir);
  QuietPlatform platform;
  SystemClock clock;
  // Declared before `parts`, and so destroyed after it: the composed callbacks refer to the shell.
  DesktopShell shell(ShellOptions{}, platform, clock);
  CompositionEdges edges;
  // Both edges are replaced, so the test depends neither on the machine's credential store nor on
  // its environment.
  edges.credentials = std::make_shared<FakeCredentialStore>();
  edges.environment = [](const char*) { return std::optional<std::string>(); };

  auto parts = composeProgram(facts, shell, edges);
  ASSERT_TRUE(parts.ok()) << parts.error().describe();
  ASSERT_TRUE(parts->controller);
  DesktopController& controller = *parts->controller;
  // Built, not started: nothing of the session exists yet.
  EXPECT_FALSE(std::filesystem::exists(facts.dataDir + "/session.v2.enc"));

  // The literal converts to `string_view` as well as to `string`; calling through `BridgeTarget`
  // picks the overload that returns the answer.
  auto answer = StrictJSON(static_cast<BridgeTarget&>(controller).command(
                               Context::background(), R"({"type":"state"})"),
                           1 << 20);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(answer->isObject());
  EXPECT_TRUE(answer->find("state") != nullptr);

  auto cancelled = StrictJSON(controller.cancelled(), 1 << 20);
  ASSERT_TRUE(cancelled.ok());
  ASSERT_NE(cancelled->find("error"), nullptr);
  EXPECT_EQ(cancelled->find("error")->stringValue(), "CANCELLED");
  ASSERT_NE(cancelled->find("ok"), nullptr);
  EXPECT_FALSE(cancelled->find("ok")->booleanValue());

  // The data directory is new and holds no stored preferences, so the defaults are expected.
  EXPECT_EQ(controller.closeBehavior(), Preferences::Defaults().closeBehavior);

  // A listener removed after the controller went does nothing.
  std::function<void()> unsubscribe = controller.subscribe([](const std::string&) {});
  EXPECT_TRUE(controller.stop(Context::background()).ok());
  application.cancel();
  // Drops the owner and with it the controller, after which the `controller` reference must not be
  // used. The removal that follows finds its weak pointer expired and returns without touching the
  // controller.
  parts->controller.reset();
  unsubscribe();
}

}  // namespace
}  // namespace kestrove::desktop
