// The program itself, run as a child process on a private X display and a private session bus,
// over a stand-in controller and over the real composition (no helper, no panel and no secret
// service on that bus: the edges a fresh machine has): start-up failures, a second start, and
// quitting by signal through the quit gate.
#include "client/desktop/platform/desktop_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/base/testing/scratch_dir.h"
#include "client/desktop/platform/testing/private_bus.h"
#include "client/desktop/platform/testing/xvfb.h"
#include "client/desktop/startup.h"

extern char** environ;

namespace kestrove::desktop::gtk {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Program {
 public:
  Program(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env,
          const char* executable = KN_PROGRAM_PROBE) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), args.begin(), args.end());
    // The test's variables replace inherited ones of the same name.
    std::vector<std::string> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      const std::string_view name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& own : env) replaced = replaced || own.rfind(name, 0) == 0;
      if (!replaced) envp.emplace_back(entry);
    }
    envp.insert(envp.end(), env.begin(), env.end());
    std::vector<char*> a;
    std::vector<char*> e;
    for (auto& s : argv) a.push_back(s.data());
    for (auto& s : envp) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    stderrPath_ = dir + "/stderr-" + std::to_string(counter_++);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, executable, &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it has not ended within `limit`.
  int wait(std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void signal(int number) { kill(pid_, number); }
  std::string errors() const { return slurp(stderrPath_); }
  pid_t pid() const { return pid_; }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string stderrPath_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.unavailable().empty()) GTEST_SKIP() << display_.unavailable();
    bus_ = std::make_unique<testing::PrivateBus>(scratch_.path());
    if (!bus_->running()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup installs it)";
    env_ = {"KN_PROBE_LOG=" + log(), "XDG_CONFIG_HOME=" + scratch_.path() + "/config",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "DISPLAY=" + display_.name(),
            "GDK_BACKEND=x11", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "NO_AT_BRIDGE=1"};
  }
  std::string log() const { return scratch_.path() + "/calls.log"; }
  bool logged(const std::string& line) { return slurp(log()).find(line + "\n") != std::string::npos; }

  static testing::PrivateDisplay display_;
  ScratchDir scratch_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::vector<std::string> env_;
};

testing::PrivateDisplay ProgramTest::display_;

TEST_F(ProgramTest, CorruptConfigurationEndsWithTheOneLineBeforeAnyFile) {
  auto env = env_;
  env.push_back("KN_PROBE_CORRUPT=1");
  Program program(scratch_.path(), {}, env);
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.errors(), std::string(kStartupFailure) + "\n");
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/config"));
  EXPECT_FALSE(logged("built"));
}

TEST_F(ProgramTest, SecondStartShowsTheFirstWindowAndQuitPassesTheGate) {
  Program first(scratch_.path(), {"--hidden"}, env_);
  // Started hidden: the controller starts and the monitor runs, but no window subscribed.
  ASSERT_TRUE(eventually([&] { return logged("monitor start"); })) << slurp(log()) << first.errors();
  EXPECT_TRUE(logged("start"));
  EXPECT_FALSE(logged("subscribe"));

  Program second(scratch_.path(), {}, env_);
  EXPECT_EQ(second.wait(), 0);
  // The second start built nothing of its own and handed over: the first shows its window.
  EXPECT_EQ(slurp(log()).find("built\n"), slurp(log()).rfind("built\n"));
  ASSERT_TRUE(eventually([&] { return logged("subscribe"); })) << slurp(log());

  // An interrupt is the tray's quit: the controller stops before the program ends.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.errors();
  const std::string calls = slurp(log());
  const auto stop = calls.find("stop\n");
  ASSERT_NE(stop, std::string::npos) << calls;
  EXPECT_NE(calls.find("monitor stop\n"), std::string::npos);
  EXPECT_LT(stop, calls.rfind("exit 0\n"));  // the first program's end
}

