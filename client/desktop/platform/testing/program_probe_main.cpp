// The desktop program with a stand-in controller, or with KN_PROBE_REAL=1 the real composition,
// for tests of start-up, single instance and quitting: every call the shell makes of the
// controller is appended as a line to the file named by KN_PROBE_LOG. KN_PROBE_CORRUPT=1 embeds a
// broken build configuration; KN_PROBE_ASSET names an embedded asset to replace with the text of
// KN_PROBE_ASSET_TEXT (removed when that is not set); KN_PROBE_STOP_FAILS=1 makes every stop of
// the stand-in fail.
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "client/base/mutex.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/composition.h"
#include "client/desktop/platform/desktop_program.h"
#include "client/desktop/platform/gtk_leak_suppressions.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

// Opens and closes the log for each line, so a line has left the program's buffers when note
// returns and survives a later crash. The lock keeps lines from different threads whole. Without
// KN_PROBE_LOG it does nothing.
void note(const std::string& line) {
  static Mutex mu;
  MutexLock lock(mu);
  if (const char* path = std::getenv("KN_PROBE_LOG")) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

// Answers at once from fixed values and keeps no state. The two command overloads log differently:
// "command" for the one that returns a reply, "shell" for the one that returns nothing.
class ProbeController final : public DesktopController {
 public:
  std::string command(const Context&, std::string_view command) override {
    note("command " + std::string(command));
    return R"({"ok":true,"state":{}})";
  }
  std::string cancelled() override { return R"({"ok":false,"state":{},"error":"CANCELLED"})"; }
  void command(const Context&, const std::string& command) override { note("shell " + command); }
  std::string closeBehavior() override { return "tray"; }
  std::function<void()> subscribe(std::function<void(const std::string&)>) override {
    note("subscribe");
    return [] { note("unsubscribe"); };
  }
  Status stop(const Context&) override {
    note("stop");
    if (std::getenv("KN_PROBE_STOP_FAILS") != nullptr) return ErrorCode::NETWORK_RECOVERY_REQUIRED;
    return okStatus();
  }
  Status start(const Context&) override {
    note("start");
    return okStatus();
  }
  Status suspend(const Context&) override { return okStatus(); }
  Status resume(const Context&) override { return okStatus(); }
};

// A command's "type" only: the real controller gets real commands, passwords included.
std::string commandType(std::string_view command) {
  // In {"type":"login"} the key is found at 1 and is 8 long, so the value begins at 9 and ends
  // before the quote at 14: login. The match is exact, so a space after the colon gives "?".
  constexpr std::string_view key = "\"type\":\"";
  const std::size_t at = command.find(key);
  if (at == std::string_view::npos) return "?";
  const std::size_t begin = at + key.size();
  return std::string(command.substr(begin, command.find('"', begin) - begin));
}

// The real controller, with each call the shell makes noted.
class NotingController final : public DesktopController {
 public:
  explicit NotingController(std::shared_ptr<DesktopController> inner) : inner_(std::move(inner)) {}
  std::string command(const Context& ctx, std::string_view command) override {
    note("command " + commandType(command));
    // The cast picks the interface whose command returns the reply; the overload below goes
    // through ShellController instead.
    return static_cast<BridgeTarget&>(*inner_).command(ctx, command);
  }
  std::string cancelled() override { return inner_->cancelled(); }
  void command(const Context& ctx, const std::string& command) override {
    note("shell " + commandType(command));
    static_cast<ShellController&>(*inner_).command(ctx, command);
  }
  std::string closeBehavior() override { return inner_->closeBehavior(); }
  std::function<void()> subscribe(std::function<void(const std::string&)> listener) override {
    note("subscribe");
    // Notes only that a view came, not its text, before passing it on.
    auto unsubscribe = inner_->subscribe([listener](const std::string& view) {
      note("view");
      listener(view);
    });
    return [unsubscribe] {
      note("unsubscribe");
      unsubscribe();
    };
  }
  Status stop(const Context& ctx) override {
    note("stop");
    Status stopped = inner_->stop(ctx);
    // The second line comes after the inner stop returns, so a log that ends at "stop" shows one
    // still running. start pairs its lines the same way, but writes "started" whatever the status.
    note(stopped.ok() ? "stopped" : "stop failed");
    return stopped;
  }
  Status start(const Context& ctx) override {
    note("start");
    Status started = inner_->start(ctx);
    note("started");
    return started;
  }
  Status suspend(const Context& ctx) override { return inner_->suspend(ctx); }
  Status resume(const Context& ctx) override { return inner_->resume(ctx); }

 private:
  const std::shared_ptr<DesktopController> inner_;
};

// Composes the real program, then wraps its controller and both monitor functions so that their
// calls are logged. A failed composition is returned as it is, with no "built" line.
Result<gtk::ProgramParts> realParts(const gtk::StartupFacts& facts, DesktopShell& shell) {
  auto parts = composeProgram(facts, shell, CompositionEdges{});
  if (!parts.ok()) {
    note("composition failed");
    return parts;
  }
  note("built");
  parts->controller = std::make_shared<NotingController>(parts->controller);
  // Copied out before the members are replaced: a wrapper that called parts->startMonitor itself
  // would call itself without end.
  auto start = parts->startMonitor;
  auto stop = parts->stopMonitor;
  parts->startMonitor = [start] {
    note("monitor start");
    start();
  };
  parts->stopMonitor = [stop] {
    note("monitor stop");
    stop();
  };
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  // The lookup hands out views into these strings, so the map must outlive runDesktop and stay
  // unchanged while it runs. std::less<> lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> replaced;
  if (std::getenv("KN_PROBE_CORRUPT") != nullptr) replaced["build-config.json"] = "{\"schemaVersion\":";
  const char* asset = std::getenv("KN_PROBE_ASSET");
  const char* text = std::getenv("KN_PROBE_ASSET_TEXT");
  // Set after the corrupt configuration, so a replacement text for build-config.json wins over it.
  if (asset != nullptr && text != nullptr) replaced[asset] = text;
  AssetLookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    // Tested before the map, so a removed asset stays missing even if KN_PROBE_CORRUPT put an
    // entry there.
    if (asset != nullptr && text == nullptr && name == asset) return std::nullopt;
    if (auto it = replaced.find(name); it != replaced.end()) return std::string_view(it->second);
    return assets::embeddedAsset(name);
  };
  if (std::getenv("KN_PROBE_REAL") != nullptr) {
    const int status = gtk::runDesktop(argc, argv, lookup, realParts);
    // Written only once runDesktop has returned, so a log without an exit line means the process
    // ended some other way.
    note("exit " + std::to_string(status));
    return status;
  }
  const int status = gtk::runDesktop(
      argc, argv, lookup, [](const gtk::StartupFacts&, DesktopShell&) -> Result<gtk::ProgramParts> {
        note("built");
        return gtk::ProgramParts{std::make_shared<ProbeController>(), [] { note("monitor start"); },
                                 [] { note("monitor stop"); }};
      });
  note("exit " + std::to_string(status));
  return status;
}
