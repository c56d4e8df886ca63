/*
 * Builds the tray's four items in display order, moving each given action into its item; the
 * separator gets none.
 */
#include "client/desktop/tray_menu.h"

namespace kestrove::desktop {

std::vector<TrayItem> trayMenu(const std::string& name, TrayActions actions) {
  return {
      TrayItem{"打开 " + name, std::move(actions.show)},
      TrayItem{"断开连接", std::move(actions.disconnect)},
      TrayItem{"", nullptr},
      TrayItem{"退出", std::move(actions.quit)},
  };
}

}  // namespace kestrove::desktop
