/*
 * Checks the signal state a program starts with by running a real one. The test changes the signal
 * setup of its own process, forks, and lets the child call `resetSignalsForExec` before it
 * executes a shell. The shell prints the kernel's view of its blocked and ignored signals into a
 * pipe, which the parent reads and compares.
 */
#include "client/base/child_exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kestrove {
namespace {

// A child started with SIGPIPE ignored, SIGUSR1 handled and SIGUSR2 blocked in its parent
// starts its program with nothing ignored and nothing blocked.
TEST(ChildExecTest, TheProgramStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction oldPipe {};
  struct sigaction oldUsr1 {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &oldUsr1), 0);
  sigset_t block;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR2);
  sigset_t oldMask;
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &oldMask), 0);

  const std::string shell = "/bin/sh";
  const std::vector<std::string> arguments = {
      "-c", "grep -E '^(SigBlk|SigIgn):' /proc/self/status"};
  std::vector<char*> argv = execVector(&shell, arguments);
  std::vector<char*> envp = execVector(nullptr, {});
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    resetSignalsForExec();
    ::execve(shell.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // Checked only after the mask and handlers are restored, so a failed fork does not leave them
  // changed for later tests.
  ASSERT_GT(pid, 0);
  ::close(out[1]);
  // The parent's write end is closed by now; while it stayed open, the read loop would never see
  // the end of the pipe.
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // grep exits with 0 only if it matched a line, and a failed execve gives 127.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  // The masks are hexadecimal with one bit per signal, so an ignored SIGPIPE, number 13, would
  // show as 0000000000001000.
  EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
  EXPECT_NE(report.find("SigIgn:\t0000000000000000"), std::string::npos) << report;
}

}  // namespace
}  // namespace kestrove
