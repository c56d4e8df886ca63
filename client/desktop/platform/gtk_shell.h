// The window shell on GTK: the application object (single instance keyed by the application
// id over the session bus), the one main window holding the web view, the tray icon and menu
// (AppIndicator), message and save dialogs, and the default browser through GIO.
//
// The GTK main thread owns every widget. The `ShellPlatform` operations may be called from any
// thread: they hand their work to the main thread, and those that wait for the user (questions,
// error boxes, save dialogs) block their caller, never the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "client/desktop/platform/gtk_web_view.h"
#include "client/desktop/shell.h"
#include "client/desktop/tray_menu.h"

namespace kestrove::desktop::gtk {

// The main window's fixed options.
inline constexpr int kWindowWidth = 420;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 600;

struct GtkShellConfig {
  std::string appId;        // single-instance key and GApplication id
  std::string name;         // window title and tray label
  std::string programName;  // g_set_prgname
  std::string iconPath;     // the application icon as a PNG file; empty: none
  WebViewConfig page;       // what every window's web view serves
};

struct GtkShellHooks {
  std::function<void()> started;         // the application has started (once)
  std::function<void()> secondInstance;  // another start of the program handed over
  std::function<bool()> shouldQuit;      // the quit gate
  std::function<void()> shutdown;        // the application shuts down
};

class GtkShell final : public ShellPlatform {
 public:
  explicit GtkShell(GtkShellConfig config);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Registers the application on the session bus. False when another instance already runs: it
  // has then been asked to show its window, and this process should end.
  bool registerPrimary();
  // Runs the event loop until the quit gate lets a quit pass; its exit status.
  int run(GtkShellHooks hooks);
  // Builds the tray icon with this menu (main thread).
  void setTray(std::vector<TrayItem> items);

  void openWindow(WindowHooks hooks) override;
  void presentWindow() override;
  void emitState(const std::string& viewJSON) override;
  void requestQuit() override;
  void showError(const std::string& title, const std::string& message) override;
  int ask(const std::string& title, const std::string& message,
          const std::vector<std::string>& buttons, int cancelIndex) override;
  Result<std::string> chooseSavePath(const std::string& suggestedName,
                                     const std::string& filterName,
                                     const std::string& pattern) override;
  Status openURI(const std::string& url) override;

  // For tests: the main window's widget, or nullptr (main thread).
  GtkWidget* windowWidget() const { return window_; }
  GtkWidget* webViewWidget() const { return webView_; }

 private:
  static void onActivate(GApplication* app, gpointer self);
  static void onShutdown(GApplication* app, gpointer self);

  GtkShellConfig config_;
  GtkShellHooks hooks_;
  GtkApplication* app_ = nullptr;
  bool started_ = false;
  // The main window and its web view; both cleared when the window is destroyed, so nothing
  // reaches a window that has gone.
  GtkWidget* window_ = nullptr;
  GtkWidget* webView_ = nullptr;
  GObject* indicator_ = nullptr;
  GtkWidget* trayMenu_ = nullptr;
  std::vector<TrayItem> trayItems_;
};

// Whether `url` may be handed to the default browser: http or https only.
bool browsableURL(const std::string& url);

}  // namespace kestrove::desktop::gtk
