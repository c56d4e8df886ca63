// What the desktop shell drives of the controller: its command surface for the bridge, the
// view and publications for the window, its life cycle for start-up, sleep, wake and the quit
// gate. The composition root adapts the `ClientController` to it.
#pragma once

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/desktop/bridge.h"
#include "client/desktop/shell.h"

namespace kestrove::desktop {

class DesktopController : public BridgeTarget, public ShellController {
 public:
  virtual Status start(const Context& ctx) = 0;
  virtual Status suspend(const Context& ctx) = 0;
  virtual Status resume(const Context& ctx) = 0;
};

}  // namespace kestrove::desktop
