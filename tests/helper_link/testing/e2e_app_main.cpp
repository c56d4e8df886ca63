// A stand-in for the desktop program in the end-to-end tests: installed as the client executable
// that the helper verifies, it builds the real composition (`composeProgram`: the panel adapter
// over the helper-routed transport, the stores in its data directory, the native driver, the probe
// runner, the controller and the network monitor) from the embedded test build, finds its
// installation and data directory as the program does, and drives the controller through the
// bridge's JSON text instead of a window. The session key is kept by an in-memory credential
// store. It takes nothing from its command line (the helper judges that), only its environment:
//   KN_HELPER_TEST_ROOT  the test root the helper runs below (as for the program's test builds)
//   XDG_CONFIG_HOME      where the data directory is made (as for the program)
//   KN_E2E_SIGNALS       the directory the "wait:<name>" step watches
//   KN_E2E_LOG           a file that receives every line as well (e2e_steps.h)
//   KN_E2E_STEPS         one step a line: "start" and "stop" (the controller's life cycle, the
//                        monitor started after the start as the program does), a command object
//                        as the page sends it, "choose:<node name>" (the "preferences" command
//                        with the node of that name in the view chosen), "wait:<name>" (until
//                        <signals>/<name> exists, at most 60 s), "until:<connection state>"
//                        (until a view the controller published shows that state, at most 60 s;
//                        nothing is asked of the controller meanwhile), "feeds" (what the view
//                        shows of the operator's feeds: the policy line, the update line and the
//                        report)
// It prints one line a step: the step's name (a command's type), "ok" or the error code, then
// what the view shows (see `viewLine`).
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/mutex.h"
#include "client/base/strict_json.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/bridge.h"
#include "client/desktop/composition.h"
#include "client/desktop/core/app/app_view.h"
#include "client/desktop/shell.h"
#include "client/desktop/startup.h"
#include "client/desktop/testing/fake_credential_store.h"
#include "client/desktop/testing/quiet_platform.h"
#include "tests/helper_link/e2e_steps.h"

namespace kd = kestrove::desktop;

namespace {

constexpr std::size_t kAnswerLimit = 64 << 20;
constexpr auto kStepLimit = std::chrono::seconds(60);

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string env(const char* name) { return kd::testing::stepEnvironment(name); }
std::string outcome(const kestrove::Status& status) { return kd::testing::stepOutcome(status); }

kd::testing::StepLog* stepLog = nullptr;
void say(const std::string& line) { stepLog->say(line); }

std::string nodeName(const kd::AppView& view, const std::optional<std::string>& id) {
  if (!id) return "-";
  for (const kd::NodeView& node : view.nodes) {
    if (node.id == *id) return node.name;
  }
  return "(unlisted)";
}

// What the user sees, as "key=value" fields joined by ";": the connection state, whether logged
// in, the sync state, the account (masked address/plan/status), the nodes (name:probe state, in
// the view's order), the chosen and the connected node by name ("-" for none, "(unlisted)" for an
// id the list does not hold), whether the helper is ready and the visible failure.
std::string viewLine(const kd::AppView& view) {
  std::string account = "-";
  if (view.account) {
    account = view.account->email + "/" + view.account->planName + "/" + view.account->status;
  }
  std::string nodes;
  for (const kd::NodeView& node : view.nodes) {
    if (!nodes.empty()) nodes += ",";
    nodes += node.name + ":" + node.probe;
  }
  return "connection=" + view.connection + ";loggedIn=" + (view.loggedIn ? "true" : "false") +
         ";sync=" + view.sync + ";account=" + account + ";nodes=" + nodes +
         ";selected=" + nodeName(view, view.preferences.nodeId) +
         ";actual=" + nodeName(view, view.actualNode) +
         ";helper=" + (view.helperReady ? "true" : "false") +
         ";error=" + (view.error ? *view.error : "-");
}

// The answer of a command as the bridge hands it to the page, read back.
std::optional<kd::CommandResult> readAnswer(const std::string& text) {
  kd::CommandResult result;
  if (!kestrove::DecodeStrict(text, result, kAnswerLimit).ok()) return std::nullopt;
  return result;
}

std::string commandType(const std::string& command) {
  kestrove::Result<kestrove::JSONValue> tree = kestrove::StrictJSON(command, command.size());
  const kestrove::JSONValue* type = tree.ok() ? tree->find("type") : nullptr;
  return type != nullptr && type->isString() ? type->stringValue() : "command";
}

}  // namespace

