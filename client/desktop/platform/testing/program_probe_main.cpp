// The desktop program with a stand-in controller, for tests of start-up, single instance and
// quitting: every call the shell makes of the controller is appended as a line to the file
// named by KN_PROBE_LOG. KN_PROBE_CORRUPT=1 embeds a broken build configuration;
// KN_PROBE_STOP_FAILS=1 makes every stop fail.
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/platform/desktop_program.h"
#include "client/desktop/platform/testing/gtk_leak_suppressions.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

void note(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (const char* path = std::getenv("KN_PROBE_LOG")) {
    std::ofstream(path, std::ios::app) << line << "\n";
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string, std::less<>> replaced;
  if (std::getenv("KN_PROBE_CORRUPT") != nullptr) replaced["build-config.json"] = "{\"schemaVersion\":";
  AssetLookup lookup = [&](std::string_view name) -> std::optional<std::string_view> {
    if (auto it = replaced.find(name); it != replaced.end()) return std::string_view(it->second);
    return assets::embeddedAsset(name);
  };
  const int status = gtk::runDesktop(
      argc, argv, lookup, [](const gtk::StartupFacts&, DesktopShell&) -> Result<gtk::ProgramParts> {
        note("built");
        return gtk::ProgramParts{std::make_shared<ProbeController>(), [] { note("monitor start"); },
                                 [] { note("monitor stop"); }};
      });
  note("exit " + std::to_string(status));
  return status;
}
