// The composition root: every service of the desktop client built in its fixed order from the
// checked embedded configuration and the data directory, handed to the `ClientController` in one
// `ControllerDeps` record, and the controller adapted to what the shell and the bridge drive.
//
// Nothing built here talks to the network or to the helper: that starts with the controller's
// `Start` in the application-started work. Everything built is owned by the returned controller
// and lives until the program ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/base/clock.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/desktop/core/app/controller.h"
#include "client/desktop/core/helper_link/helper_pipe.h"
#include "client/desktop/core/helper_link/probe_runner.h"
#include "client/desktop/desktop_controller.h"
#include "client/desktop/secret.h"

namespace kestrove::desktop {

using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

// What the composition reaches outside the process. The program's are the machine's own; tests
// replace them.
struct CompositionEdges {
  // The user's credential store for the session key; null: the system's (the Secret Service).
  std::shared_ptr<CredentialStore> credentials;
  // The process environment (read only for test-build hooks).
  EnvironmentLookup environment;
};

// The factory `runDesktop` takes: `composeProgram` with `edges`.
ControllerFactory compositionRoot(CompositionEdges edges = {});

// Builds every component and the controller over them (start-up steps 10 to 21).
Result<ProgramParts> composeProgram(const StartupFacts& facts, DesktopShell& shell,
                                    const CompositionEdges& edges);

// The controller's parse function: `ParseSubscription` and `UsableNodes` under the build's
// options on a worker of `workers`, answered within 3 s or "CANCELLED". The worker owns its
// inputs, so a parse nobody waits for any more still finishes safely.
ParseFunc subscriptionParser(BuildConfig build, Clock& clock, std::shared_ptr<TaskGroup> workers);

// The helper's socket and key for the application at `appRoot`. Test builds find them below the
// directory named by KN_HELPER_TEST_ROOT when it is set (where a test runs the real helper);
// other builds never read a path from the environment.
HelperEndpoint programHelperEndpoint(const std::string& appRoot, const BuildConfig& build,
                                     const NativeManifest& manifest, const EnvironmentLookup& env);

// The probe runner's options. Test builds hand the test root of `programHelperEndpoint` on to the
// shipped helper's "probe-core", which checks the core against the build record it finds there;
// other builds add nothing.
ProbeRunner::Options programProbeOptions(const EnvironmentLookup& env);

// The running kernel's version as "major.minor.patch" (the release's leading numbers); nothing
// when it cannot be read.
std::optional<std::string> systemVersion();
// The leading "a.b.c" numbers of a kernel release text such as "6.1.0-18-amd64".
std::optional<std::string> kernelVersion(std::string_view release);

// Which of the controller's publications go on to the page. The controller publishes once a
// second for its clock alone; a view that differs from the last one passed on only in "now" is
// held back until "now" has moved on by `kClockStep`: the page reads "now" only for the expiry
// text, which counts whole hours, and drawing the page again costs the web view more than
// anything else the idle client does.
class PagePushes {
 public:
  static constexpr std::int64_t kClockStep = 60'000;
  bool admit(const AppView& view);

 private:
  std::optional<AppView> last_;
};

// The adapter of a `ClientController` to the shell's and the bridge's interface: commands and
// views as JSON text, the life cycle as it is.
class ControllerAdapter : public DesktopController {
 public:
  explicit ControllerAdapter(std::shared_ptr<ClientController> controller);

  std::string command(const Context& ctx, std::string_view command) override;
  std::string cancelled() override;
  void command(const Context& ctx, const std::string& command) override;
  std::string closeBehavior() override;
  std::function<void()> subscribe(std::function<void(const std::string&)> listener) override;
  Status stop(const Context& ctx) override;
  Status start(const Context& ctx) override;
  Status suspend(const Context& ctx) override;
  Status resume(const Context& ctx) override;

  ClientController& controller() { return *controller_; }

 private:
  const std::shared_ptr<ClientController> controller_;
};

}  // namespace kestrove::desktop