std::string embeddedBuildConfig() {
  std::ifstream in(KN_EMBEDDED_BUILD_CONFIG);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replacedOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct BrokenAsset {
  const char* name;
  const char* asset;
  std::optional<std::string> text;  // none: the asset is missing
};

TEST_F(ProgramTest, RealCompositionRefusesABrokenEmbeddedConfigurationBeforeAnyFile) {
  const std::string production = replacedOnce(
      replacedOnce(embeddedBuildConfig(), R"("environment": "test")", R"("environment": "production")"),
      R"("channel": "test")", R"("channel": "stable")");
  const BrokenAsset cases[] = {
      {"native manifest missing", "native-manifest.json", std::nullopt},
      {"native manifest corrupt", "native-manifest.json", "{\"schemaVersion\":1,"},
      {"panel contract missing", "adapter-contract.json", std::nullopt},
      {"baseline rules corrupt", "rules/baseline.json", "[]"},
      {"production build without its values", "build-config.json", production},
      // The build record takes it; GApplication, which the window shell is made of, does not.
      {"an application id with a label that begins with a digit", "build-config.json",
       replacedOnce(embeddedBuildConfig(), R"("appId": "net.kestrove.network.test")",
                    R"("appId": "net.kestrove.2network.test")")},
  };
  for (const BrokenAsset& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch_.path() + "/config");
    std::filesystem::remove(log());
    auto env = env_;
    env.push_back("KN_PROBE_REAL=1");
    env.push_back(std::string("KN_PROBE_ASSET=") + c.asset);
    if (c.text) env.push_back("KN_PROBE_ASSET_TEXT=" + *c.text);
    Program program(scratch_.path(), {}, env);
    EXPECT_EQ(program.wait(), 1);
    EXPECT_EQ(program.errors(), std::string(kStartupFailure) + "\n");
    EXPECT_FALSE(std::filesystem::exists(scratch_.path() + "/config"));
    EXPECT_FALSE(logged("built"));
  }
}

TEST_F(ProgramTest, RealCompositionStartsHandsOverAndStopsTheControllerBeforeItEnds) {
  auto env = env_;
  env.push_back("KN_PROBE_REAL=1");
  Program first(scratch_.path(), {"--hidden"}, env);
  // The controller is built, started, and only then the network monitor runs.
  ASSERT_TRUE(eventually([&] { return logged("monitor start"); })) << slurp(log()) << first.errors();
  std::string calls = slurp(log());
  EXPECT_LT(calls.find("built\n"), calls.find("start\n"));
  EXPECT_LT(calls.find("started\n"), calls.find("monitor start\n"));
  EXPECT_FALSE(logged("subscribe"));
  // Its files are where the build's application id says, owner-only.
  const std::string data = scratch_.path() + "/config/net.kestrove.network.test";
  ASSERT_TRUE(std::filesystem::is_directory(data));
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  Program second(scratch_.path(), {}, env);
  EXPECT_EQ(second.wait(), 0);
  calls = slurp(log());
  EXPECT_EQ(calls.find("built\n"), calls.rfind("built\n"));
  // The first instance opens its window, which subscribes to the real controller's views.
  ASSERT_TRUE(eventually([&] { return logged("view"); })) << slurp(log());

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0) << first.errors();
  calls = slurp(log());
  const auto stopped = calls.find("stopped\n");
  ASSERT_NE(stopped, std::string::npos) << calls;
  EXPECT_NE(calls.find("monitor stop\n"), std::string::npos);
  EXPECT_LT(stopped, calls.rfind("exit 0\n"));
}

// Without a session bus nothing tells a second start about the first but the instance lock and
// the socket beside it.
TEST_F(ProgramTest, WithoutASessionBusASecondStartShowsTheFirstWindowAndRunsNoSecondClient) {
  auto env = env_;
  for (std::string& variable : env) {
    if (variable.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) {
      variable = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + scratch_.path() + "/no-bus";
    }
  }
  auto first = std::make_unique<Program>(scratch_.path(), std::vector<std::string>{"--hidden"}, env);
  ASSERT_TRUE(eventually([&] { return logged("monitor start"); })) << slurp(log()) << first->errors();
  EXPECT_FALSE(logged("subscribe"));
  Program second(scratch_.path(), {}, env);
  EXPECT_EQ(second.wait(), 0) << second.errors();
  std::string calls = slurp(log());
  EXPECT_EQ(calls.find("built\n"), calls.rfind("built\n")) << calls;
  // The first instance heard of it and shows its window.
  ASSERT_TRUE(eventually([&] { return logged("subscribe"); })) << slurp(log());

  // The lock goes with the instance: the next start after it runs.
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->errors();
  first.reset();
  std::filesystem::remove(log());
  Program third(scratch_.path(), {"--hidden"}, env);
  EXPECT_TRUE(eventually([&] { return logged("monitor start"); })) << slurp(log()) << third.errors();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(), 0) << third.errors();
}

// The content blocker is the web view's own guard against the network: without it no page may
// load, so the client does not start.
TEST_F(ProgramTest, AContentFilterThatCannotBeStoredEndsStartUp) {
  const std::string store =
      scratch_.path() + "/config/net.kestrove.network.test/webview/content-filter";
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  std::ofstream(store) << "not a folder";
  Program program(scratch_.path(), {}, env_);
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.errors(), std::string(kStartupFailure) + "\n");
  EXPECT_FALSE(logged("built"));
}

