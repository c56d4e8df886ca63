// A private D-Bus message bus of the test's own (dbus-daemon on a socket in a scratch folder),
// stopped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrove::desktop::gtk::testing {

class PrivateBus {
 public:
  // Returns once the socket exists, or without a bus when the daemon is not executable or the
  // spawn fails.
  explicit PrivateBus(const std::string& dir) {
    const std::string socket = dir + "/bus";
    address_ = "unix:path=" + socket;
    // With --nofork the spawned process is the daemon itself, so pid_ is the process to signal and
    // reap.
    std::vector<std::string> args{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                  "--address=" + address_};
    // These pointers reach into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const bool started = access(args[0].c_str(), X_OK) == 0 &&
                         posix_spawn(&pid_, args[0].c_str(), &quiet, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    if (!started) {
      // A failed spawn may leave any value in pid_; -1 keeps the destructor from signalling it.
      pid_ = -1;
      return;
    }
    struct stat st{};
    // Up to 500 waits of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && stat(socket.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child, so the daemon has ended when the destructor returns.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace kestrove::desktop::gtk::testing