int main() {
  kd::testing::StepLog log;
  stepLog = &log;
  kd::AssetLookup lookup = [](std::string_view name) { return kd::assets::embeddedAsset(name); };
  auto config = kd::checkEmbeddedConfiguration(lookup);
  auto executable = kd::executablePath();
  auto paths = executable.ok() ? kd::resourcePaths(*executable)
                               : kestrove::Result<kd::ResourcePaths>(executable.error());
  auto dataDir = config.ok() ? kd::dataDirectory(config->build.appId, environment)
                             : kestrove::Result<std::string>(config.error());
  if (!config.ok() || !paths.ok() || !dataDir.ok()) {
    say("startup failed");
    return 1;
  }

  kestrove::CancelSource application;
  kestrove::SystemClock clock;
  kd::QuietPlatform platform;
  kd::DesktopShell shell(kd::ShellOptions{}, platform, clock);
  kd::CompositionEdges edges;
  edges.credentials = std::make_shared<kd::FakeCredentialStore>();
  edges.environment = environment;
  kd::StartupFacts facts{*config, *paths, *dataDir, application.context()};
  kestrove::Result<kd::ProgramParts> parts = kd::composeProgram(facts, shell, edges);
  if (!parts.ok() || !parts->controller) {
    say("compose " + outcome(parts.ok() ? kestrove::okStatus() : kestrove::Status(parts.error())));
    return 1;
  }
  kd::DesktopController& controller = *parts->controller;

  // The last view the controller published, for the "until:" steps.
  struct Published {
    kestrove::Mutex mu;
    kestrove::CondVar changed;
    std::optional<kd::AppView> view KN_GUARDED_BY(mu);
  };
  auto published = std::make_shared<Published>();
  std::function<void()> unsubscribe = controller.subscribe([published](const std::string& json) {
    kd::AppView view;
    if (!kestrove::DecodeStrict(json, view, kAnswerLimit).ok()) return;
    kestrove::MutexLock lock(published->mu);
    published->view = std::move(view);
    published->changed.notifyAll();
  });

  // Runs one command object; its answer, or nothing when the answer does not read.
  auto command = [&](const std::string& text) {
    kestrove::CancelSource limit(application.context(), clock, kStepLimit);
    return readAnswer(static_cast<kd::BridgeTarget&>(controller).command(limit.context(), text));
  };
  auto report = [&](const std::string& name, const std::optional<kd::CommandResult>& answer) {
    if (!answer) {
      say(name + " unreadable");
      return;
    }
    const std::string result = answer->ok ? "ok"
                                          : std::string(kestrove::codeName(answer->error.value_or(
                                                kestrove::ErrorCode::CONTROL_UNAVAILABLE)));
    say(name + " " + result + " " + viewLine(answer->state));
  };

  std::stringstream steps(env("KN_E2E_STEPS"));
  std::string step;
  while (std::getline(steps, step)) {
    if (step.empty()) continue;
    if (step == "start") {
      kestrove::CancelSource limit(application.context(), clock, kStepLimit);
      const kestrove::Status started = controller.start(limit.context());
      if (!application.context().done()) parts->startMonitor();
      std::optional<kd::CommandResult> state = command(R"({"type":"state"})");
      say("start " + outcome(started) + " " + (state ? viewLine(state->state) : "unreadable"));
    } else if (step == "stop") {
      kestrove::CancelSource limit(application.context(), clock, kStepLimit);
      parts->stopMonitor();
      const kestrove::Status stopped = controller.stop(limit.context());
      say("stop " + outcome(stopped));
    } else if (step.rfind("choose:", 0) == 0) {
      const std::string name = step.substr(7);
      std::optional<kd::CommandResult> state = command(R"({"type":"state"})");
      std::optional<std::string> id;
      if (state) {
        for (const kd::NodeView& node : state->state.nodes) {
          if (node.name == name) id = node.id;
        }
      }
      if (!id) {
        say("preferences no-such-node");
        continue;
      }
      kd::Preferences preferences = state->state.preferences;
      preferences.nodeId = id;
      kestrove::Result<std::string> record = kestrove::EncodeJSON(preferences);
      report("preferences",
             command(R"({"type":"preferences","preferences":)" + record.valueOr("null") + "}"));
    } else if (step.rfind("wait:", 0) == 0) {
      say(kd::testing::waitStep(step));
    } else if (step.rfind("until:", 0) == 0) {
      const std::string wanted = step.substr(6);
      const auto until = std::chrono::steady_clock::now() + kStepLimit;
      kestrove::MutexLock lock(published->mu);
      while (!published->view || published->view->connection != wanted) {
        if (!published->changed.waitUntil(lock, until)) break;
      }
      if (published->view && published->view->connection == wanted) {
        say(step + " ok " + viewLine(*published->view));
      } else {
        say(step + " timed-out");
      }
    } else if (step == "feeds") {
      std::optional<kd::CommandResult> state = command(R"({"type":"state"})");
      if (!state) {
        say("feeds unreadable");
        continue;
      }
      const kd::AppView& view = state->state;
      say("feeds policy=" + view.policy + ";update=" + view.update +
          ";report=" + view.report.status + "/" + view.report.code.value_or("-"));
    } else {
      report(commandType(step), command(step));
    }
  }

  // The program's order at its end: the application's work ends, then the controller and every
  // service under it go while the shell they use still exists.
  unsubscribe();
  application.cancel();
  parts->stopMonitor();
  *parts = kd::ProgramParts{};
  return 0;
}
