/*
 * Builds the desktop client's services and hands them, as one set of dependencies, to a controller
 * that the shell and the bridge drive. `composeProgram` first makes an owner for the clock, the
 * workers, the tasks, the monitor and a slot; callbacks built early reach the controller through
 * that slot once it is filled. Commands travel from the owner through the adapter to the
 * controller and come back as JSON text, while views reach subscribers through a filter that holds
 * back mere clock ticks. Teardown follows a fixed order: monitor, tasks, slot, adapter, workers.
 */
#include "client/desktop/composition.h"

#include <sys/utsname.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "client/base/random.h"
#include "client/base/strict_json.h"
#include "client/desktop/autostart.h"
#include "client/desktop/core/app/expiry_reminders.h"
#include "client/desktop/core/app/self_check.h"
#include "client/desktop/core/app/update_installer.h"
#include "client/desktop/core/connection/network_monitor.h"
#include "client/desktop/core/helper_link/helper_transport.h"
#include "client/desktop/core/helper_link/native_driver.h"
#include "client/desktop/core/helper_link/probe_runner.h"
#include "client/desktop/core/http/direct_transport.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/panel/subscription.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/storage/secure_store.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/telemetry/telemetry.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/desktop/core/update/download_transport.h"
#include "client/desktop/core/update/release.h"

namespace kestrove::desktop {
namespace {

// Limits of the stores in the data directory.
constexpr std::int64_t kPreferencesMaxBytes = 16384;
constexpr std::int64_t kPolicyStoreMaxBytes = 1048576;
constexpr std::int64_t kReleaseStoreMaxBytes = 1048576;
// The direct legs of the helper transports, the telemetry sender's and the self-check's resolver.
constexpr Duration kDirectLeg = std::chrono::seconds(6);
constexpr Duration kTelemetryTransport = std::chrono::seconds(30);

// Copies the value, because the buffer `getenv` points to can change with a later change of the
// environment. A variable set to nothing comes back as an empty string, not as nullopt.
std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The controller, once it exists, for the callbacks of components built before it. The callers
// that may run long (the monitor's and the native-failure tasks) are stopped before the slot is
// cleared and the controller goes, so the slot only tells whether it exists yet.
class ControllerSlot {
 public:
  void set(ClientController* controller) { controller_.store(controller); }
  // Runs `use` with the controller while it exists; false before and after.
  template <typename F>
  bool with(F&& use) {
    // Loaded once, so the null test and the call see the same pointer. The slot neither owns nor
    // locks: clearing it does not wait for a `use` that is already running.
    ClientController* controller = controller_.load();
    if (controller == nullptr) return false;
    use(*controller);
    return true;
  }

 private:
  std::atomic<ClientController*> controller_{nullptr};
};

// Everything the composition built, owned for the life of the program. Declared so that the
// controller (and with it every service it holds) goes first, while the clock, the workers and
// the callbacks' slot it relies on still exist.
class ComposedController final : public DesktopController {
 public:
  ComposedController() = default;
  // The order matters. The monitor and the tasks call into the controller through the slot, so
  // they stop first; then the slot is cleared and the adapter's reference to the controller
  // dropped. The workers stop last, because the controller's parse function runs on them.
  ~ComposedController() override {
    // Null when `composeProgram` returned early with an error and the half-filled owner is
    // destroyed.
    if (monitor_) monitor_->Stop();
    tasks_.stop();
    slot_.set(nullptr);
    adapter_.reset();
    workers_->stop();
  }

  // The forwarding calls do not test `adapter_`: `composeProgram` sets it before it hands the
  // owner out.
  std::string command(const Context& ctx, std::string_view command) override {
    return adapter_->command(ctx, command);
  }
  std::string cancelled() override { return adapter_->cancelled(); }
  void command(const Context& ctx, const std::string& command) override {
    adapter_->command(ctx, command);
  }
  std::string closeBehavior() override { return adapter_->closeBehavior(); }
  std::function<void()> subscribe(std::function<void(const std::string&)> listener) override {
    return adapter_->subscribe(std::move(listener));
  }
  Status stop(const Context& ctx) override { return adapter_->stop(ctx); }
  Status start(const Context& ctx) override { return adapter_->start(ctx); }
  Status suspend(const Context& ctx) override { return adapter_->suspend(ctx); }
  Status resume(const Context& ctx) override { return adapter_->resume(ctx); }

