#include "client/base/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/testing/no_kill_rights.h"
#include "client/base/testing/process_gone.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/wipe.h"

namespace kestrove {
namespace {

namespace fs = std::filesystem;

// /proc's NUL-separated lists.
std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Reads one line from a FIFO the child writes to: waits for the child without sleeping.
std::string readFifoLine(const fs::path& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

// The child sees exactly the arguments, environment and directory given, runs in its own
// process group, and inherits nothing of ours.
TEST(ChildProcess, ExactArgumentsEnvironmentDirectoryAndGroup) {
  ScratchDir dir;
  LaunchSpec spec{"/bin/sleep", {"30"}, {"LANG=C", "A=b c", "EMPTY="}, dir.path(), ""};
  auto child = ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child.ok()) << child.error().describe();
  pid_t pid = (*child)->pid();
  std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(splitNul(readFile(proc + "/cmdline")), (std::vector<std::string>{"/bin/sleep", "30"}));
  EXPECT_EQ(splitNul(readFile(proc + "/environ")),
            (std::vector<std::string>{"LANG=C", "A=b c", "EMPTY="}));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), fs::path(dir.path()));
  EXPECT_EQ(getpgid(pid), pid);
  // Nothing of ours reaches the child: besides the three standard descriptors it may only hold,
  // for a moment, what its own dynamic loader opens (the loader cache and shared libraries).
  std::size_t standard = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    const std::string name = e.path().filename().string();
    if (name == "0" || name == "1" || name == "2") {
      ++standard;
      continue;
    }
    std::error_code gone;  // the loader may close it while we look
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (gone) continue;
    EXPECT_TRUE(target.starts_with("/etc/ld.so.cache") || target.starts_with("/lib") ||
                target.starts_with("/usr/lib"))
        << "descriptor " << name << " -> " << target;
  }
  EXPECT_EQ(standard, 3u);
  EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(proc + "/fd/2"), "/dev/null");
  EXPECT_FALSE((*child)->exited().has_value());
}

// A descriptor given runs instead of the path: replacing the file after it was opened changes
// nothing, and the descriptor does not reach the child.
TEST(ChildProcess, RunsTheGivenDescriptor) {
  ScratchDir dir;
  const fs::path program = dir.file("program");
  fs::copy_file("/bin/sleep", program);
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A new file takes the path.
  std::ofstream(dir.file("other")) << "#!/bin/sh\nexit 9\n";
  fs::permissions(dir.file("other"), fs::perms::owner_all);
  fs::rename(dir.file("other"), program);
  LaunchSpec spec{program.string(), {"30"}, {}, dir.path(), ""};
  spec.executableFd = fd;
  auto child = ChildProcess::start(std::move(spec));
  ::close(fd);
  ASSERT_TRUE(child.ok()) << child.error().describe();
  const std::string proc = "/proc/" + std::to_string((*child)->pid());
  EXPECT_EQ(splitNul(readFile(proc + "/cmdline")),
            (std::vector<std::string>{program.string(), "30"}));
  EXPECT_FALSE((*child)->exited().has_value());  // sleeping, not exited with 9
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    std::error_code gone;
    const std::string target = fs::read_symlink(e.path(), gone).string();
    if (!gone) {
      EXPECT_EQ(target.find("program"), std::string::npos) << target;
    }
  }

  LaunchSpec closed{"/bin/sleep", {"1"}, {}, dir.path(), ""};
  closed.executableFd = 1000;  // not open
  auto refused = ChildProcess::start(std::move(closed));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().firstCode(), ErrorCode::COMPONENTS_UNAVAILABLE);
}

// Input larger than any socket buffer arrives whole, and standard input then ends.
TEST(ChildProcess, WritesTheWholeInputThenCloses) {
  ScratchDir dir;
  std::string input;
  for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + ",";
  LaunchSpec spec{"/bin/sh", {"-c", "cat > got"}, {}, dir.path(), input};
  auto child = ChildProcess::start(std::move(spec));
  ASSERT_TRUE(child.ok()) << child.error().describe();
  auto status = (*child)->wait(Context::background());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(readFile(dir.file("got")), input);
}

TEST(ChildProcess, ExitStatusAndKill) {
  ScratchDir dir;
  auto three = ChildProcess::start({"/bin/sh", {"-c", "exit 3"}, {}, dir.path(), ""});
  ASSERT_TRUE(three.ok());
  auto status = (*three)->wait(Context::background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->signal, 0);
  EXPECT_FALSE(status->success());
  ASSERT_TRUE((*three)->exited().has_value());
  EXPECT_EQ((*three)->exited()->code, 3);

  auto sleeper = ChildProcess::start({"/bin/sleep", {"30"}, {}, dir.path(), ""});
  ASSERT_TRUE(sleeper.ok());
  (*sleeper)->kill();
  status = (*sleeper)->wait(Context::background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_FALSE(status->success());
}

TEST(ChildProcess, WaitEndsWithTheContext) {
  ScratchDir dir;
  auto child = ChildProcess::start({"/bin/sleep", {"30"}, {}, dir.path(), ""});
  ASSERT_TRUE(child.ok());
  CancelSource cancel;
  cancel.cancel();
  auto status = (*child)->wait(cancel.context());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().firstCode(), ErrorCode::CANCELLED);
}

