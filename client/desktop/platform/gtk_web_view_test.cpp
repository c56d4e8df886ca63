// The web view under a real X server (a private Xvfb): the embedded page loads over the shell's
// scheme, renders its Chinese texts, answers bridge calls both ways, follows the desktop's colour
// scheme with theme "system", and nothing the page tries reaches the network.
#include "client/desktop/platform/gtk_web_view.h"

#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/unique_fd.h"
#include "client/desktop/asset_handler.h"
#include "client/desktop/assets/embedded_assets.h"
#include "client/desktop/bridge.h"
#include "client/desktop/platform/gtk_appearance.h"
#include "client/desktop/platform/gtk_main_thread.h"
#include "client/desktop/platform/gtk_leak_suppressions.h"
#include "client/desktop/platform/testing/xvfb.h"

extern char** environ;

namespace kestrove::desktop::gtk {
namespace {

using namespace std::chrono_literals;

// What the page shows logged out, as the controller publishes it.
constexpr char kLoggedOutView[] =
    R"({"brand":"Kestrove Network","version":"0.2.1","environment":"production","demo":false,)"
    R"("loggedIn":false,"account":null,"connection":"Disconnected","selectedNode":null,)"
    R"("actualNode":null,"sync":"Fresh","lastSync":0,"usableUntil":0,"error":null,"nodes":[],)"
    R"("preferences":{"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":false,)"
    R"("closeBehavior":"tray","theme":"light"},"storage":"encrypted","helperReady":true,)"
    R"("policy":"已验证策略 v3","announcement":null,"update":"已是最新版本","manualUpdate":false,)"
    R"("pendingRenewal":false,"download":{"status":"idle","version":null,"received":0,"total":0,)"
    R"("error":null},"rules":"使用内置大陆分流规则","showTrafficSummary":true,)"
    R"("links":{"website":true,"renew":true,"help":true},"report":{"status":"idle","code":null},)"
    R"("reportAvailable":true,"now":1780300800000})";

class RecordingTarget final : public BridgeTarget {
 public:
  std::string command(const Context&, std::string_view command) override {
    MutexLock lock(mu);
    commands.emplace_back(command);
    return std::string(R"({"ok":true,"state":)") + kLoggedOutView + "}";
  }
  std::string cancelled() override {
    return std::string(R"({"ok":false,"state":)") + kLoggedOutView + R"(,"error":"CANCELLED"})";
  }
  std::vector<std::string> seen() {
    MutexLock lock(mu);
    return commands;
  }

  Mutex mu;
  std::vector<std::string> commands KN_GUARDED_BY(mu);
};

class WebViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = &testing::processDisplay();
    if (display_->unavailable().empty()) {
      // Software rendering: a private X server has no GPU.
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      prepareWebProcesses();
      guiReady_ = gtk_init_check(nullptr, nullptr);
      setMainThread();
    }
  }
  void SetUp() override {
    if (!display_->unavailable().empty()) GTEST_SKIP() << display_->unavailable();
    if (!guiReady_) GTEST_SKIP() << "GTK could not open the private display";
  }

  // Runs the main loop until `done` or `limit`; the machine may be loaded, so limits are long.
  static bool spinUntil(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
  }

  // The value of an async JavaScript function body, as text; "error: ..." when it threw.
  static std::string evaluate(GtkWidget* view, const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            out->text = std::string("error: ") + (error ? error->message : "");
            if (error) g_error_free(error);
          } else {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(spinUntil([&] { return outcome.done; }, 60s));
    return outcome.text;
  }

  // Waits until the page's visible text contains `text`.
  static bool showsText(GtkWidget* view, const std::string& text) {
    return spinUntil([&] {
      return evaluate(view, "return document.body ? document.body.innerText : ''")
                 .find(text) != std::string::npos;
    });
  }

