// Private networks for tests that change routes, firewall tables and devices. Nothing here runs
// in the machine's own network namespace:
//
// - `inPrivateNetwork(body)` forks; the child enters new network and mount namespaces (with
//   private mount propagation) before it starts any thread, so every thread and every program it
//   runs sees only that network; the body's assertions are reported by the child's exit status.
//   Whatever the body made goes with the namespace when the child ends, however it ends.
// - `TestHost` (inside the body) is another namespace held by a sleeping child process, joined to
//   the body's namespace by a veth pair; its sockets are made by a thread that entered it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrove::testing {

inline constexpr int kSkipStatus = 77;

// Runs a program with an argument vector and waits; its exit status (-1 when it could not run).
inline int runCommand(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `ip` with its arguments; asserts success.
inline void ipOk(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string line;
  for (const std::string& a : args) line += " " + a;
  ASSERT_EQ(runCommand(argv), 0) << "ip" << line;
}

// Runs `body` in a child with fresh network and mount namespaces and reports its outcome here.
// The child skips (with the body's message) when the body calls GTEST_SKIP, and the whole test
// skips when the machine cannot make namespaces.
inline void inPrivateNetwork(const std::function<void()>& body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      std::printf("cannot make a network namespace: %s\n", std::strerror(errno));
      std::fflush(stdout);
      _exit(kSkipStatus);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
    ipOk({"link", "set", "lo", "up"});
    if (!::testing::Test::HasFailure()) body();
    std::fflush(stdout);
    std::fflush(stderr);
    if (::testing::Test::HasFailure()) _exit(1);
    if (::testing::Test::IsSkipped()) _exit(kSkipStatus);
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the namespace child died by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkipStatus) GTEST_SKIP() << "skipped inside the namespace (see above)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace child reported failures (see above)";
}

// What a shell command prints (the tests' own commands only).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Every route of every table and every policy rule, both families, as `ip -j` prints them:
// everything of the namespace's routing a session could change.
inline std::string routes() {
  return commandOutput(
      "/usr/bin/ip -j -4 route show table all; /usr/bin/ip -j -6 route show table all;"
      " /usr/bin/ip -j -4 rule show; /usr/bin/ip -j -6 rule show");
}

// Whether nftables works in this namespace, and whether tunnel devices can be made.
inline bool nftablesAvailable() {
  return runCommand({"/usr/sbin/nft", "list", "tables"}) == 0;
}
inline bool tunAvailable() {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Skips the test, with the reason, unless this kernel has tunnel devices and nftables. A macro,
// since GTEST_SKIP returns from the function it is written in: the test's own body (or the body
// handed to inPrivateNetwork) must be the one that ends.
#define KN_SKIP_WITHOUT_TUN_AND_NFTABLES()                                                     \
  do {                                                                                         \
    if (!::kestrove::testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available"; \
    if (!::kestrove::testing::nftablesAvailable()) {                                           \
      GTEST_SKIP() << "nftables is not usable in this kernel";                                 \
    }                                                                                          \
  } while (false)

// A host in a namespace of its own, linked to the current namespace by a veth pair: the local end
// `localDevice`, the host's end `hostDevice`. `routeThroughHost` makes it this namespace's
// default gateway.
class TestHost {
 public:
  TestHost(std::string localDevice, std::string hostDevice)
      : localDevice_(std::move(localDevice)), hostDevice_(std::move(hostDevice)) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    holder_ = fork();
    if (holder_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      const char ok = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
      (void)!write(ready[1], &ok, 1);
      close(ready[1]);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != '1') {
      ADD_FAILURE() << "cannot make the test host's namespace";
      return;
    }
    ns_ = open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ipOk({"link", "add", localDevice_, "type", "veth", "peer", "name", hostDevice_, "netns",
          std::to_string(holder_)});
    // No link-local addresses: they would appear a moment later (after duplicate detection) and
    // make before/after comparisons of the routing tables depend on timing.
    ipOk({"link", "set", localDevice_, "addrgenmode", "none"});
    ipOk({"link", "set", localDevice_, "up"});
    hostIp({"link", "set", "lo", "up"});
    hostIp({"link", "set", hostDevice_, "addrgenmode", "none"});
    hostIp({"link", "set", hostDevice_, "up"});
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost() {
    if (ns_ >= 0) close(ns_);
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
  }

  const std::string& localDevice() const { return localDevice_; }
  const std::string& hostDevice() const { return hostDevice_; }

  // Runs `fn` on a thread inside the host's namespace (sockets it makes stay there).
  template <typename F>
  void inside(F&& fn) {
    std::thread t([&] {
      if (setns(ns_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns";
        return;
      }
      fn();
    });
    t.join();
  }

  // 10.77.0.1/24 and fd77::1/64 here, 10.77.0.2 and fd77::2 on the host, which is the default
  // gateway of both families.
  void routeThroughHost() {
    ipOk({"address", "add", "10.77.0.1/24", "dev", localDevice_});
    ipOk({"address", "add", "fd77::1/64", "dev", localDevice_, "nodad"});
    ipOk({"route", "add", "default", "via", "10.77.0.2", "dev", localDevice_});
    ipOk({"-6", "route", "add", "default", "via", "fd77::2", "dev", localDevice_});
    hostIp({"address", "add", "10.77.0.2/24", "dev", hostDevice_});
    hostIp({"address", "add", "fd77::2/64", "dev", hostDevice_, "nodad"});
  }

  // `ip` inside the host; asserts success.
  void hostIp(const std::vector<std::string>& args) {
    inside([&] { ipOk(args); });
  }

 private:
  std::string localDevice_;
  std::string hostDevice_;
  pid_t holder_ = -1;
  int ns_ = -1;
};

}  // namespace kestrove::testing
