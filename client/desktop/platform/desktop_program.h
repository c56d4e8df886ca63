// The desktop program's start-up: the checks, the window shell, the bridge and the page, the
// tray, the hooks for sleep, wake, a second start and signals, then the event loop on the calling
// thread. The controller and the services under it come from the composition root's factory.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/desktop/asset_handler.h"
#include "client/desktop/desktop_controller.h"
#include "client/desktop/shell.h"
#include "client/desktop/startup.h"

namespace kestrove::desktop::gtk {

// What the checks found, for the factory.
struct StartupFacts {
  EmbeddedConfiguration config;
  ResourcePaths paths;
  std::string dataDir;
  Context application;  // cancelled by the quit gate, the shut-down hook, or when run returns
};

// What the factory builds: the controller, and the network-change monitor's start and stop.
struct ProgramParts {
  std::shared_ptr<DesktopController> controller;
  std::function<void()> startMonitor;
  std::function<void()> stopMonitor;
};

using ControllerFactory = std::function<Result<ProgramParts>(const StartupFacts&, DesktopShell&)>;

// Runs the program; its exit status. A start-up failure writes the one fixed line to standard
// error and gives 1; a second start hands over to the running instance and gives 0.
int runDesktop(int argc, const char* const* argv, const AssetLookup& lookup,
               const ControllerFactory& factory);

}  // namespace kestrove::desktop::gtk