  static void screenshot(GtkWidget* view, const std::string& name) {
    bool done = false;
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* state = static_cast<std::pair<bool*, std::string>*>(data);
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (surface != nullptr) {
            std::filesystem::create_directories(KN_TEST_OUTPUT);
            cairo_surface_write_to_png(surface, (std::string(KN_TEST_OUTPUT) + "/" +
                                                 state->second)
                                                    .c_str());
            cairo_surface_destroy(surface);
          }
          *state->first = true;
          delete state;
        },
        new std::pair<bool*, std::string>(&done, name));
    spinUntil([&] { return done; }, 30s);
  }

  static GtkWidget* showInWindow(GtkWidget* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    return window;
  }

  // The content blocker the program compiles at start-up.
  std::shared_ptr<const ContentFilter> contentFilter() {
    auto filter = ContentFilter::compile(scratch_.path());
    EXPECT_TRUE(filter.ok());
    return filter.ok() ? *filter : nullptr;
  }

  // The embedded page in the shell's view, over a bridge whose messages from the page a target
  // records.
  struct ShellPage {
    ShellPage() {
      bridge.setTarget(target);
      bridge.open();
    }
    Bridge bridge;
    std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
    RuntimeCalls calls{bridge, ShellQueries{[] { return false; }}};
    PageEvents events;
    GtkWidget* view = nullptr;
    GtkWidget* window = nullptr;
  };
  // Shows `page` in a window and waits until it has loaded; false when it did not.
  bool showShell(ShellPage& page) {
    auto assets = frontendHandler(assets::embeddedAsset);
    if (!assets.ok()) return false;
    auto loaded = std::make_shared<bool>(false);
    page.view = newShellWebView(WebViewConfig{pageHandler(*assets, page.calls, page.events), runtimeScript(),
                                              scratch_.path(), "/", [loaded] { *loaded = true; },
                                              contentFilter()});
    page.window = showInWindow(page.view);
    return spinUntil([&] { return *loaded; });
  }

  using AssetTree = std::map<std::string, std::string, std::less<>>;
  struct Served {
    Mutex mu;
    std::vector<std::string> names KN_GUARDED_BY(mu);  // the handler runs on any thread
  };
  // A page served from a tree of assets instead of the embedded interface, without page script.
  struct TreePage {
    Bridge bridge;
    RuntimeCalls calls{bridge, ShellQueries{}};
    PageEvents events;
    Served served;  // every asset name asked for
    GtkWidget* view = nullptr;
  };
  // Shows `page` over `tree` in a window and waits until it has loaded; false when it did not.
  bool showTree(const AssetTree& tree, TreePage& page) {
    Served& served = page.served;
    auto assets = frontendHandler([&tree, &served](std::string_view name) -> std::optional<std::string_view> {
      {
        MutexLock lock(served.mu);
        served.names.emplace_back(name);
      }
      auto it = tree.find(name);
      if (it == tree.end()) return std::nullopt;
      return std::string_view(it->second);
    });
    if (!assets.ok()) return false;
    auto loaded = std::make_shared<bool>(false);
    page.view = newShellWebView(WebViewConfig{pageHandler(*assets, page.calls, page.events), "", scratch_.path(),
                                              "/", [loaded] { *loaded = true; }, contentFilter()});
    showInWindow(page.view);
    return spinUntil([&] { return *loaded; });
  }

  // Page script that posts `body` (a JavaScript expression) to the runtime-call path as the page
  // runtime does, and returns the answer's text or rejects with it.
  static std::string posting(std::string_view body) {
    return "return fetch('/kestrove/runtime', {method: 'POST', body: " + std::string(body) +
           "}).then(r => r.text().then(t => r.ok ? t : Promise.reject(new Error(t.trim()))))";
  }

  static std::string runtimeScript() {
    auto runtime = assets::embeddedAsset("frontend/dist/assets/runtime.js");
    return runtime ? std::string(*runtime) : std::string();
  }

  static testing::PrivateDisplay* display_;
  static bool guiReady_;
  ScratchDir scratch_;
};

testing::PrivateDisplay* WebViewTest::display_ = nullptr;
bool WebViewTest::guiReady_ = false;

