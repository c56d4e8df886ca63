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

using desktop::ControllerFactory;
using desktop::ProgramParts;
using desktop::StartupFacts;

// Initialises OpenSSL for the program without its table of error texts (some 400 KB held for the
// program's life): an OpenSSL failure still names its library and reason by number, in the
// text that `openssl errstr` expands. Must come before any other use of OpenSSL in the process,
// which would load the table. runDesktop calls it first.
void prepareOpenSSL();

// Runs the program; its exit status. A start-up failure writes the one fixed line to standard
// error and gives 1; a second start hands over to the running instance and gives 0.
int runDesktop(int argc, const char* const* argv, const AssetLookup& lookup,
               const ControllerFactory& factory);

}  // namespace kestrove::desktop::gtk
