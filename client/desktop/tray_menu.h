// The tray menu as a model: its items top to bottom, each with its action. The platform builds
// the real menu from it (an AppIndicator menu here), so what the menu holds and does is tested
// without a tray host.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kestrove::desktop {

struct TrayItem {
  std::string label;  // empty for a separator
  std::function<void()> activate;
  bool separator() const { return label.empty(); }
};

struct TrayActions {
  std::function<void()> show;
  std::function<void()> disconnect;
  std::function<void()> quit;
};

// "打开 <name>", "断开连接", a separator, "退出".
std::vector<TrayItem> trayMenu(const std::string& name, TrayActions actions);

}  // namespace kestrove::desktop