TEST_F(WebViewTest, PageLoadsRendersChineseAndAnswersTheBridge) {
  ShellPage page;
  ASSERT_TRUE(showShell(page));
  GtkWidget* view = page.view;
  const std::shared_ptr<RecordingTarget>& target = page.target;

  // The page asked for the state through the bridge and shows the login screen it got.
  ASSERT_TRUE(showsText(view, "登录"));
  EXPECT_EQ(evaluate(view, "return document.characterSet"), "UTF-8");
  EXPECT_EQ(evaluate(view, "return location.href"), "kestrove://app/");
  ASSERT_FALSE(target->seen().empty());
  EXPECT_EQ(target->seen().front(), R"({"type":"state"})");
  screenshot(view, "window-login.png");

  // A call made by page script gets the controller's answer.
  EXPECT_EQ(evaluate(view, R"(return window.kestroveShell.call('kestrove.Bridge.Command',
                          [{type: 'renewal-return'}]).then(r => r.ok + ' ' + r.state.brand))"),
            "true Kestrove Network");
  EXPECT_EQ(target->seen().back(), R"({"type":"renewal-return"})");
  // A call the filter refuses is a rejected promise with the filter's text.
  EXPECT_EQ(evaluate(view, posting(R"('{"object":3,"method":0}')") + ".then(() => 'passed', e => e.message)"),
            "Forbidden");
  EXPECT_EQ(evaluate(view, posting(R"('{"Object":8,"method":0}')") + ".then(() => 'passed', e => e.message)"),
            "Invalid request");
  // The filter judges every byte of the call: a NUL does not end it, and the size limit counts
  // the bytes, whatever the characters.
  struct Message {
    const char* name;
    const char* text;  // a JavaScript expression
    const char* answer;
  };
  constexpr Message kMessages[] = {
      {"a NUL and more after a call", R"('{"object":8,"method":0}\u0000 not json')", "Invalid request"},
      {"a NUL at the end", R"('{"object":8,"method":0}\u0000')", "Invalid request"},
      {"exactly the limit", R"('{"object":8,"method":0}'.padEnd(32768))", "false"},
      {"one byte beyond it", R"('{"object":8,"method":0}'.padEnd(32769))", "Invalid request"},
      {"within it in characters, beyond it in bytes", R"('{"object":8,"method":0}'.padEnd(20000, '\u4e2d'))",
       "Invalid request"},
      {"far beyond it", R"('{"object":8,"method":0}'.padEnd(4 << 20))", "Invalid request"},
  };
  for (const Message& m : kMessages) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(evaluate(view, posting(m.text) + ".then(r => r, e => e.message)"), m.answer);
  }

  // A published state reaches the page as its event.
  std::string home = kLoggedOutView;
  home.replace(home.find(R"("loggedIn":false,"account":null)"),
               std::string_view(R"("loggedIn":false,"account":null)").size(),
               R"("loggedIn":true,"account":{"email":"us***@example.com","planName":"标准套餐",)"
               R"("expiryKind":"unlimited","expiresAt":null,"quotaKind":"unlimited",)"
               R"("usedBytes":"0","quotaBytes":"0","observedAt":"2026-06-01T08:00:00Z",)"
               R"("status":"套餐可用"})");
  page.events.post(kStateEvent, home);
  EXPECT_TRUE(showsText(view, "标准套餐"));
  screenshot(view, "window-home.png");
  // And so does each later one, the page asking again after every answer.
  home.replace(home.find("标准套餐"), std::string_view("标准套餐").size(), "高级套餐");
  page.events.post(kStateEvent, home);
  EXPECT_TRUE(showsText(view, "高级套餐"));

  gtk_widget_destroy(page.window);
  page.calls.stop();
  page.events.stop();
}