  SystemClock clock_;
  // Shared, because the parse function keeps its own reference to the group.
  std::shared_ptr<TaskGroup> workers_ = std::make_shared<TaskGroup>();
  ControllerSlot slot_;
  TaskGroup tasks_;
  std::unique_ptr<NetworkEvents> monitor_;
  std::unique_ptr<ControllerAdapter> adapter_;
};

// Turns each row into a JSON value by encoding it and parsing the text again. A row that fails
// either step is left out, so the result can be shorter than `rows`.
std::vector<JSONValue> selfCheckRows(const std::vector<SelfCheckRow>& rows) {
  std::vector<JSONValue> out;
  out.reserve(rows.size());
  for (const SelfCheckRow& row : rows) {
    Result<std::string> text = EncodeJSON(row);
    if (!text.ok()) continue;
    Result<JSONValue> value = StrictJSON(*text, text->size());
    if (value.ok()) out.push_back(std::move(value).value());
  }
  return out;
}

}  // namespace

ControllerAdapter::ControllerAdapter(std::shared_ptr<ClientController> controller)
    : controller_(std::move(controller)) {}

// By the time encoding can fail the command has already run, so INVALID_INPUT from here does not
// prove that nothing happened. The substitute carries no state, and if even that cannot be encoded
// a fixed text is returned, so the caller gets JSON in every case.
std::string ControllerAdapter::command(const Context& ctx, std::string_view command) {
  Result<std::string> text = EncodeCommandResult(controller_->Command(ctx, command));
  if (text.ok()) return std::move(text).value();
  CommandResult failed;
  failed.error = ErrorCode::INVALID_INPUT;
  return EncodeCommandResult(failed).valueOr(R"({"ok":false,"error":"INVALID_INPUT"})");
}

// Runs no command: it pairs the current view with CANCELLED. The fixed text used when encoding
// fails has no state.
std::string ControllerAdapter::cancelled() {
  CommandResult result;
  result.state = controller_->View();
  result.error = ErrorCode::CANCELLED;
  return EncodeCommandResult(result).valueOr(R"({"ok":false,"error":"CANCELLED"})");
}

void ControllerAdapter::command(const Context& ctx, const std::string& command) {
  (void)controller_->Command(ctx, command);
}

std::string ControllerAdapter::closeBehavior() {
  return controller_->View().preferences.closeBehavior;
}

// With the last admitted view at 1,000,000, the same view at 1,059,999 is held back (59,999 is
// below 60,000) and at 1,060,000 it passes.
bool PagePushes::admit(const AppView& view) {
  if (last_) {
    // Copying the last view and replacing only `now` lets the comparison cover the other fields
    // without naming them here.
    AppView clockOnly = *last_;
    clockOnly.now = view.now;
    // The test for a clock that went back comes before the subtraction: a negative difference
    // would also be below the step and would hold views back until the clock caught up.
    if (clockOnly == view && view.now >= last_->now && view.now - last_->now < kClockStep) {
      return false;
    }
  }
  // Recorded only for admitted views. Were it also moved on for held ones, publications a second
  // apart would never add up to a minute.
  last_ = view;
  return true;
}

std::function<void()> ControllerAdapter::subscribe(
    std::function<void(const std::string&)> listener) {
  // One subscriber's publications arrive one at a time, on the controller's publishing task.
  auto pushes = std::make_shared<PagePushes>();
  // The filter sits behind a shared pointer so that copies of the callback share one last view.
  // Each subscription has its own filter, so a new listener's first view passes whatever others
  // have received.
  std::function<void()> unsubscribe = controller_->Subscribe(
      [listener = std::move(listener), pushes](const AppView& view) {
        // Filtering comes before encoding, so a view that is held back costs no JSON text.
        if (!pushes->admit(view)) return;
        if (Result<std::string> text = EncodeAppView(view); text.ok()) listener(*text);
      });
  // The window may outlive the controller at the very end; its removal is then moot.
  return [weak = std::weak_ptr<ClientController>(controller_), unsubscribe = std::move(unsubscribe)] {
    // The weak pointer keeps the returned function from prolonging the controller's life; the lock
    // keeps the controller alive while the removal runs.
    if (std::shared_ptr<ClientController> alive = weak.lock()) unsubscribe();
  };
}

Status ControllerAdapter::stop(const Context& ctx) { return controller_->Stop(ctx); }
Status ControllerAdapter::start(const Context& ctx) { return controller_->Start(ctx); }
Status ControllerAdapter::suspend(const Context& ctx) { return controller_->Suspend(ctx); }
Status ControllerAdapter::resume(const Context& ctx) { return controller_->Resume(ctx); }

// The build and the workers are held by the returned function, but the clock only by reference, so
// the clock must outlive it.
ParseFunc subscriptionParser(BuildConfig build, Clock& clock, std::shared_ptr<TaskGroup> workers) {
  return [build = std::move(build), &clock, workers = std::move(workers)](
             const Context& ctx, std::shared_ptr<const std::string> body,
             const SubscriptionDescriptor& descriptor) {
    return ParseSubscriptionWithin(ctx, clock, *workers, std::move(body),
                                   subscriptionOptionsFor(build, descriptor.authoritativeEmpty));
  };
}

namespace {

// Read by `helperTestRoot` and written into the child's environment by `programProbeOptions`.
constexpr char kTestRootVariable[] = "KN_HELPER_TEST_ROOT";

// The helper's test root a test build was given: an absolute directory other than "/", without a
// trailing slash. Other builds never have one.
std::optional<std::string> helperTestRoot(const EnvironmentLookup& env) {
#ifdef KN_DESKTOP_TEST_HOOKS
  // An empty lookup is allowed and means no root; calling an empty `std::function` would throw.
  if (env) {
    // The size is tested first, which rules out "/" and keeps `front` and `back` off an empty
    // string. "/srv/root" passes, "srv/root" and "/srv/root/" do not.
    if (std::optional<std::string> root = env(kTestRootVariable);
        root && root->size() > 1 && root->front() == '/' && root->back() != '/') {
      return root;
    }
  }
#else
  (void)env;
#endif
  return std::nullopt;
}

}  // namespace

HelperEndpoint programHelperEndpoint(const std::string& appRoot, const BuildConfig& build,
                                     const NativeManifest& manifest, const EnvironmentLookup& env) {
  HelperEndpoint endpoint = helperEndpoint(appRoot, build.productId, manifest.buildId);
  if (std::optional<std::string> root = helperTestRoot(env)) {
    // Plain joining works because the root has no trailing slash and the socket path is absolute:
    // "/srv/root" and "/run/x" give "/srv/root/run/x". The key path stays as derived from
    // `appRoot`.
    endpoint.socketPath = *root + endpoint.socketPath;
    endpoint.trustedRoot = *root;
  }
  return endpoint;
}

ProbeRunner::Options programProbeOptions(const EnvironmentLookup& env) {
  ProbeRunner::Options options;
  if (std::optional<std::string> root = helperTestRoot(env)) {
    options.childEnvironment = {std::string(kTestRootVariable) + "=" + *root};
  }
  return options;
}

std::optional<std::string> kernelVersion(std::string_view release) {
  std::string out;
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    // The cast in the scan below matters: `isdigit` is undefined for a negative `char`.
    const std::size_t begin = at;
    while (at < release.size() && std::isdigit(static_cast<unsigned char>(release[at]))) ++at;
    // A run of more than nine digits counts as no number; nine digits still fit a 32-bit integer.
    if (at == begin || at - begin > 9) return part == 0 ? std::nullopt : std::optional(out + ".0");
    if (part > 0) out += '.';
    out.append(release.substr(begin, at - begin));
    if (part < 2) {
      if (at >= release.size() || release[at] != '.') {
        // The text ended or went on without a dot, so zeros fill the rest: "6" becomes "6.0.0" and
        // "6.8-rc1" becomes "6.8.0".
        return part == 0 ? out + ".0.0" : out + ".0";
      }
      ++at;
    }
  }
  return out;
}

