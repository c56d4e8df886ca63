// The window shell on GTK: the application object (single instance keyed by the application
// id over the session bus), the one main window holding the web view, the tray icon and menu
// (AppIndicator), message and save dialogs, and the default browser through GIO.
//
// The GTK main thread owns every widget. The `ShellPlatform` operations may be called from any
// thread: they hand their work to the main thread, and those that wait for the user (questions,
// error boxes, save dialogs) block their caller, never the main thread. When the event loop
// ends, every box still open is answered as if its cancel button had been pressed, and a box
// asked for after that gets the same answer at once: nobody is left waiting for a user who can
// no longer answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/unique_fd.h"
#include "client/desktop/bridge.h"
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
  std::string appId;        // single-instance key and GApplication id (`validApplicationId`)
  std::string name;         // window title and tray label
  std::string programName;  // g_set_prgname
  std::string iconPath;     // the application icon as a PNG file; empty: none
  WebViewConfig page;       // what every window's web view serves
  // Where the page's events go: the page events that `page.handler` serves. None: nowhere.
  PageEvents* events = nullptr;
  // The instance lock: a file that only the running instance holds locked, so that a second
  // start finds it also where no session bus tells instances apart. Empty: none.
  std::string instanceLock;
  // Where the instance that holds the lock listens for later starts, which connect to it to have
  // its window shown when no session bus carried their activation. Empty: nowhere.
  std::string instanceSocket;
};

// Whether GApplication takes `appId` (its rules are stricter than the build record's: no label
// may begin with a digit, for one).
bool validApplicationId(const std::string& appId);

enum class Registration {
  primary,     // this process is the instance
  handedOver,  // another instance runs (and was asked to show its window where it can be)
  failed,      // the instance lock could not be taken or checked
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

  // Registers the application on the session bus and takes the instance lock. `handedOver` when
  // another instance already runs: over the bus, or else over the instance socket, it has then
  // been asked to show its window, and this process should end.
  Registration registerPrimary();
  // Runs the event loop until the quit gate lets a quit pass; its exit status. Every box still
  // open is answered with its cancel answer before it returns.
  int run(GtkShellHooks hooks);
  // The content blocker every window's view needs (before `run`).
  void setContentFilter(std::shared_ptr<const ContentFilter> filter) {
    config_.page.contentFilter = std::move(filter);
  }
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
  struct Answer;
  static void onActivate(GApplication* app, gpointer self);
  static void onShutdown(GApplication* app, gpointer self);
  // A later start connected to the instance socket (main thread).
  static gboolean onSecondStart(gint fd, GIOCondition condition, gpointer self);
  // Counts `answer` among the open boxes; false once the loop has ended.
  bool admit(const std::shared_ptr<Answer>& answer);
  void release(const std::shared_ptr<Answer>& answer);
  // The boxes still open at the end of the loop get their cancel answers (main thread).
  void answerOpenBoxes();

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
  UniqueFd instanceLock_;
  UniqueFd instanceSocket_;
  guint instanceWatch_ = 0;

  Mutex boxesMu_;
  bool loopEnded_ KN_GUARDED_BY(boxesMu_) = false;
  std::vector<std::shared_ptr<Answer>> openBoxes_ KN_GUARDED_BY(boxesMu_);
};

// Whether `url` may be handed to the default browser: http or https only.
bool browsableURL(const std::string& url);

}  // namespace kestrove::desktop::gtk