// The web processes this process has started, by process id.
std::vector<int> webProcesses() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 ||
        parent != getpid()) {
      continue;
    }
    if (text.find("(WebKitWebProces") != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

std::string procFile(int pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the process maps one of the Chinese font faces the page is drawn with.
bool mapsChineseFont(int pid) {
  return procFile(pid, "maps").find("CJK") != std::string::npos;
}

TEST_F(WebViewTest, TheWebProcessKeepsNoCompiledScriptNorIdleFontFaces) {
  const std::vector<int> before = webProcesses();
  ShellPage page;
  ASSERT_TRUE(showShell(page));
  GtkWidget* view = page.view;
  ASSERT_TRUE(showsText(view, "登录"));
  std::vector<int> started;
  for (int pid : webProcesses()) {
    if (std::find(before.begin(), before.end(), pid) == before.end()) started.push_back(pid);
  }
  ASSERT_EQ(started.size(), 1u);
  const int web = started.front();

  // The script engine runs the page in its interpreter: the web process was started with its
  // compilers off.
  const std::string environment = procFile(web, "environ");
  EXPECT_NE(environment.find(std::string("JSC_useJIT=false") + '\0'), std::string::npos);

  // The page drawn and left alone, the web process lets the Chinese font faces go at its next
  // look at its memory.
  if (!mapsChineseFont(web)) {
    gtk_widget_destroy(page.window);
    page.calls.stop();
    GTEST_SKIP() << "no Chinese font face is mapped for the page on this machine";
  }
  // Through the wait the page answers a script now and then: WebKit ends this process's script
  // context once it has gone unused for a while, and the script engine's end in a sanitized
  // test program trips the sanitizer over the standard library's code that the engine shares
  // with it. Nothing of that draws the page again.
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (mapsChineseFont(web) && std::chrono::steady_clock::now() < limit) {
    EXPECT_EQ(evaluate(view, "return 1"), "1");
    const auto next = std::chrono::steady_clock::now() + 1s;
    spinUntil([&] { return std::chrono::steady_clock::now() > next; });
  }
  EXPECT_FALSE(mapsChineseFont(web));

  gtk_widget_destroy(page.window);
  page.calls.stop();
}

// A loopback listener that counts the connections made to it.
class CountingListener {
 public:
  CountingListener() {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_.get(), 16);
    socklen_t size = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }
  int accepted() {
    for (;;) {
      int client = accept(fd_.get(), nullptr, nullptr);
      if (client < 0) return count_;
      close(client);
      ++count_;
    }
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
  int count_ = 0;
};

TEST_F(WebViewTest, NothingTheWebViewTriesLeavesIt) {
  CountingListener listener;
  ASSERT_GT(listener.port(), 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(listener.port());
  // A page without any content-security policy, so only the web view's own guard is tested.
  const AssetTree tree{
      {"frontend/dist/index.html",
       "<!doctype html><meta charset=utf-8><p id=t>页面</p><img src='" + target + "/img'>"
       "<iframe src='" + target + "/frame'></iframe><script src='/assets/try.js'></script>"},
      {"frontend/dist/assets/try.js",
       "fetch('" + target + "/fetch').catch(() => {});\n"
       "try { new WebSocket('ws://127.0.0.1:" + std::to_string(listener.port()) + "/'); } catch (e) {}\n"
       "navigator.sendBeacon && navigator.sendBeacon('" + target + "/beacon', 'x');\n"
       "window.open('" + target + "/popup');\n"
       "setTimeout(() => { location.href = '" + target + "/navigate'; document.title = 'tried'; }, 50);\n"},
  };
  TreePage page;
  ASSERT_TRUE(showTree(tree, page));
  GtkWidget* view = page.view;
  ASSERT_TRUE(spinUntil([&] { return evaluate(view, "return document.title") == "tried"; }));
  // Give anything that slipped through time to arrive.
  const auto settle = std::chrono::steady_clock::now() + 2s;
  spinUntil([&] { return std::chrono::steady_clock::now() > settle; });
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_EQ(evaluate(view, "return location.href"), "kestrove://app/");
  EXPECT_EQ(evaluate(view, "return document.getElementById('t').textContent"), "页面");
  gtk_widget_destroy(gtk_widget_get_toplevel(view));
  page.calls.stop();
}

// WebKitGTK gives page script no Navigation API, so the page-side guard cannot stop a script
// taking the view to another of the shell's own documents; the native policy does.
TEST_F(WebViewTest, PageScriptCannotTakeTheViewToAnotherDocument) {
  const AssetTree tree{
      {"frontend/dist/index.html", "<!doctype html><meta charset=utf-8><p id=t>页面</p>"},
      {"frontend/dist/other.html", "<!doctype html><meta charset=utf-8><p id=t>别处</p>"},
  };
  TreePage page;
  ASSERT_TRUE(showTree(tree, page));
  GtkWidget* view = page.view;

  // Every navigation WebKit asks about, and every load it starts.
  struct Seen {
    std::vector<std::string> asked;
    int loads = 0;
  } seen;
  const guint decide = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  const gulong hook = g_signal_add_emission_hook(
      decide, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        if (g_value_get_enum(&params[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
          WebKitURIRequest* request = webkit_navigation_action_get_request(
              webkit_navigation_policy_decision_get_navigation_action(decision));
          static_cast<Seen*>(data)->asked.emplace_back(webkit_uri_request_get_uri(request));
        }
        return TRUE;
      },
      &seen, nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) ++static_cast<Seen*>(data)->loads;
                   }),
                   &seen);

  // A change of the fragment stays within the page and is allowed.
  EXPECT_EQ(evaluate(view, "location.hash = 'part'; return location.href"), "kestrove://app/#part");

  struct Target {
    const char* name;
    const char* script;
    const char* uri;  // what WebKit asks about
  };
  constexpr Target kTargets[] = {
      {"another asset", "location.href = '/other.html'", "kestrove://app/other.html"},
      {"the start page by another name", "location.assign('kestrove://app/index.html')",
       "kestrove://app/index.html"},
      {"the start page with a query", "location.replace('/?from=script')", "kestrove://app/?from=script"},
  };
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.name);
    evaluate(view, std::string(t.script) + "; return ''");
    ASSERT_TRUE(spinUntil([&] {
      return std::find(seen.asked.begin(), seen.asked.end(), t.uri) != seen.asked.end();
    }));
    // The web process hears the decision before this round trip: a load it was allowed to start
    // has been reported by the time the answer arrives.
    EXPECT_EQ(evaluate(view, "return location.href + ' ' + document.getElementById('t').textContent"),
              "kestrove://app/#part 页面");
    EXPECT_EQ(seen.loads, 0);
  }
  g_signal_remove_emission_hook(decide, hook);
  {
    MutexLock lock(page.served.mu);
    EXPECT_EQ(std::count(page.served.names.begin(), page.served.names.end(), "frontend/dist/other.html"), 0);
  }
  gtk_widget_destroy(gtk_widget_get_toplevel(view));
  page.calls.stop();
}

