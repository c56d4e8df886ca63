// A private D-Bus daemon with the stand-in resolver service on it (standin_resolved_main.cpp),
// for tests of the DNS form that goes over D-Bus. Both are started from the test's own
// directory, each waited for on what it prints when ready, and killed when this goes. The
// stand-in learns the namespace's new devices asynchronously, as resolved does.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kestrove::helper::testing {

class PrivateResolver {
 public:
  // `learnDelayMs`: how long after the kernel announced a new device the stand-in learns it.
  PrivateResolver(const std::string& dir, const std::string& standin, int learnDelayMs = 200)
      : state_(dir + "/resolved.state") {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:path=" << dir
                          << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    address_ = startAndRead(&daemon_, {"/usr/bin/dbus-daemon", "--config-file=" + config,
                                       "--nofork", "--nopidfile", "--print-address=1"});
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) {
      address_.pop_back();
    }
    if (address_.empty()) {
      ADD_FAILURE() << "the private bus did not start";
      return;
    }
    const std::string ready =
        startAndRead(&service_, {standin, address_, state_, std::to_string(learnDelayMs)});
    if (ready != "ready\n") ADD_FAILURE() << "the stand-in resolver did not start";
  }
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;
  ~PrivateResolver() {
    for (pid_t pid : {service_, daemon_}) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }
  // How many calls the stand-in refused so far for a link it had not learned (yet).
  int unknownLinkRefusals() const {
    std::ifstream in(state_ + ".unknown");
    int n = 0;
    in >> n;
    return n;
  }
  // The stand-in's link settings, one line per link: "<index> dns=... domains=... default-route=...".
  std::string state() const {
    std::ifstream in(state_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Starts `argv` with its standard output on a pipe and reads its first line.
  static std::string startAndRead(pid_t* pid, const std::vector<std::string>& argv) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c = 0;
    while (rc == 0 && read(out[0], &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    close(out[0]);
    return line;
  }

  std::string state_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
};

}  // namespace kestrove::helper::testing