std::optional<std::string> systemVersion() {
  struct utsname name{};
  if (uname(&name) != 0) return std::nullopt;
  return kernelVersion(name.release);
}

// The callbacks made here hold `shell` by reference, so the shell must outlive the returned
// controller.
Result<ProgramParts> composeProgram(const StartupFacts& facts, DesktopShell& shell,
                                    const CompositionEdges& edges) {
  const EmbeddedConfiguration& config = facts.config;
  const BuildConfig& build = config.build;
  const std::string dir = facts.dataDir + "/";
  const Context application = facts.application;
  // Made before the services, so that an early return destroys them while the clock still exists.
  // The callbacks refer to the owner's members and not to the owner itself; a shared pointer there
  // would form a cycle through the controller and keep everything alive.
  auto owner = std::make_shared<ComposedController>();
  Clock& clock = owner->clock_;
  ControllerSlot& slot = owner->slot_;
  TaskGroup& tasks = owner->tasks_;

  const EnvironmentLookup environment =
      edges.environment ? edges.environment : EnvironmentLookup(processEnvironment);

  // The helper link: a failure it reports outside any call goes to the controller on a task.
  NativeDriver::Options native;
  native.endpoint = programHelperEndpoint(facts.paths.root, build, config.manifest, environment);
  native.manifest = config.manifest;
  native.appRoot = facts.paths.root;
  native.resources = facts.paths.resources;
  native.failed = [&slot, &tasks, application](ErrorCode code) {
    // The code is copied because the task may run after the report has returned. A report that
    // comes before the slot is filled is dropped.
    tasks.spawn([&slot, application, code](const Context&) {
      slot.with([&](ClientController& c) { (void)c.NativeFailure(application, code); });
    });
  };
  // One driver serves both helper transports, the controller and the update installer.
  auto driver = std::make_shared<NativeDriver>(std::move(native), clock, osRandom());

  auto telemetry = NewTelemetry(
      dir + "telemetry.json", NewDirectHTTPSTransportTimeout(clock, kTelemetryTransport),
      [&slot, version = config.version] {
        TelemetryInfo info;
        info.version = version;
        info.platform = "linux";
        info.arch = "x64";
        info.os = systemVersion().value_or("");
        // Asked each time the information is wanted, so it follows the session; without a
        // controller the email keeps its initial value.
        slot.with([&](ClientController& c) { info.email = c.SessionEmail(); });
        return info;
      },
      build, clock);

  auto panelTransport = std::make_shared<ObservedTransport>(
      std::make_shared<HelperTransport>(driver, NewDirectHTTPSTransportTimeout(clock, kDirectLeg)),
      telemetry, clock);
  auto panel = std::make_shared<V2BoardAdapter>(build, config.contract, panelTransport, clock);

  auto keys = std::make_shared<systemKeyProvider>(
      build.appId, edges.credentials ? edges.credentials : NewSystemCredentialStore());

  // A second helper transport over the same driver, without the `ObservedTransport` wrapper that
  // panel calls pass through.
  auto feeds =
      std::make_shared<HelperTransport>(driver, NewDirectHTTPSTransportTimeout(clock, kDirectLeg));

  auto ruleStore = std::make_shared<JSONStore<ResourceCache>>(dir + "rules.json",
                                                              kResourceCacheMaxBytes);
  // A failure here ends the composition, unlike a missing reminder state or core runtime further
  // down.
  KN_ASSIGN_OR_RETURN(std::unique_ptr<ResourceCoordinator> rules,
                      NewResourceCoordinator(config.baseline, ruleStore, feeds, clock, build));

  auto reminderStore =
      std::make_shared<JSONStore<ReminderState>>(dir + kRemindersFileName, kRemindersMaxBytes);
  auto reminders = std::make_shared<ExpiryReminders>(
      build.tenantId, saveInto(reminderStore),
      [&shell](std::int64_t leftMs) { return shell.notifyExpiry(leftMs); });
  // A state that is missing or cannot be loaded is no error: the reminders then start with nothing
  // restored. This happens before the controller gets them.
  if (Result<std::optional<ReminderState>> stored = reminderStore->Load();
      stored.ok() && stored->has_value()) {
    (void)reminders->Restore(**stored);
  }

  std::shared_ptr<ProbeRunner> runner;
  // When the runtime cannot be loaded, `runner` stays null and is passed on like that to
  // `probeFunction`.
  if (Result<CoreRuntime> runtime =
          LoadCoreRuntime(nativeDirectory(facts.paths.resources), config.manifest);
      runtime.ok()) {
    runner = std::make_shared<ProbeRunner>(std::move(runtime).value(), clock, osRandom(),
                                           programProbeOptions(environment));
  }

  auto secure = std::make_shared<SecureStore>(dir + kSessionFileName, keys);
  auto preferences =
      std::make_shared<JSONStore<Preferences>>(dir + "preferences.json", kPreferencesMaxBytes);
  auto policyStore =
      std::make_shared<JSONStore<protocol::PolicyRecord>>(dir + "policy.json", kPolicyStoreMaxBytes);
  auto releaseStore = std::make_shared<JSONStore<protocol::PolicyRecord>>(
      dir + "release-index.json", kReleaseStoreMaxBytes);

  auto download = std::make_shared<ArtifactDownload>(
      dir + "updates", build, std::make_shared<HTTPSDownloadTransport>(clock), clock,
      diskFreeBytes);

  ControllerDeps deps;
  deps.Build = build;
  deps.Version = config.version;
  deps.Panel = panel;
  deps.Secure = secure;
  deps.Preferences = preferences;
  deps.PolicyStore = policyStore;
  deps.ReleaseStore = releaseStore;
  deps.HTTP = feeds;
  deps.Parse = subscriptionParser(build, clock, owner->workers_);
  deps.Probe = probeFunction(runner, build.healthTargets.value_or(std::vector<HealthTarget>{}));
  deps.Demo = false;
  deps.NetworkDriver = driver;
  deps.Download = download;
  deps.Resources = std::move(rules);
  deps.Reminders = reminders;
  deps.Installer = std::make_shared<HelperUpdateInstaller>(driver, tasks,
                                                          [&shell] { shell.requestQuit(); });
  deps.OpenExternal = [&shell](const std::string& url, const std::string& email) {
    return shell.OpenExternal(url, email);
  };
  deps.ExportDiagnostics = [&shell](const JSONValue& data) { return shell.ExportDiagnostics(data); };
  // The parent of the data directory: "/home/u/.config/app" gives "/home/u/.config".
  const std::string configDir = facts.dataDir.substr(0, facts.dataDir.rfind('/'));
  // If `executablePath` fails, the path is built from the root and the product id: "/opt/app" and
  // "app" give "/opt/app/app".
  std::string executable = executablePath().valueOr(facts.paths.root + "/" + build.productId);
  deps.LaunchAtLogin = [entry = AutostartEntry{configDir, build.appId, build.name,
                                               std::move(executable)}](bool enabled) {
    return setLaunchAtLogin(entry, enabled);
  };
  // A system version that cannot be read counts as not compatible.
  deps.OSCompatible = [](std::string_view minimum) {
    std::optional<std::string> version = systemVersion();
    return version && OSVersionAtLeast(*version, minimum);
  };
  deps.ConfirmInstall = [&shell](const std::string& version) {
    return shell.ConfirmInstall(version);
  };
  deps.Telemetry = telemetry;
  auto resolver = NewDirectHTTPSTransportTimeout(clock, kDirectLeg);
  deps.SelfCheck = [build, resolver, &clock](const Context& ctx,
                                             const std::vector<ProxyNode>& nodes) {
    SelfCheckOptions options;
    options.dohTransport = resolver;
    return selfCheckRows(SelfCheck(ctx, nodes, build, options, clock));
  };
  deps.Clock = &clock;

  std::shared_ptr<ClientController> controller = NewClientController(std::move(deps));
  // From here on the early callbacks reach the controller. The slot holds a bare pointer; the
  // adapter made next keeps the controller alive after this function returns.
  slot.set(controller.get());
  owner->adapter_ = std::make_unique<ControllerAdapter>(controller);

  // Built after the slot is filled. If this fails, the owner's destructor clears the slot and
  // drops the adapter.
  KN_ASSIGN_OR_RETURN(owner->monitor_,
                      NewNetworkEvents(clock, [&slot](const Context& ctx) {
                        slot.with([&](ClientController& c) { (void)c.NetworkChanged(ctx, true); });
                      }));
  // A bare pointer, so both functions are valid only while `parts.controller` lives. The
  // destructor also calls `Stop`, so it can run a second time after `stopMonitor`.
  NetworkEvents* monitor = owner->monitor_.get();
  ProgramParts parts;
  parts.controller = owner;
  parts.startMonitor = [monitor] { monitor->Start(); };
  parts.stopMonitor = [monitor] { monitor->Stop(); };
  return parts;
}

// The factory keeps the edges, and with them a replaced credential store, for as long as it exists
// itself.
ControllerFactory compositionRoot(CompositionEdges edges) {
  return [edges = std::move(edges)](const StartupFacts& facts, DesktopShell& shell) {
    return composeProgram(facts, shell, edges);
  };
}

}  // namespace kestrove::desktop
