// The window shell's boxes under a real X server (a private Xvfb): a box still open when the
// event loop ends is answered with its cancel answer, and one asked for afterwards gets that
// answer at once, so that nothing waits for a user who can no longer answer.
#include "client/desktop/platform/gtk_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/base/clock.h"
#include "client/base/signal.h"
#include "client/desktop/platform/gtk_main_thread.h"
#include "client/desktop/platform/testing/xvfb.h"

namespace kestrove::desktop::gtk {
namespace {

using namespace std::chrono_literals;

// What one box gave the thread that waited for it.
struct Outcome {
  Signal done;
  int index = -1;
  std::string text = "unset";
};

struct BoxCase {
  const char* name;
  std::function<void(GtkShell&, Outcome&)> open;
  int index;         // the cancel answer
  const char* text;  // the save box's cancel answer
};

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = &testing::processDisplay();
    if (!display_->unavailable().empty()) return;
    // No session bus: GApplication then runs each shell on its own.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    guiReady_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!display_->unavailable().empty()) GTEST_SKIP() << display_->unavailable();
    if (!guiReady_) GTEST_SKIP() << "GTK could not open the private display";
  }

  static GtkShellConfig config() {
    return GtkShellConfig{"net.kestrove.shelltest", "Kestrove Network", "", "", WebViewConfig{}, nullptr, "", ""};
  }

  // Opens the box of `c` on a thread of its own, as the shell's callers do.
  static std::thread open(GtkShell& shell, const BoxCase& c, std::shared_ptr<Outcome> outcome) {
    return std::thread([&shell, &c, outcome] {
      c.open(shell, *outcome);
      outcome->done.fire();
    });
  }

  // Waits, for long enough on a loaded machine, for the box's caller to get its answer, which
  // must be the cancel answer.
  static void expectCancelAnswer(std::thread& asker, Outcome& outcome, const BoxCase& c) {
    SystemClock clock;
    CancelSource limit(Context::background(), clock, std::chrono::seconds(60));
    if (!outcome.done.wait(limit.context())) {
      asker.detach();
      ADD_FAILURE() << "the box's caller still waits after the loop ended";
      return;
    }
    asker.join();
    EXPECT_EQ(outcome.index, c.index);
    EXPECT_EQ(outcome.text, c.text);
  }

  static testing::PrivateDisplay* display_;
  static bool guiReady_;
};

testing::PrivateDisplay* GtkShellTest::display_ = nullptr;
bool GtkShellTest::guiReady_ = false;

// Every kind of box: the question (the quit question and the controller's), the stop task's
// error box and the save box.
const BoxCase kBoxes[] = {
    {"question",
     [](GtkShell& shell, Outcome& out) {
       out.index = shell.ask("安装更新", "将断开连接并安装版本 9.9.9。", {"安装", "取消"}, 1);
     },
     1, "unset"},
    {"question whose cancel button is the first",
     [](GtkShell& shell, Outcome& out) {
       out.index = shell.ask("退出客户端", "退出将断开连接并停止同步。", {"继续使用", "退出客户端"}, 0);
     },
     0, "unset"},
    {"error box",
     [](GtkShell& shell, Outcome& out) {
       shell.showError("网络恢复未确认", "客户端尚未确认网络已经恢复。");
       out.index = 0;
     },
     0, "unset"},
    {"save box",
     [](GtkShell& shell, Outcome& out) {
       auto path = shell.chooseSavePath("kestrove-network-diagnostics-2026-12-17.json", "JSON", "*.json");
       out.index = 0;
       out.text = path.ok() ? *path : "error";
     },
     0, ""},
};

// The loop ends (as after the quit gate's stop) while the box is on screen.
TEST_F(GtkShellTest, ABoxOpenWhenTheLoopEndsGetsItsCancelAnswer) {
  for (const BoxCase& c : kBoxes) {
    SCOPED_TRACE(c.name);
    GtkShell shell(config());
    ASSERT_EQ(shell.registerPrimary(), Registration::primary);
    // As soon as a box is mapped, the application is asked to quit.
    const guint mapSignal = g_signal_lookup("map", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        mapSignal, 0,
        [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
          if (GTK_IS_DIALOG(g_value_get_object(&params[0]))) static_cast<GtkShell*>(data)->requestQuit();
          return TRUE;
        },
        &shell, nullptr);
    auto outcome = std::make_shared<Outcome>();
    std::thread asker;
    const int status = shell.run(GtkShellHooks{[&] { asker = open(shell, c, outcome); }, nullptr,
                                               [] { return true; }, nullptr});
    g_signal_remove_emission_hook(mapSignal, hook);
    EXPECT_EQ(status, 0);
    expectCancelAnswer(asker, *outcome, c);
  }
}

TEST_F(GtkShellTest, ABoxAskedForAfterTheLoopEndedIsAnsweredAtOnce) {
  GtkShell shell(config());
  ASSERT_EQ(shell.registerPrimary(), Registration::primary);
  EXPECT_EQ(shell.run(GtkShellHooks{[&] { shell.requestQuit(); }, nullptr, [] { return true; },
                                    nullptr}),
            0);
  for (const BoxCase& c : kBoxes) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<Outcome>();
    std::thread asker = open(shell, c, outcome);
    expectCancelAnswer(asker, *outcome, c);
  }
}

}  // namespace
}  // namespace kestrove::desktop::gtk
