/*
 * Starts an Xvfb server as a child process, learns through a pipe which display number it picked,
 * and points this process's environment at that display. Each failure in the constructor leaves
 * its reason in `unavailable_` and returns before the environment is changed, so callers check
 * `unavailable()` first. The object has to exist before GTK connects, because the display is
 * handed over through environment variables.
 */
#include "client/desktop/platform/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kestrove::desktop::gtk::testing {
namespace {

constexpr const char* kXvfbPaths[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};

}  // namespace

PrivateDisplay::PrivateDisplay() {
  const char* xvfb = nullptr;
  for (const char* path : kXvfbPaths) {
    if (access(path, X_OK) == 0) {
      xvfb = path;
      break;
    }
  }
  if (xvfb == nullptr) {
    unavailable_ = "Xvfb is not installed (scripts/setup installs it)";
    return;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    unavailable_ = "no pipe for Xvfb's display number";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps only the write end, whose number it gets as text after `-displayfd`.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string fdText = std::to_string(fds[1]);
  std::vector<std::string> args{xvfb,     "-displayfd", fdText,   "-screen", "0",
                                "1280x1024x24", "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, xvfb, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, an Xvfb that exits early gives end of file instead of a wait
  // until the timeout.
  close(fds[1]);
  if (spawned != 0) {
    pid_ = -1;
    close(fds[0]);
    unavailable_ = "Xvfb could not be started";
    return;
  }
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  while (poll(&pfd, 1, 20000) > 0) {
    char c = 0;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // `pid_` stays set here, so the destructor still stops and reaps the child.
  if (number.empty()) {
    unavailable_ = "Xvfb did not report its display";
    return;
  }
  name_ = ":" + number;
  setenv("DISPLAY", name_.c_str(), 1);
  // Wayland must not be chosen over the private display.
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

PrivateDisplay& processDisplay() {
  static PrivateDisplay display;
  return display;
}

}  // namespace kestrove::desktop::gtk::testing
