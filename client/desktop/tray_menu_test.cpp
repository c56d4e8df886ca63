/*
 * Checks the tray menu's labels and order, then runs its actions and compares the names they
 * record with the expected sequence.
 */
#include "client/desktop/tray_menu.h"

#include <gtest/gtest.h>

namespace kestrove::desktop {
namespace {

TEST(TrayMenu, ItemsInOrderWithTheirActions) {
  std::vector<std::string> done;
  auto items = trayMenu("Kestrove Network", TrayActions{[&] { done.push_back("show"); },
                                                        [&] { done.push_back("disconnect"); },
                                                        [&] { done.push_back("quit"); }});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].label, "打开 Kestrove Network");
  EXPECT_EQ(items[1].label, "断开连接");
  EXPECT_TRUE(items[2].separator());
  EXPECT_EQ(items[3].label, "退出");
  for (auto& item : items) {
    // The separator holds an empty std::function, and calling one throws std::bad_function_call.
    if (item.activate) item.activate();
  }
  EXPECT_EQ(done, (std::vector<std::string>{"show", "disconnect", "quit"}));
}

}  // namespace
}  // namespace kestrove::desktop