// A folder of compiled GSettings schemas holding `schemaXML`; nothing when glib-compile-schemas
// is missing or refuses it.
std::optional<std::string> compiledSchemas(const std::string& dir, const std::string& schemaXML) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/test.gschema.xml") << schemaXML;
  std::vector<std::string> argv{"glib-compile-schemas", dir};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return dir;
}

std::string interfaceSchema(const std::string& attributes, const std::string& key) {
  return "<schemalist><schema id='org.gnome.desktop.interface' " + attributes + ">" + key +
         "</schema></schemalist>";
}
constexpr char kInterfacePath[] = "path='/org/gnome/desktop/interface/'";
constexpr char kColorSchemeKey[] =
    "<key name='color-scheme' type='s'><default>'default'</default></key>";

struct SchemaSource {
  explicit SchemaSource(const std::optional<std::string>& dir) {
    if (dir) source = g_settings_schema_source_new_from_directory(dir->c_str(), nullptr, FALSE, nullptr);
  }
  ~SchemaSource() {
    if (source != nullptr) g_settings_schema_source_unref(source);
  }
  GSettingsSchemaSource* source = nullptr;
};

bool gtkDarkVariant() {
  gboolean on = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &on, nullptr);
  return on != FALSE;
}

// With theme "system" the page's palette follows the desktop's colour scheme as it changes, and
// the shell's dark-mode query says the same.
TEST_F(WebViewTest, TheSystemThemeFollowsTheDesktopsColourScheme) {
  auto dir = compiledSchemas(scratch_.path() + "/schemas", interfaceSchema(kInterfacePath, kColorSchemeKey));
  if (!dir) GTEST_SKIP() << "glib-compile-schemas is not installed (scripts/setup installs it)";
  SchemaSource schemas(dir);
  ASSERT_NE(schemas.source, nullptr);
  GSettingsBackend* backend = g_memory_settings_backend_new();
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(schemas.source, "org.gnome.desktop.interface", FALSE);
  ASSERT_NE(schema, nullptr);
  // The desktop's own side of the same settings.
  GSettings* desktop = g_settings_new_full(schema, backend, nullptr);
  g_settings_schema_unref(schema);
  const bool ownVariant = gtkDarkVariant();
  {
    GtkAppearance appearance(schemas.source, backend);
    Bridge bridge;
    bridge.setTarget(std::make_shared<RecordingTarget>());
    bridge.open();
    RuntimeCalls calls(bridge, ShellQueries{appearance.query()});
    PageEvents events;
    auto assets = frontendHandler(assets::embeddedAsset);
    ASSERT_TRUE(assets.ok());
    GtkWidget* view = newShellWebView(
        WebViewConfig{pageHandler(*assets, calls, events), runtimeScript(), scratch_.path(), "/",
                      nullptr, contentFilter()});
    GtkWidget* window = showInWindow(view);
    ASSERT_TRUE(showsText(view, "登录"));
    evaluate(view, "document.documentElement.setAttribute('data-theme', 'system'); return ''");
    const std::string background = "return getComputedStyle(document.body).backgroundColor";
    const std::string query = posting(R"('{"object":8,"method":0}')");
    EXPECT_EQ(evaluate(view, background), "rgb(247, 248, 251)");
    EXPECT_EQ(evaluate(view, query), "false");

    g_settings_set_string(desktop, "color-scheme", "prefer-dark");
    EXPECT_TRUE(spinUntil([&] { return appearance.dark(); }));
    EXPECT_TRUE(spinUntil([&] { return evaluate(view, background) == "rgb(19, 21, 30)"; }))
        << evaluate(view, background);
    EXPECT_EQ(evaluate(view, query), "true");
    screenshot(view, "window-login-dark.png");

    g_settings_set_string(desktop, "color-scheme", "default");
    EXPECT_TRUE(spinUntil([&] { return evaluate(view, background) == "rgb(247, 248, 251)"; }));
    EXPECT_EQ(evaluate(view, query), "false");
    gtk_widget_destroy(window);
    calls.stop();
    events.stop();
  }
  // Gone, it leaves the GTK settings as the user had them.
  EXPECT_EQ(gtkDarkVariant(), ownVariant);
  g_object_unref(desktop);
  g_object_unref(backend);
}

