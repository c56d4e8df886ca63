#include "client/helper/os/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::helper {
namespace {

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

Result<std::string> sh(const std::string& script, std::string_view input = {},
                       const std::vector<std::string>& env = kEnv) {
  SystemClock clock;
  return run(Context::background(), "/bin/sh", input, {"-c", script}, env, clock);
}

TEST(SafeEnvironment, HoldsExactlyTheSixEntriesInOrder) {
  const ChildDirectories dirs = childDirectories("/var/lib/p", "/opt/p-service/xray");
  EXPECT_EQ(safeEnvironment(dirs), (std::vector<std::string>{
                                       "SystemRoot=/usr",
                                       "WINDIR=/usr",
                                       "PATH=/usr/sbin:/usr/bin",
                                       "TEMP=/var/lib/p",
                                       "TMP=/var/lib/p",
                                       "XRAY_LOCATION_ASSET=/opt/p-service",
                                   }));
}

TEST(Run, ReturnsStandardOutputAndFeedsStandardInput) {
  const Result<std::string> out = sh("cat; echo done; echo noise >&2", "input bytes\n");
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(*out, "input bytes\ndone\n");
}

TEST(Run, InputAsAFileCanBeOpenedByName) {
  // A program that opens "/dev/stdin" by name cannot open a socket that way; the file form
  // serves it, and the whole input arrives.
  SystemClock clock;
  const std::string input(200000, 'x');
  for (ChildInput kind : {ChildInput::kStream, ChildInput::kFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Result<std::string> out =
        run(Context::background(), "/bin/sh", input, {"-c", "/usr/bin/wc -c < /dev/stdin"}, kEnv,
            clock, kChildTimeLimit, kind);
    if (kind == ChildInput::kStream) {
      EXPECT_FALSE(out.ok());
    } else {
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(*out, "200000\n");
    }
  }
}

TEST(Run, ChildSeesOnlyTheGivenEnvironmentInOrder) {
  ::setenv("KN_HELPER_LEAK", "1", 1);
  SystemClock clock;
  const ChildDirectories dirs = childDirectories("/tmp/state", "/opt/core/xray");
  const Result<std::string> out =
      run(Context::background(), "/usr/bin/env", {}, {}, safeEnvironment(dirs), clock);
  ::unsetenv("KN_HELPER_LEAK");
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(*out,
            "SystemRoot=/usr\nWINDIR=/usr\nPATH=/usr/sbin:/usr/bin\nTEMP=/tmp/state\n"
            "TMP=/tmp/state\nXRAY_LOCATION_ASSET=/opt/core\n");
}

TEST(Run, FailuresAreRecoveryRequired) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"exit status 2 after writing output", "echo partial; exit 2"},
      {"killed by a signal", "kill -9 $$"},
      {"output one byte over the cap", "head -c 1048577 /dev/zero"},
      {"much more output than the cap", "while :; do head -c 65536 /dev/zero; done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> out = sh(c.script);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().ownCode(), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
}

TEST(Run, OutputAtTheCapIsReturned) {
  const Result<std::string> out = sh("head -c 1048576 /dev/zero");
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(out->size(), kChildOutputLimit);
}

TEST(Run, OutputHeldOpenByAGrandchildIsCollectedBriefly) {
  // The child exits at once; its background grandchild keeps standard output open until the
  // group is killed after the short collection time.
  const Result<std::string> out = sh("echo hi; sleep 1000 & exit 0");
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(*out, "hi\n");
}

TEST(Run, MissingProgramFails) {
  SystemClock clock;
  const Result<std::string> out =
      run(Context::background(), "/nonexistent/program", {}, {}, kEnv, clock);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().ownCode(), ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

TEST(Run, LargeInputToAChildThatStopsReadingDoesNotHang) {
  const std::string input(8 << 20, 'x');
  const Result<std::string> out = sh("head -c 10 >/dev/null; echo ok", input);
  ASSERT_TRUE(out.ok()) << out.error().describe();
  EXPECT_EQ(*out, "ok\n");
}

// The time limit runs on the clock handed in; with a fake clock the test decides when it passes.
TEST(Run, TimeLimitKillsTheWholeGroup) {
  FakeClock clock;
  ScratchDir scratch;
  const std::string fifo = scratch.file("pid");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Result<std::string> out = std::string();
  std::thread runner([&] {
    // A grandchild that would outlive its parent if only the parent were killed.
    out = run(Context::background(), "/bin/sh", {},
              {"-c", "sleep 1000 & echo $! > " + fifo + "; wait"}, kEnv, clock);
  });
  // Opening the fifo waits for the script to open it; the line names the grandchild.
  FILE* f = std::fopen(fifo.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[32] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  const int watch = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  ASSERT_GE(watch, 0);

  clock.advance(kChildTimeLimit);
  runner.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().ownCode(), ErrorCode::NETWORK_RECOVERY_REQUIRED);
  // The group was killed before the run returned, so the grandchild's exit is on its way.
  pollfd p{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  ::close(watch);
}

TEST(Run, CallerCancellationEndsTheRun) {
  SystemClock clock;
  CancelSource source;
  source.cancel();
  const Result<std::string> out =
      run(source.context(), "/bin/sh", {}, {"-c", "echo hi"}, kEnv, clock);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().ownCode(), ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

}  // namespace
}  // namespace kestrove::helper
