// A stand-in for the system programs the update worker drives, for tests on machines without
// systemd or a real package: started under the name "systemctl" it keeps one service's state in
// a file beside itself; as "systemd-run" it starts a worker unit; under any other name it is the
// package installer ("--install <package>") and carries out the package's own script, so a test
// can make it succeed, fail, hang or stop half-way through an installation.
//
// systemctl: every call is appended to "systemctl.log" beside the program; "stop" and "start"
// set "service-state" to "inactive" / "active" ("start" fails with status 1 while a file
// "start-fails" exists); "show --property=ActiveState --value <unit>" prints the state;
// "daemon-reload", "enable", "disable" and "reset-failed" succeed.
//
// Control groups, when a file "cgroup-root" beside the program names a directory of a cgroup2
// hierarchy: unit <name> is the control group <root>/<name>. "stop" ends the unit as systemd
// does: SIGTERM to every process in its group, SIGKILL to what is left after kStopTimeout, the
// calling systemctl included when it runs inside the unit (a worker left in the service's group
// dies with it, as it would under the real manager).
//
// systemd-run --unit=<name> [--collect] [--quiet] [--property=Type=exec] [--setenv=K=V]...
// -- <program> <arguments>: every call is appended to "systemd-run.log"; a unit of that name
// still running (its group holds a process; without control groups, the process it started
// lives) refuses the start with status 1, as does a program that cannot be executed
// (Type=exec); otherwise the program runs in its own session with only the --setenv
// environment, its standard streams on /dev/null, in the unit's own control group, and the
// stand-in returns once it runs.
//
// lock-holder <file>: another package run holding dpkg's lock: takes a record lock on the whole
// file (as dpkg does), writes "locked" to standard output and holds it until standard input
// ends.
//
// dpkg-query: knows no package (status 1, as dpkg-query says of a path no package owns).
//
// A file "stop-hangs" beside the program makes "stop" leave the service "deactivating", as a
// stop that outlasts the caller's limit does.
//
// installer: the package is a text of one command per line, run in order:
//   record <file>          append the argument vector (one argument per line, then "--") to file
//   write <file> <text>    create or replace file (and its directories) with text
//   remove <path>          remove a file or a whole directory
//   fill <file>            write zeros to file until its volume is full
//   print <count>          write count bytes to standard output, and as many to standard error
//   hang                   wait until killed
//   exit <status>          end with that status
// The end of the script is exit status 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path selfDirectory() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

void append(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::app) << text;
}

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr auto kStopTimeout = std::chrono::seconds(3);

// The unit's control group, or "" without the control-group model.
fs::path unitGroup(const std::string& unit) {
  const std::string root = readAll(selfDirectory() / "cgroup-root");
  if (root.empty()) return {};
  return fs::path(root) / unit;
}

