/*
 * Ties the window, quitting, notifications and user questions of the desktop client to a
 * controller and a platform layer. Each window gets an id, and late callbacks compare theirs with
 * window_ to see whether they still count. Quitting takes two rounds: the first request starts a
 * task that stops the controller, and the second goes through once that has succeeded. Calls to
 * the controller and the platform are made without mu_, because their callbacks take it. Set the
 * controller before show(), which subscribes only to the one it finds.
 */
#include "client/desktop/shell.h"

#include <cstdio>
#include <utility>

#include "client/base/json_writer.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr auto kShutdownStopLimit = std::chrono::seconds(5);
constexpr char kExpiryNotification[] = "subscription-expiry";

}  // namespace

std::string expiryNotificationText(std::int64_t millisecondsLeft) {
  if (millisecondsLeft <= 0) return "套餐已到期，请打开客户端续费。";
  // Rounds up without a sum that could overflow: 1 ms and 86,400,000 ms both give 1 day,
  // 86,400,001 ms gives 2.
  const std::int64_t days = millisecondsLeft / kDayMs + (millisecondsLeft % kDayMs != 0 ? 1 : 0);
  return "套餐将在 " + std::to_string(days) + " 天内到期，请及时续费。";
}

std::string diagnosticsFileName(const std::string& productId, int year, int month, int day) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  return productId + "-diagnostics-" + date + ".json";
}

DesktopShell::DesktopShell(ShellOptions options, ShellPlatform& platform, Clock& clock)
    : options_(std::move(options)), platform_(platform), clock_(clock) {}

DesktopShell::~DesktopShell() {
  // Tasks capture this, so they are stopped before any state is taken apart.
  tasks_.stop();
  std::function<void()> unsubscribe;
  {
    MutexLock lock(mu_);
    unsubscribe = std::move(unsubscribe_);
  }
  if (unsubscribe) unsubscribe();
}

void DesktopShell::setController(std::shared_ptr<ShellController> controller) {
  MutexLock lock(mu_);
  controller_ = std::move(controller);
}

void DesktopShell::setNotifier(std::shared_ptr<Notifier> notifier) {
  MutexLock lock(notificationMu_);
  notifier_ = std::move(notifier);
}

std::shared_ptr<ShellController> DesktopShell::controller() {
  MutexLock lock(mu_);
  return controller_;
}

bool DesktopShell::hasWindow() {
  MutexLock lock(mu_);
  return window_ != 0;
}

bool DesktopShell::quitting() {
  MutexLock lock(mu_);
  return quitting_;
}

void DesktopShell::requestQuit() { platform_.requestQuit(); }

void DesktopShell::show() {
  std::uint64_t id = 0;
  std::shared_ptr<ShellController> current;
  {
    MutexLock lock(mu_);
    if (quitting_) return;
    if (window_ != 0) {
      // presentWindow may call back into the shell, so the lock is released first.
      lock.unlock();
      platform_.presentWindow();
      return;
    }
    // The id is recorded before openWindow, so a hook that fires during opening already finds its
    // window current.
    id = nextWindow_++;
    window_ = id;
    current = controller_;
  }
  platform_.openWindow(WindowHooks{
      [this, id] { return onClosing(id); },
      [this] {
        if (auto c = controller()) {
          // The hook does not wait for the command; the task holds its own reference to the
          // controller.
          tasks_.spawn([c](const Context&) {
            c->command(Context::background(), R"({"type":"renewal-return"})");
          });
        }
      },
      [this, id] { onDestroyed(id); }});
  if (!current) return;
  // The listener is registered outside the lock: it is a controller call.
  auto unsubscribe = current->subscribe([this, id](const std::string& view) {
    {
      MutexLock lock(mu_);
      // Drops views meant for a window that is gone or replaced, and all views once quitting has
      // begun.
      if (window_ != id || quitting_) return;
    }
    platform_.emitState(view);
  });
  {
    MutexLock lock(mu_);
    // If the window closed during subscribe, its close handler found no unsubscribe_ to call, so
    // storing it now would leave the listener registered.
    if (window_ == id) {
      unsubscribe_ = std::move(unsubscribe);
      return;
    }
  }
  // The window went while the listener was being registered.
  unsubscribe();
}

// Answers whether the close may go ahead. Closing to the tray gives up the window and its listener
// but leaves the client running; any other behaviour keeps the window and asks first.
bool DesktopShell::onClosing(std::uint64_t window) {
  {
    MutexLock lock(mu_);
    if (quitting_) return true;
  }
  auto c = controller();
  const std::string behavior = c ? c->closeBehavior() : std::string("tray");
  if (behavior == "tray") {
    std::function<void()> unsubscribe;
    {
      MutexLock lock(mu_);
      if (window_ == window) {
        // Forgetting the window here makes the later onDestroyed for the same id a no-op.
        window_ = 0;
        unsubscribe = std::move(unsubscribe_);
      }
    }
    if (unsubscribe) unsubscribe();
    return true;
  }
  // Asked from a task, so the close hook returns at once. Button 1 quits; dismissing the question
  // counts as button 0, which stays.
  tasks_.spawn([this](const Context&) {
    const int answer = ask("退出客户端", "退出将断开连接并停止同步。", {"继续使用", "退出客户端"}, 0);
    if (answer == 1) platform_.requestQuit();
  });
  return false;
}

void DesktopShell::onDestroyed(std::uint64_t window) {
  std::function<void()> unsubscribe;
  {
    MutexLock lock(mu_);
    // Say window 1 went to the tray and show() opened window 2: a late call for 1 must not clear
    // the state of 2.
    if (window_ != window) return;
    window_ = 0;
    unsubscribe = std::move(unsubscribe_);
  }
  if (unsubscribe) unsubscribe();
}

