// Cold start of the window to the page's first paint of the login screen, and the resident
// memory of the idle client with its web view (this process plus the web view's own processes,
// not the display server), on a private X display. One cold start per run: a second start in the
// same process would find the web view's processes already running.
//
// Before it, on the same display, a bare WebKitGTK window (the shell's web context and settings,
// in a program of its own) is measured the same way and ended, twice: with an empty page, and
// with the floor page, React and the page's style sheet drawing the page's own login screen and
// nothing else of the client. The client's own share is its proportional figure less the empty
// window's; what it holds beyond React drawing that screen is its figure less the floor's.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/testing/scratch_dir.h"
#include "client/desktop/asset_handler.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/bridge.h"
#include "client/desktop/platform/gtk_main_thread.h"
#include "client/desktop/platform/gtk_web_view.h"
#include "client/desktop/platform/testing/xvfb.h"

extern char** environ;

namespace kestrove::desktop::gtk {
namespace {

constexpr char kLoggedOut[] =
    R"({"ok":true,"state":{"brand":"Kestrove Network","version":"0.2.1","environment":"production",)"
    R"("demo":false,"loggedIn":false,"account":null,"connection":"Disconnected","selectedNode":null,)"
    R"("actualNode":null,"sync":"Fresh","lastSync":0,"usableUntil":0,"error":null,"nodes":[],)"
    R"("preferences":{"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":false,)"
    R"("closeBehavior":"tray","theme":"light"},"storage":"encrypted","helperReady":true,)"
    R"("policy":"","announcement":null,"update":"","manualUpdate":false,"pendingRenewal":false,)"
    R"("download":{"status":"idle","version":null,"received":0,"total":0,"error":null},"rules":"",)"
    R"("showTrafficSummary":true,"links":{"website":true,"renew":true,"help":true},)"
    R"("report":{"status":"idle","code":null},"reportAvailable":true,"now":0}})";

class LoggedOutTarget final : public BridgeTarget {
 public:
  std::string command(const Context&, std::string_view) override { return kLoggedOut; }
  std::string cancelled() override { return kLoggedOut; }
};

// A process's resident memory in kB from one of its /proc files ("VmRSS:" in status, or "Pss:"
// in smaps_rollup, which shares each shared page among the processes that map it); 0 when
// unreadable.
long memoryKB(const std::string& pid, const char* file, const char* key) {
  std::ifstream status("/proc/" + pid + "/" + file);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

long residentKB(const std::string& pid) { return memoryKB(pid, "status", "VmRSS:"); }
long proportionalKB(const std::string& pid) { return memoryKB(pid, "smaps_rollup", "Pss:"); }

// A program's processes: `root` and those it started but the display server (for the client,
// the web view's web and network processes).
std::vector<std::string> processTree(pid_t root, pid_t display) {
  const std::string self = std::to_string(root);
  std::vector<std::string> found{self};
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self ||
        pid == std::to_string(display)) {
      continue;
    }
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

std::vector<std::string> clientProcesses(pid_t display) { return processTree(getpid(), display); }

// The processor time a process has used so far, in seconds (user and system).
double cpuSeconds(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long user = 0;
  long system = 0;
  // Fields 3 to 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) rest >> field;
  rest >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process's role by its program: "ui" (the tree's first), "web", "network" or its
// program's name.
std::string roleOf(const std::string& pid, pid_t ui = getpid()) {
  if (pid == std::to_string(ui)) return "ui";
  std::ifstream cmdline("/proc/" + pid + "/cmdline");
  std::string program;
  std::getline(cmdline, program, '\0');
  if (program.find("WebKitWebProcess") != std::string::npos) return "web";
  if (program.find("WebKitNetworkProcess") != std::string::npos) return "network";
  return program.substr(program.rfind('/') + 1);
}

// The floor page as one document: the built script and style sheet inlined, since the bare
// window loads it without an origin to fetch them from. Empty when it was not built.
std::string floorPage() {
  const std::string script = std::string(KN_FRONTEND_FLOOR) + "/assets/floor.js";
  const std::string style = std::string(KN_FRONTEND_FLOOR) + "/assets/style.css";
  if (!fileExists(script) || !fileExists(style)) return {};
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><style>" +
         readFile(style) + "</style><body><div id=\"root\"></div><script type=\"module\">" +
         readFile(script) + "</script></body></html>";
}

// The proportional memory of the bare window's processes, in kB, by role ("total" for all), once
// its page (the file `page`, or an empty page when that is empty) has loaded and it has idled as
// long as the client will; nothing when it did not run.
std::map<std::string, long> bareWindowPSS(const std::string& dir, const std::string& page,
                                          pid_t display) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{KN_BARE_WEB_VIEW, dir};
  if (!page.empty()) args.push_back(page);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned =
      posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::map<std::string, long> pss;
  if (spawned) {
    std::string line;
    pollfd ready{out[0], POLLIN, 0};
    char c = 0;
    while (line != "ready\n" && poll(&ready, 1, 60000) > 0 && read(out[0], &c, 1) == 1) line += c;
    if (line == "ready\n") {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const std::vector<std::string> tree = processTree(pid, display);
      for (const std::string& member : tree) {
        const long own = proportionalKB(member);
        pss[roleOf(member, pid)] += own;
        pss["total"] += own;
      }
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      // Its web view's processes end with it; until then they would share pages with the client.
      for (const std::string& member : tree) {
        for (int i = 0; i < 1000 && std::filesystem::exists("/proc/" + member); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  close(out[0]);
  return pss;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

std::string bodyText(GtkWidget* view) {
  std::string text;
  bool done = false;
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view), "document.body ? document.body.innerText : ''", -1, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::pair<std::string*, bool*>*>(data);
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr)) {
          char* t = jsc_value_to_string(value);
          *out->first = t;
          g_free(t);
          g_object_unref(value);
        }
        *out->second = true;
        delete out;
      },
      new std::pair<std::string*, bool*>(&text, &done));
  spinUntil([&] { return done; }, std::chrono::seconds(30));
  return text;
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
  testing::PrivateDisplay display;
  if (!display.unavailable().empty()) {
    state.SkipWithError(display.unavailable().c_str());
    return;
  }
  ScratchDir scratch;
  const std::string floorFile = scratch.path() + "/floor.html";
  const std::string floor = floorPage();
  if (floor.empty() || !(std::ofstream(floorFile) << floor)) {
    state.SkipWithError("the floor page was not built");
    return;
  }
  const std::map<std::string, long> bare =
      bareWindowPSS(scratch.path() + "/bare", "", display.pid());
  const std::map<std::string, long> floorPSS =
      bareWindowPSS(scratch.path() + "/floor", floorFile, display.pid());
  if (bare.empty() || floorPSS.empty()) {
    state.SkipWithError("the bare web view window did not load its page");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!gtk_init_check(nullptr, nullptr)) {
      state.SkipWithError("GTK could not open the private display");
      return;
    }
    setMainThread();
    Bridge bridge;
    bridge.setTarget(std::make_shared<LoggedOutTarget>());
    bridge.open();
    RuntimeCalls calls(bridge, ShellQueries{});
    auto assets = frontendHandler(assets::embeddedAsset);
    auto runtime = assets::embeddedAsset("frontend/dist/assets/runtime.js");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
    auto filter = ContentFilter::compile(scratch.path());
    if (!filter.ok()) {
      state.SkipWithError("the content filter could not be compiled");
      return;
    }
    GtkWidget* view = newShellWebView(WebViewConfig{pageHandler(*assets, calls),
                                                    std::string(runtime.value_or("")),
                                                    scratch.path(), "/", nullptr, *filter});
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    const bool painted = spinUntil(
        [&] { return bodyText(view).find("登录") != std::string::npos; }, std::chrono::seconds(60));
    const auto paintedAt = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(paintedAt - start).count());
    if (!painted) state.SkipWithError("the login screen was never shown");
    // Idle for a while, then the resident memory of the whole client.
    const auto idleUntil = paintedAt + std::chrono::seconds(5);
    spinUntil([&] { return std::chrono::steady_clock::now() > idleUntil; }, std::chrono::seconds(10));
    long rss = 0;
    long pss = 0;
    double cpu = 0;
    for (const std::string& pid : clientProcesses(display.pid())) {
      rss += residentKB(pid);
      const long own = proportionalKB(pid);
      pss += own;
      cpu += cpuSeconds(pid);
      state.counters[roleOf(pid) + "_pss_MB"] = static_cast<double>(own) / 1024.0;
    }
    state.counters["idle_rss_MB"] = static_cast<double>(rss) / 1024.0;
    state.counters["idle_pss_MB"] = static_cast<double>(pss) / 1024.0;
    for (const auto& [role, kb] : bare) {
      state.counters["bare_" + role + "_pss_MB"] = static_cast<double>(kb) / 1024.0;
    }
    for (const auto& [role, kb] : floorPSS) {
      state.counters["floor_" + role + "_pss_MB"] = static_cast<double>(kb) / 1024.0;
    }
    // The client's own share: what it holds beyond the bare window; and beyond React drawing
    // the login screen with the page's styles.
    state.counters["own_pss_MB"] = static_cast<double>(pss - bare.at("total")) / 1024.0;
    state.counters["beyond_floor_pss_MB"] =
        static_cast<double>(pss - floorPSS.at("total")) / 1024.0;
    // Start-up and the idle time of all three processes (idle costs next to nothing).
    state.counters["client_cpu_s"] = cpu;
    gtk_widget_destroy(window);
    calls.stop();
  }
}
BENCHMARK(BM_ColdStartToFirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::desktop::gtk