// A child that never reads its input does not hold up its end: dropping the handle kills it
// and returns.
TEST(ChildProcess, DroppingTheHandleKillsAChildThatDoesNotRead) {
  ScratchDir dir;
  auto child = ChildProcess::start(
      {"/bin/sleep", {"30"}, {}, dir.path(), std::string(4 * 1024 * 1024, 'x')});
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  child->reset();
  EXPECT_TRUE(kestrove::testing::waitGone(pid));
}

// Killing reaches everything the child started: the whole process group goes.
TEST(ChildProcess, KillEndsTheProcessGroup) {
  ScratchDir dir;
  fs::path fifo = dir.file("pid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto child = ChildProcess::start(
      {"/bin/sh", {"-c", "sleep 30 & echo $! > pid; wait"}, {}, dir.path(), ""});
  ASSERT_TRUE(child.ok());
  pid_t grandchild = std::stoi(readFifoLine(fifo));
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(getpgid(grandchild), (*child)->pid());
  child->reset();
  EXPECT_TRUE(kestrove::testing::waitGone(grandchild));
}

// A program that ignores SIGCHLD has its children reaped by the kernel: the exit is still seen
// (as a failure, its status being lost), and nothing spins or blocks.
TEST(ChildProcess, ExitSeenWhenTheKernelReapsTheChild) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  {
    auto child = ChildProcess::start({"/bin/sh", {"-c", "exit 0"}, {}, "/", ""});
    ASSERT_TRUE(child.ok());
    auto status = (*child)->wait(Context::background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, -1);
    EXPECT_FALSE(status->success());
  }
  sigaction(SIGCHLD, &previous, nullptr);
}

TEST(ChildProcess, RefusedSpecs) {
  ScratchDir dir;
  std::string wd = dir.path();
  std::ofstream(dir.file("plain")) << "#!/bin/sh\n";  // no execute permission
  struct SpecCase {
    const char* name;
    LaunchSpec spec;
    ErrorCode code;
  };
  const SpecCase cases[] = {
      {"relative executable", {"sleep", {"1"}, {}, wd, ""}, ErrorCode::INVALID_INPUT},
      {"relative directory", {"/bin/sleep", {"1"}, {}, "tmp", ""}, ErrorCode::INVALID_INPUT},
      {"NUL in argument",
       {"/bin/sleep", {std::string("1\0", 2)}, {}, wd, ""},
       ErrorCode::INVALID_INPUT},
      {"entry without name", {"/bin/sleep", {"1"}, {"=x"}, wd, ""}, ErrorCode::INVALID_INPUT},
      {"entry without =", {"/bin/sleep", {"1"}, {"PATH"}, wd, ""}, ErrorCode::INVALID_INPUT},
      {"missing executable",
       {"/nonexistent/xray", {}, {}, wd, ""},
       ErrorCode::COMPONENTS_UNAVAILABLE},
      {"not executable", {wd + "/plain", {}, {}, wd, ""}, ErrorCode::COMPONENTS_UNAVAILABLE},
      {"missing directory",
       {"/bin/sleep", {"1"}, {}, wd + "/gone", ""},
       ErrorCode::COMPONENTS_UNAVAILABLE},
  };
  for (const SpecCase& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSpec spec = c.spec;
    auto child = ChildProcess::start(std::move(spec));
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().firstCode(), c.code);
  }
}


