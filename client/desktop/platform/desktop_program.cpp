#include "client/desktop/platform/desktop_program.h"

#include <glib-unix.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <utility>

#include "client/base/clock.h"
#include "client/base/task_group.h"
#include "client/desktop/bridge.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/platform/gtk_appearance.h"
#include "client/desktop/platform/gtk_notifier.h"
#include "client/desktop/platform/gtk_shell.h"
#include "client/desktop/platform/gtk_sleep_monitor.h"
#include "client/desktop/platform/heap_trim.h"
#include "client/desktop/tray_menu.h"

namespace kestrove::desktop::gtk {
namespace {

int startupFailed() {
  std::fputs(kStartupFailure, stderr);
  std::fputc('\n', stderr);
  return 1;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void localToday(int& year, int& month, int& day) {
  const time_t now = time(nullptr);
  struct tm local{};
  localtime_r(&now, &local);
  year = local.tm_year + 1900;
  month = local.tm_mon + 1;
  day = local.tm_mday;
}

}  // namespace

void prepareOpenSSL() {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

int runDesktop(int argc, const char* const* argv, const AssetLookup& lookup,
               const ControllerFactory& factory) {
  prepareOpenSSL();
  // A peer that closes its end must give a write error, never end the program.
  signal(SIGPIPE, SIG_IGN);
  unsetenv("FRONTEND_DEVSERVER_URL");
  prepareWebProcesses();
  // One heap for every thread, before there is a second thread. The program's threads are
  // many, most of them short tasks and exchanges that allocate little at a time, and an arena
  // of a thread's own keeps what it once held for as long as the program runs: some megabytes
  // while connected, for no speed the client would notice.
  mallopt(M_ARENA_MAX, 1);

  // Checking: nothing but the data directory itself may exist before these pass.
  auto config = checkEmbeddedConfiguration(lookup);
  if (!config.ok()) return startupFailed();
  // The build record takes ids GApplication refuses (a label that begins with a digit); the
  // window shell cannot be made for such a build.
  if (!validApplicationId(config->build.appId)) return startupFailed();
  auto executable = executablePath();
  if (!executable.ok()) return startupFailed();
  auto paths = resourcePaths(*executable);
  if (!paths.ok()) return startupFailed();
  auto dataDir = dataDirectory(config->build.appId, environment);
  if (!dataDir.ok()) return startupFailed();

  // Wiring.
  CancelSource application;
  SystemClock clock;
  HeapTrimmer heapTrimmer(clock);
  Bridge bridge;
  auto assets = frontendHandler(lookup);
  if (!assets.ok()) return startupFailed();
  if (!gtk_init_check(nullptr, nullptr)) return startupFailed();
  // The desktop's light or dark preference, followed for the page's "system" theme.
  GtkAppearance appearance;
  RuntimeCalls calls(bridge, ShellQueries{appearance.query()});
  PageEvents events;

  std::string iconPath;
  if (!config->icon.empty()) {
    iconPath = *dataDir + "/icon.png";
    if (!AtomicWrite(iconPath, config->icon, nullptr).ok()) iconPath.clear();
  }
  std::string runtime;
  if (auto script = lookup("frontend/dist/assets/runtime.js")) runtime = std::string(*script);
  const std::string name = config->build.name;
  const std::string webviewDir = *dataDir + "/webview";
  GtkShell window(GtkShellConfig{config->build.appId, name, config->build.productId, iconPath,
                                 WebViewConfig{pageHandler(*assets, calls, events), runtime,
                                               webviewDir, "/", nullptr, nullptr},
                                 &events, *dataDir + "/instance.lock",
                                 *dataDir + "/instance.socket"});
  // A second start shows the running instance's window and ends here.
  switch (window.registerPrimary()) {
    case Registration::primary: break;
    case Registration::handedOver: return 0;
    case Registration::failed: return startupFailed();
  }
  // The page never loads without its content blocker: no filter, no client.
  auto filter = ContentFilter::compile(webviewDir);
  if (!filter.ok()) return startupFailed();
  window.setContentFilter(*filter);

  ShellOptions options;
  options.name = name;
  options.productId = config->build.productId;
  options.cancelApplication = [&application] { application.cancel(); };
  options.writeFile = [](const std::string& path, const std::string& bytes) {
    return AtomicWrite(path, bytes, nullptr);
  };
  options.today = localToday;
  std::function<void()> stopMonitor;
  options.stopMonitor = [&stopMonitor] {
    if (stopMonitor) stopMonitor();
  };
  DesktopShell shell(std::move(options), window, clock);
  shell.setNotifier(std::make_shared<LibnotifyNotifier>(name, iconPath, [&shell] { shell.show(); }));

  StartupFacts facts{*config, *paths, *dataDir, application.context()};
  auto parts = factory(facts, shell);
  if (!parts.ok() || !parts->controller) return startupFailed();
  stopMonitor = parts->stopMonitor;
  bridge.setTarget(parts->controller);
  shell.setController(parts->controller);
  auto controller = parts->controller;

  if (!startsHidden(argc, argv)) shell.show();
  const Context app = application.context();
  window.setTray(trayMenu(name, TrayActions{[&shell] { shell.show(); },
                                            [&shell, app] { shell.disconnect(app); },
                                            [&window] { window.requestQuit(); }}));

  TaskGroup tasks(app);
  LogindSleepMonitor sleep(
      [&tasks, controller, app] {
        tasks.spawn([controller, app](const Context&) { (void)controller->suspend(app); });
      },
      [&tasks, controller, app] {
        tasks.spawn([controller, app](const Context&) { (void)controller->resume(app); });
      });

  // Interrupt and termination are the tray's quit: through the gate.
  auto quitOnSignal = +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->requestQuit();
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, quitOnSignal, &window);
  const guint terminate = g_unix_signal_add(SIGTERM, quitOnSignal, &window);

  std::function<void()> startMonitor = parts->startMonitor;
  const int status = window.run(GtkShellHooks{
      [&] {
        tasks.spawn([&, app](const Context&) {
          (void)shell.startNotifications(app);
          (void)controller->start(app);
          bridge.open();
          if (!app.done() && startMonitor) startMonitor();
        });
      },
      [&shell] { shell.show(); },
      [&shell] { return shell.shouldQuit(); },
      [&shell] { shell.shutdownHook(); }});

  g_source_remove(interrupt);
  g_source_remove(terminate);
  application.cancel();
  calls.stop();
  events.stop();
  tasks.stop();
  // The controller and the services under it go while the shell their callbacks use still exists.
  bridge.setTarget(nullptr);
  shell.setController(nullptr);
  stopMonitor = nullptr;
  startMonitor = nullptr;
  controller.reset();
  *parts = ProgramParts{};
  return status == 0 ? 0 : startupFailed();
}

}  // namespace kestrove::desktop::gtk
