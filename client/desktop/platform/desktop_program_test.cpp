// The program itself, run as a child process over a stand-in controller on a private X display
// and a private session bus: start-up failures, a second start, and quitting by signal through
// the quit gate.
#include "client/desktop/platform/desktop_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
  Program(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv{KN_PROGRAM_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.emplace_back(*e);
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
    if (posix_spawn(&pid_, KN_PROGRAM_PROBE, &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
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

}  // namespace
}  // namespace kestrove::desktop::gtk