// Where the desktop's key cannot be read, GSettings is never asked for it (it would end the
// process) and the GTK settings alone decide, followed as they change.
TEST_F(WebViewTest, WithoutTheDesktopsKeyOnlyTheGtkSettingsCount) {
  struct Case {
    const char* name;
    std::optional<std::string> schemaXML;  // none: no schema at all
  };
  const Case cases[] = {
      {"no schema installed", std::nullopt},
      {"an interface schema without the key (an older desktop)",
       interfaceSchema(kInterfacePath, "<key name='gtk-theme' type='s'><default>''</default></key>")},
      {"the key of another type",
       interfaceSchema(kInterfacePath, "<key name='color-scheme' type='b'><default>true</default></key>")},
      {"a relocatable schema", interfaceSchema("", kColorSchemeKey)},
  };
  GtkSettings* gtk = gtk_settings_get_default();
  gchar* ownTheme = nullptr;
  g_object_get(gtk, "gtk-theme-name", &ownTheme, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> dir;
    if (c.schemaXML) {
      dir = compiledSchemas(scratch_.path() + "/schemas-" + std::to_string(&c - cases), *c.schemaXML);
      if (!dir) GTEST_SKIP() << "glib-compile-schemas is not installed (scripts/setup installs it)";
    }
    SchemaSource schemas(dir);
    GSettingsBackend* backend = g_memory_settings_backend_new();
    {
      GtkAppearance appearance(schemas.source, backend);
      EXPECT_FALSE(appearance.dark());
      g_object_set(gtk, "gtk-theme-name", "Adwaita-dark", nullptr);
      EXPECT_TRUE(appearance.dark());
      g_object_set(gtk, "gtk-theme-name", ownTheme, nullptr);
      EXPECT_FALSE(appearance.dark());
    }
    g_object_unref(backend);
  }
  g_free(ownTheme);
}

}  // namespace
}  // namespace kestrove::desktop::gtk
