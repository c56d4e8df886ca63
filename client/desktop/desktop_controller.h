// What the desktop shell drives of the controller: its command surface for the bridge, the
// view and publications for the window, its life cycle for start-up, sleep, wake and the quit
// gate. The composition root adapts the `ClientController` to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/desktop/bridge.h"
#include "client/desktop/shell.h"
#include "client/desktop/startup.h"

namespace kestrove::desktop {

class DesktopController : public BridgeTarget, public ShellController {
 public:
  virtual Status start(const Context& ctx) = 0;
  virtual Status suspend(const Context& ctx) = 0;
  virtual Status resume(const Context& ctx) = 0;
};

// What the start-up checks found, for the composition root.
struct StartupFacts {
  EmbeddedConfiguration config;
  ResourcePaths paths;
  std::string dataDir;
  Context application;  // cancelled by the quit gate, the shut-down hook, or when run returns
};

// What the composition root builds: the controller, and the network-change monitor's start and
// stop.
struct ProgramParts {
  std::shared_ptr<DesktopController> controller;
  std::function<void()> startMonitor;
  std::function<void()> stopMonitor;
};

using ControllerFactory = std::function<Result<ProgramParts>(const StartupFacts&, DesktopShell&)>;

}  // namespace kestrove::desktop
