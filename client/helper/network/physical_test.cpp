#include "client/helper/network/physical.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "client/base/testing/error_codes.h"
#include "client/helper/os/identity.h"

extern char** environ;

namespace kestrove::helper {
namespace {

// A child that sleeps until killed, in a process group of its own.
class Sleeper {
 public:
  Sleeper() {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, &attr, argv, environ), 0);
    posix_spawnattr_destroy(&attr);
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Whether it still runs (a killed child is a zombie until reaped: WNOWAIT keeps it so).
  bool running() {
    siginfo_t info{};
    for (int i = 0; i < 50; ++i) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
      if (info.si_pid != 0) return false;
      if (!expectDeath_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  void expectDeath() { expectDeath_ = true; }

 private:
  pid_t pid_ = -1;
  bool expectDeath_ = false;
};

TEST(TerminateOrphan, KillsOnlyTheJournalsCore) {
  struct Case {
    const char* name;
    bool sameBirth;
    const char* corePath;
    std::optional<ErrorCode> code;
    bool killed;
  };
  // /bin is a link to /usr/bin here, and the image path is the resolved one.
  char resolved[4096] = {};
  ASSERT_NE(realpath("/bin/sleep", resolved), nullptr);
  const Case kCases[] = {
      {"the core", true, resolved, std::nullopt, true},
      {"another start time", false, resolved, std::nullopt, false},
      {"another image", true, "/opt/kestrove-network-service/xray",
       ErrorCode::NETWORK_RECOVERY_REQUIRED, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sleeper core;
    Journal j;
    j.corePid = core.pid();
    j.coreBirth = c.sameBirth ? processBirth(core.pid()).value() : formatBirth(1);
    j.corePath = c.corePath;
    EXPECT_EQ(failureCode(terminateOrphan(j)), c.code);
    if (c.killed) core.expectDeath();
    EXPECT_EQ(core.running(), !c.killed);
  }
}

// The helper that started the core died; the core died with it and waits to be reaped by
// someone else. Its image can no longer be read, and it needs no ending.
TEST(TerminateOrphan, AnExitedCoreNobodyReapedIsGone) {
  Sleeper core;
  Journal j;
  j.corePid = core.pid();
  j.coreBirth = processBirth(core.pid()).value();
  j.corePath = "/opt/kestrove-network-service/xray";
  kill(core.pid(), SIGKILL);
  core.expectDeath();
  EXPECT_FALSE(core.running());
  EXPECT_EQ(failureCode(terminateOrphan(j)), std::nullopt);
}

// The core has let go of its image but has not ended yet: as one in the middle of its exit, or
// here one whose first thread has ended while another still runs. Its birth is the journal's, so
// it is ended rather than taken for another program.
TEST(TerminateOrphan, ACoreWithoutItsImageIsEnded) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pthread_t waiter;
    pthread_create(
        &waiter, nullptr,
        [](void*) -> void* {
          for (;;) pause();
        },
        nullptr);
    syscall(SYS_exit, 0);  // this thread alone
  }
  Journal j;
  j.corePid = pid;
  j.coreBirth = processBirth(pid).value();
  j.corePath = "/opt/kestrove-network-service/xray";
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char image[4096];
  bool imageGone = false;
  for (int i = 0; i < 500 && !imageGone; ++i) {
    imageGone = readlink(exe.c_str(), image, sizeof image) < 0 && errno == ENOENT;
    if (!imageGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(imageGone);
  EXPECT_EQ(failureCode(terminateOrphan(j)), std::nullopt);
  siginfo_t info{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, pid) << "the core still runs";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(TerminateOrphan, NoSuchProcessIsSuccess) {
  Journal j;
  j.corePid = 0;
  EXPECT_EQ(failureCode(terminateOrphan(j)), std::nullopt);
  j.corePid = 0x3fffffff;  // above any pid the kernel hands out
  j.coreBirth = formatBirth(5);
  EXPECT_EQ(failureCode(terminateOrphan(j)), std::nullopt);
}

TEST(AttachCore, TheCoreMustLeadItsOwnGroup) {
  Sleeper core;
  EXPECT_EQ(failureCode(attachCore(core.pid())), std::nullopt);
  EXPECT_EQ(failureCode(attachCore(getpid())), ErrorCode::COMPONENTS_UNAVAILABLE);
  EXPECT_EQ(failureCode(attachCore(0)), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove::helper
