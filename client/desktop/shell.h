// The visible shell around the web interface: the one main window and how it is opened, closed
// and focused; every published state pushed to the page; the quit gate that lets the program end
// only after the controller has stopped and the network is restored; the blocking question used
// by the controller's callbacks; the expiry notification.
//
// The platform (GTK here) provides windows, dialogs, notifications and the default browser
// through `ShellPlatform` and `Notifier`; the controller is reached through `ShellController`.
// Both are narrow so that the rules here are tested with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/json_value.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/task_group.h"

namespace kestrove::desktop {

// What the shell needs of the controller.
class ShellController {
 public:
  virtual ~ShellController() = default;
  // Runs one command (JSON text); the result is not used by the shell.
  virtual void command(const Context& ctx, const std::string& command) = 0;
  // The preference "closeBehavior" of the current view ("tray" or "ask").
  virtual std::string closeBehavior() = 0;
  // Registers a listener for every published view (JSON text); returns its removal.
  virtual std::function<void()> subscribe(std::function<void(const std::string& viewJSON)>) = 0;
  virtual Status stop(const Context& ctx) = 0;
};

// One main window's events, handed to the platform when it creates the window.
struct WindowHooks {
  // The user asked to close it: true lets it close.
  std::function<bool()> closing;
  std::function<void()> focused;
  // The window is gone (closed or destroyed by anyone); every reference to it must go.
  std::function<void()> destroyed;
};

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;
  // Creates, shows and focuses the main window with the shell's options; any thread.
  virtual void openWindow(WindowHooks hooks) = 0;
  // Shows the existing window (also when hidden or minimised) and gives it the focus.
  virtual void presentWindow() = 0;
  // Sends the page event "kestrove:state" to the window's page.
  virtual void emitState(const std::string& viewJSON) = 0;
  // Asks the application to quit; the platform consults the quit gate.
  virtual void requestQuit() = 0;
  // An error box, shown on the UI thread; returns when dismissed. Not on the UI thread.
  virtual void showError(const std::string& title, const std::string& message) = 0;
  // A question box with one button per label; the answer when dismissed is `cancelIndex`.
  // Blocks; never called on the UI thread.
  virtual int ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons, int cancelIndex) = 0;
  // A save dialog; an empty path when cancelled.
  virtual Result<std::string> chooseSavePath(const std::string& suggestedName,
                                             const std::string& filterName,
                                             const std::string& pattern) = 0;
  // Opens `url` in the default browser.
  virtual Status openURI(const std::string& url) = 0;
};

// The desktop notification service.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status start() = 0;
  // Shows (or replaces) the notification `id`, silently.
  virtual Status send(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual void shutdown() = 0;
};

// The body of the expiry notification for `millisecondsLeft`.
std::string expiryNotificationText(std::int64_t millisecondsLeft);
// The proposed file name of a diagnostics export made on the local date `y`-`m`-`d`.
std::string diagnosticsFileName(const std::string& productId, int year, int month, int day);

struct ShellOptions {
  std::string name;       // display name: window title, tray label, notification title
  std::string productId;  // for the diagnostics file name
  // Cancels the application context.
  std::function<void()> cancelApplication;
  // Stops the network-change monitor, when there is one.
  std::function<void()> stopMonitor;
  // Writes the diagnostics bytes to a path atomically.
  std::function<Status(const std::string& path, const std::string& bytes)> writeFile;
  // Today's local date.
  std::function<void(int& year, int& month, int& day)> today;
};

class DesktopShell {
 public:
  DesktopShell(ShellOptions options, ShellPlatform& platform, Clock& clock);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Set once the controller is built.
  void setController(std::shared_ptr<ShellController> controller);
  void setNotifier(std::shared_ptr<Notifier> notifier);

  // Opens or focuses the main window; nothing while quitting.
  void show();
  // The quit gate, consulted on every quit request.
  bool shouldQuit();
  // Run when the application shuts down.
  void shutdownHook();
  // Starts the notification service (the application-started work); false when it did not start.
  bool startNotifications(const Context& application);
  // The expiry reminders' notify callback.
  Status notifyExpiry(std::int64_t millisecondsLeft);
  // The tray's "断开连接".
  void disconnect(const Context& application);
  // The application's quit, through the quit gate (the installer's hand-over).
  void requestQuit();

  // The controller's dialog callbacks.
  int ask(const std::string& title, const std::string& message,
          const std::vector<std::string>& buttons, int cancelIndex);
  Result<bool> OpenExternal(const std::string& url, const std::string& accountEmail);
  Status ExportDiagnostics(const JSONValue& data);
  bool ConfirmInstall(const std::string& version);

  // For tests: whether a window is open, whether a stop is running or done.
  bool hasWindow();
  bool quitting();

 private:
  std::shared_ptr<ShellController> controller();
  bool onClosing(std::uint64_t window);
  void onDestroyed(std::uint64_t window);
  void stopTask();

  ShellOptions options_;
  ShellPlatform& platform_;
  Clock& clock_;

  Mutex mu_;
  std::shared_ptr<ShellController> controller_ KN_GUARDED_BY(mu_);
  // The open window's number (0: none); each new window gets the next one, so a listener or
  // hook of a window that has gone can tell it is no longer the window.
  std::uint64_t window_ KN_GUARDED_BY(mu_) = 0;
  std::uint64_t nextWindow_ KN_GUARDED_BY(mu_) = 1;
  std::function<void()> unsubscribe_ KN_GUARDED_BY(mu_);
  bool quitting_ KN_GUARDED_BY(mu_) = false;
  bool quitReady_ KN_GUARDED_BY(mu_) = false;

  Mutex notificationMu_;
  std::shared_ptr<Notifier> notifier_ KN_GUARDED_BY(notificationMu_);
  std::atomic<bool> notificationsReady_{false};

  TaskGroup tasks_;
};

}  // namespace kestrove::desktop