std::vector<pid_t> groupMembers(const fs::path& group) {
  std::vector<pid_t> pids;
  std::ifstream in(group / "cgroup.procs");
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// Ends every process of the unit's group but this one; true when this one is in it.
bool stopGroup(const fs::path& group) {
  const pid_t self = ::getpid();
  bool inside = false;
  for (pid_t pid : groupMembers(group)) {
    if (pid == self) inside = true;
    else ::kill(pid, SIGTERM);
  }
  const auto until = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    bool others = false;
    for (pid_t pid : groupMembers(group)) others = others || pid != self;
    if (!others) break;
    if (std::chrono::steady_clock::now() >= until) {
      for (pid_t pid : groupMembers(group)) {
        if (pid != self) ::kill(pid, SIGKILL);
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return inside;
}

int systemdRun(const std::vector<std::string>& args) {
  const fs::path dir = selfDirectory();
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  append(dir / "systemd-run.log", line + "\n");
  std::string unit;
  std::vector<std::string> environment;
  std::size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i].rfind("--unit=", 0) == 0) unit = args[i].substr(7);
    else if (args[i].rfind("--setenv=", 0) == 0) environment.push_back(args[i].substr(9));
    else if (args[i] != "--collect" && args[i] != "--quiet" && args[i] != "--property=Type=exec")
      return 2;
  }
  if (unit.empty() || i + 1 >= args.size()) return 2;
  std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  const fs::path group = unitGroup(unit);
  const fs::path pidFile = dir / (unit + ".pid");
  const pid_t last = static_cast<pid_t>(std::atoi(readAll(pidFile).c_str()));
  const bool running =
      group.empty() ? last > 0 && ::kill(last, 0) == 0 : !groupMembers(group).empty();
  if (running) {
    std::cerr << "Failed to start transient service unit: Unit " << unit << " already exists.\n";
    return 1;
  }
  if (!group.empty()) {
    std::error_code ec;
    fs::remove(group, ec);
    fs::create_directories(group, ec);
    if (ec) return 1;
  }
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setsid();
    if (!group.empty()) {
      std::ofstream(group / "cgroup.procs") << ::getpid() << std::flush;
    }
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  if (::read(report[0], &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
    std::cerr << "Failed to start " << unit << ": " << std::strerror(err) << "\n";
    return 1;
  }
  std::ofstream(pidFile, std::ios::trunc) << child;
  return 0;
}

int systemctl(const std::vector<std::string>& args) {
  const fs::path dir = selfDirectory();
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  append(dir / "systemctl.log", line + "\n");
  const fs::path state = dir / "service-state";
  if (args.empty()) return 2;
  if (args[0] == "stop") {
    if (fs::exists(dir / "stop-hangs")) {
      std::ofstream(state) << "deactivating";
      return 0;
    }
    const fs::path group = args.size() == 2 ? unitGroup(args[1]) : fs::path();
    const bool inside = !group.empty() && stopGroup(group);
    std::ofstream(state) << "inactive";
    if (inside) ::kill(::getpid(), SIGKILL);
    return 0;
  }
  if (args[0] == "start") {
    if (fs::exists(dir / "start-fails")) return 1;
    std::ofstream(state) << "active";
    return 0;
  }
  if (args[0] == "show") {
    std::string current = readAll(state);
    std::cout << (current.empty() ? "inactive" : current) << "\n";
    return 0;
  }
  if (args[0] == "daemon-reload" || args[0] == "enable" || args[0] == "disable" ||
      args[0] == "reset-failed") {
    return 0;
  }
  return 2;
}

int installer(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--install") return 2;
  std::ifstream script(args[1]);
  if (!script) return 2;
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "record") {
      std::string file;
      words >> file;
      std::string text;
      for (const auto& a : args) text += a + "\n";
      append(file, text + "--\n");
    } else if (command == "write") {
      std::string file;
      words >> file;
      std::string text;
      std::getline(words >> std::ws, text);
      std::error_code ec;
      fs::create_directories(fs::path(file).parent_path(), ec);
      std::ofstream(file, std::ios::trunc) << text;
    } else if (command == "remove") {
      std::string path;
      words >> path;
      std::error_code ec;
      fs::remove_all(path, ec);
    } else if (command == "fill") {
      std::string file;
      words >> file;
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      const std::string block(4096, '\0');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
      }
    } else if (command == "print") {
      std::size_t count = 0;
      words >> count;
      const std::string block(65536, '.');
      for (std::FILE* stream : {stdout, stderr}) {
        for (std::size_t done = 0; done < count; done += block.size()) {
          std::fwrite(block.data(), 1, std::min(block.size(), count - done), stream);
        }
        std::fflush(stream);
      }
    } else if (command == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (command == "exit") {
      int status = 0;
      words >> status;
      return status;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string name = fs::path(argv[0]).filename().string();
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  if (name == "systemctl" || self == "systemctl") return systemctl(args);
  if (name == "systemd-run" || self == "systemd-run") return systemdRun(args);
  if (name == "lock-holder" || self == "lock-holder") {
    if (args.size() != 1) return 2;
    const int fd = ::open(args[0].c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0) return 1;
    std::cout << "locked" << std::endl;
    for (char c = 0; ::read(0, &c, 1) > 0;) {
    }
    return 0;
  }
  if (name == "dpkg-query" || self == "dpkg-query") {
    std::cerr << "dpkg-query: no path found matching pattern\n";
    return 1;
  }
  return installer(args);
}