// A child the caller cannot kill (it belongs to another user, the kill fails with EPERM) does not
// hold up the thread that drops its handle: the reaper takes it over and reaps it once it ends.
TEST(ChildProcess, AChildThatCannotBeKilledIsLeftToTheReaper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child its caller cannot signal";
  auto child = ChildProcess::start({"/bin/sleep", {"1000"}, {}, "/", ""});
  ASSERT_TRUE(child.ok()) << child.error().describe();
  const pid_t pid = (*child)->pid();
  const std::size_t before = ChildrenAwaitingReap();
  testing::CallerWithoutKillRights caller([&] {
    (*child)->kill();
    child->reset();
  });
  const bool returned = caller.returnedWithin(std::chrono::seconds(60));
  EXPECT_EQ(ChildrenAwaitingReap(), before + (returned ? 1 : 0));
  // The failure was told when the handle went; its later reaping says nothing more (the desktop
  // client, which shares this, keeps no log to say it in).
  ::testing::internal::CaptureStderr();
  ::kill(pid, SIGKILL);  // root can, which also frees a handle stuck waiting for it
  ASSERT_TRUE(caller.returnedWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(caller.ran()) << "no thread without kill rights could be made";
  EXPECT_TRUE(returned) << "dropping the handle waited for a child that could not be killed";

  SystemClock clock;
  CancelSource bound(Context::background(), clock, std::chrono::seconds(60));
  ASSERT_TRUE(WaitForReaper(bound.context()).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Reaped: it is no longer a child of ours at all, not even a zombie.
  siginfo_t info{};
  EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Whether this process's writable memory holds `needle`, given with every byte inverted so that
// the search itself keeps no copy of it.
bool memoryHolds(const std::string& inverted) {
  std::ifstream maps("/proc/self/maps");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  std::string chunk(1 << 20, '\0');
  const auto first = static_cast<unsigned char>(~static_cast<unsigned char>(inverted[0]));
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    const std::uint64_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The heap's blocks live in regions far smaller than this; the larger ones are the
    // sanitizers' shadow and bookkeeping, which hold no copies of anything.
    if (end - begin > (std::uint64_t{64} << 20)) continue;
    for (std::uint64_t at = begin; !found && at < end;) {
      const ssize_t got = ::pread(mem, chunk.data(),
                                  std::min<std::uint64_t>(chunk.size(), end - at),
                                  static_cast<off_t>(at));
      if (got <= 0) break;
      const auto n = static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + inverted.size() <= n && !found; ++i) {
        if (static_cast<unsigned char>(chunk[i]) != first) continue;
        std::size_t k = 1;
        while (k < inverted.size() &&
               static_cast<unsigned char>(chunk[i + k]) ==
                   static_cast<unsigned char>(~static_cast<unsigned char>(inverted[k]))) {
          ++k;
        }
        found = k == inverted.size();
      }
      // A needle across the chunk's end is found by the next, overlapping read.
      at += n > inverted.size() ? n - inverted.size() : n;
    }
  }
  ::close(mem);
  wipe(chunk);  // it may hold what was found; a later search must not find it there
  return found;
}

// The input often holds node credentials: once the child has it, no copy of it is left in this
// process, neither the caller's nor the writer's, whether the input was streamed or given as a
// file, short or long.
TEST(ChildProcess, NoCopyOfTheInputOutlivesTheLaunch) {
  std::mt19937_64 random(std::random_device{}());
  struct Case {
    const char* name;
    ChildInput kind;
    std::size_t size;
  };
  constexpr Case kCases[] = {
      {"streamed", ChildInput::kStream, 200'000},
      {"as a file", ChildInput::kFile, 200'000},
      {"short enough to live inside the string", ChildInput::kStream, 15},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t secretSize = std::min<std::size_t>(c.size, 15);
    LaunchSpec spec{"/bin/sh", {"-c", "cat >/dev/null"}, {}, "/", std::string(c.size, 'x')};
    spec.inputKind = c.kind;
    // The secret sits in the middle, away from what the allocator writes into freed blocks.
    const std::size_t at = (c.size - secretSize) / 2;
    std::string inverted(secretSize, '\0');
    for (std::size_t i = 0; i < secretSize; ++i) {
      const auto byte = static_cast<unsigned char>(random() | 0x80);  // never an 'x'
      spec.input[at + i] = static_cast<char>(byte);
      inverted[i] = static_cast<char>(~byte);
    }
    ASSERT_TRUE(memoryHolds(inverted));  // the search finds what is there

    auto child = ChildProcess::start(std::move(spec));
    EXPECT_TRUE(spec.input.empty());
    ASSERT_TRUE(child.ok()) << child.error().describe();
    const Result<ExitStatus> status = (*child)->wait(Context::background());
    ASSERT_TRUE(status.ok() && status->success());
    child->reset();  // the writer has finished with the input
    EXPECT_FALSE(memoryHolds(inverted));
  }
}

// What the child writes is discarded unless captured; captured output is bounded.
TEST(RunChild, OutputDiscardedOrCapturedUpToItsLimit) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t limit;
    std::optional<ErrorCode> code;
    std::size_t size;
  };
  constexpr std::size_t kMiB = 1'048'576;
  const Case kCases[] = {
      {"discarded, however much", "head -c 4194304 /dev/zero", 0, std::nullopt, 0},
      {"captured at the limit", "head -c 1048576 /dev/zero", kMiB, std::nullopt, kMiB},
      {"captured, one byte over", "head -c 1048577 /dev/zero", kMiB, ErrorCode::INVALID_INPUT, 0},
      {"captured, never ending", "while :; do head -c 65536 /dev/zero; done", kMiB,
       ErrorCode::INVALID_INPUT, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LaunchSpec spec{"/bin/sh", {"-c", c.script}, {"PATH=/usr/bin:/bin"}, "/", ""};
    spec.outputLimit = c.limit;
    const Result<FinishedChild> ran = runChild(Context::background(), std::move(spec));
    if (c.code) {
      ASSERT_FALSE(ran.ok());
      EXPECT_EQ(ran.error().firstCode(), *c.code);
      continue;
    }
    ASSERT_TRUE(ran.ok()) << ran.error().describe();
    EXPECT_TRUE(ran->status.success());
    EXPECT_EQ(ran->output.size(), c.size);
  }
}

}  // namespace
}  // namespace kestrove