TEST_F(ProgramTest, TheProgramStartsOnceAndEndsOnTermination) {
  // On a machine without any GSettings schema: the appearance query must not end the program.
  auto env = env_;
  env.push_back("XDG_DATA_DIRS=" + scratch_.path() + "/no-share");
  env.push_back("GSETTINGS_SCHEMA_DIR=" + scratch_.path() + "/no-schemas");
  Program first(scratch_.path(), {"--hidden"}, env, KN_PROGRAM);
  const std::string data = scratch_.path() + "/config/net.kestrove.network.test";
  // Its telemetry queue is written when the controller starts.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(data + "/telemetry.json"); }))
      << first.errors();
  Program second(scratch_.path(), {"--hidden"}, env_, KN_PROGRAM);
  EXPECT_EQ(second.wait(), 0) << second.errors();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0) << first.errors();
}

// GnuTLS, loaded only for libcurl's unused LDAP and RTMP support, asks the program at load time
// whether to set itself up, and the program says no: the loader binds GnuTLS's question to the
// program's answer. (Without a display the program ends at once, after the libraries' start.)
TEST_F(ProgramTest, GnuTLSLeavesItsSetUpToWhoeverUsesIt) {
  const std::string trace = scratch_.path() + "/bindings";
  std::vector<std::string> env;
  for (const std::string& entry : env_) {
    if (entry.rfind("DISPLAY=", 0) != 0) env.push_back(entry);
  }
  env.insert(env.end(), {"DISPLAY=", "LD_DEBUG=bindings", "LD_DEBUG_OUTPUT=" + trace});
  Program program(scratch_.path(), {}, env, KN_PROGRAM);
  EXPECT_EQ(program.wait(), 1) << program.errors();
  std::string bindings;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
    if (entry.path().filename().string().rfind("bindings.", 0) == 0) bindings += slurp(entry.path());
  }
  const std::string programName = std::filesystem::path(KN_PROGRAM).filename();
  bool answered = false;
  std::istringstream lines(bindings);
  for (std::string line; std::getline(lines, line);) {
    answered = answered || (line.find("libgnutls.so") != std::string::npos &&
                            line.find(programName + " [0]: normal symbol `_gnutls_global_init_skip'") !=
                                std::string::npos);
  }
  EXPECT_TRUE(answered) << "no binding of _gnutls_global_init_skip to the program in the loader's trace";
}

// The program's OpenSSL holds no table of error texts, also once libcurl and the program have
// used it: a reason reads as its number. (In a child of a test process that has not used OpenSSL
// yet, as each test's own process under ctest.)
TEST(OpenSSLTest, TheProgramLoadsNoErrorTexts) {
  EXPECT_EXIT(
      {
        prepareOpenSSL();
        SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
        const char* text =
            ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
        std::_Exit(text == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr uid_t kUser = 65534;

// `program` with `args` as user kUser.
std::vector<std::string> asUser(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(kUser),
                                  "--regid=" + std::to_string(kUser), "--clear-groups", "--",
                                  program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Whether another process of the user of process `pid` may read what /proc shows of it.
bool readableByAPeer(pid_t pid) {
  const std::string command = std::string(kSetpriv) + " --reuid=" + std::to_string(kUser) +
                              " --regid=" + std::to_string(kUser) + " --clear-groups -- " +
                              "/bin/cat /proc/" + std::to_string(pid) + "/environ >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The client makes itself non-dumpable before anything else runs in it, so the user's other
// processes may not read or write its memory, trace it or take its descriptors; they may look
// into another program of the user's.
TEST_F(ProgramTest, NoOtherProcessOfTheUserMayLookIntoTheClient) {
  if (::geteuid() != 0 || ::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::string home = scratch_.path() + "/user";
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0777), 0);
  // The user's session bus is not this test's: the client starts without one.
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + home, "HOME=" + home,
                                        "DISPLAY=" + display_.name(), "GDK_BACKEND=x11",
                                        "WEBKIT_DISABLE_DMABUF_RENDERER=1", "NO_AT_BRIDGE=1",
                                        "DBUS_SESSION_BUS_ADDRESS=", "XDG_RUNTIME_DIR="};
  Program other(scratch_.path(), asUser("/bin/sleep", {"60"}), env, kSetpriv);
  Program client(scratch_.path(), asUser(KN_PROGRAM, {"--hidden"}), env, kSetpriv);
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(home + "/net.kestrove.network.test/telemetry.json");
  })) << client.errors();
  EXPECT_TRUE(readableByAPeer(other.pid()));
  EXPECT_FALSE(readableByAPeer(client.pid()));
}

}  // namespace
}  // namespace kestrove::desktop::gtk