// The first call marks quitting_, starts stopTask and answers false, as do calls made while it
// runs. When the stop has succeeded, quitReady_ is set and the next call answers true.
bool DesktopShell::shouldQuit() {
  {
    MutexLock lock(mu_);
    if (quitReady_) return true;
    if (quitting_) return false;
    quitting_ = true;
  }
  if (!tasks_.spawn([this](const Context&) { stopTask(); })) {
    MutexLock lock(mu_);
    // Without a task nothing would ever finish the quit, so the mark is taken back and a later
    // request can start over.
    quitting_ = false;
  }
  return false;
}

void DesktopShell::stopTask() {
  Status stopped = okStatus();
  if (auto c = controller()) {
    CancelSource deadline(Context::background(), clock_, kStopLimit);
    stopped = c->stop(deadline.context());
  }
  if (!stopped.ok()) {
    {
      MutexLock lock(mu_);
      // Cleared before the error is shown, so the user can quit again; show() also works again
      // from here.
      quitting_ = false;
    }
    platform_.showError("网络恢复未确认",
                        "客户端尚未确认网络已经恢复。请重试退出；如仍失败，请修复网络组件。");
    return;
  }
  // Only after a confirmed stop: a failed one returns above and leaves the application context and
  // the monitor running.
  if (options_.cancelApplication) options_.cancelApplication();
  if (options_.stopMonitor) options_.stopMonitor();
  {
    MutexLock lock(mu_);
    // Must precede requestQuit, or the shouldQuit it leads to would still answer false.
    quitReady_ = true;
  }
  platform_.requestQuit();
}

// Last-chance cleanup with no way back: the application is cancelled first, the stop gets 5
// seconds instead of 30, and its result is ignored.
void DesktopShell::shutdownHook() {
  if (options_.cancelApplication) options_.cancelApplication();
  if (auto c = controller()) {
    CancelSource deadline(Context::background(), clock_, kShutdownStopLimit);
    (void)c->stop(deadline.context());
  }
  MutexLock lock(notificationMu_);
  // The exchange lets one caller shut the notifier down; a repeated hook finds false and skips it.
  if (notificationsReady_.exchange(false) && notifier_) notifier_->shutdown();
}

bool DesktopShell::startNotifications(const Context& application) {
  MutexLock lock(notificationMu_);
  if (!notifier_ || !notifier_->start().ok()) return false;
  // The application may have been cancelled while start() ran, so what was just started is shut
  // down again.
  if (application.done()) {
    notifier_->shutdown();
    return false;
  }
  notificationsReady_.store(true);
  return true;
}

Status DesktopShell::notifyExpiry(std::int64_t millisecondsLeft) {
  // Before start-up or after shutdown the notice is dropped and reported as success.
  if (!notificationsReady_.load()) return okStatus();
  std::shared_ptr<Notifier> notifier;
  {
    MutexLock lock(notificationMu_);
    // The copied pointer keeps the notifier alive while send runs outside the lock.
    notifier = notifier_;
  }
  // Notifications need no authorisation on this platform.
  if (!notifier) return okStatus();
  return notifier->send(kExpiryNotification, options_.name,
                        expiryNotificationText(millisecondsLeft));
}

void DesktopShell::disconnect(const Context& application) {
  auto c = controller();
  if (!c) return;
  tasks_.spawn([c, application](const Context&) {
    c->command(application, R"({"type":"disconnect"})");
  });
}

int DesktopShell::ask(const std::string& title, const std::string& message,
                      const std::vector<std::string>& buttons, int cancelIndex) {
  return platform_.ask(title, message, buttons, cancelIndex);
}

// False means the user declined, an error that the address could not be opened. An empty
// accountEmail skips the question.
Result<bool> DesktopShell::OpenExternal(const std::string& url, const std::string& accountEmail) {
  if (!accountEmail.empty()) {
    const int answer = ask("确认续费账号",
                           "请确认网页中登录的是 " + accountEmail + "。系统浏览器可能已登录其他账号。",
                           {"打开网站", "取消"}, 1);
    if (answer != 0) return false;
  }
  KN_TRY(platform_.openURI(url));
  return true;
}

Status DesktopShell::ExportDiagnostics(const JSONValue& data) {
  const int answer =
      ask("导出诊断",
          "仅导出版本、平台、时间、错误码与操作耗时，不包含账号、订阅链接、节点凭据或访问记录。"
          "文件仅保存在本机。",
          {"选择保存位置", "取消"}, 1);
  // Declining here, or choosing no path below, is a normal outcome and not an error.
  if (answer != 0) return okStatus();
  // These values name the file only when no `today` callback is set, giving "1970-01-01".
  int year = 1970, month = 1, day = 1;
  if (options_.today) options_.today(year, month, day);
  KN_ASSIGN_OR_RETURN(std::string path,
                      platform_.chooseSavePath(
                          diagnosticsFileName(options_.productId, year, month, day), "JSON",
                          "*.json"));
  if (path.empty()) return okStatus();
  KN_ASSIGN_OR_RETURN(std::string bytes, EncodeJSON(data));
  if (!options_.writeFile) return Error::plain("no file writer");
  return options_.writeFile(path, bytes);
}

// Only button 0 confirms; dismissing the question counts as button 1.
bool DesktopShell::ConfirmInstall(const std::string& version) {
  return ask("安装更新", "将断开连接并安装版本 " + version + "。", {"安装", "取消"}, 1) == 0;
}

}  // namespace kestrove::desktop
