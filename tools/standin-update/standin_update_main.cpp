// A stand-in for the two system programs the update worker drives, for tests on machines without
// systemd or a real package: started under the name "systemctl" it keeps one service's state in
// a file beside itself; under any other name it is the package installer ("--install <package>")
// and carries out the package's own script, so a test can make it succeed, fail, hang or stop
// half-way through an installation.
//
// systemctl: every call is appended to "systemctl.log" beside the program; "stop" and "start"
// set "service-state" to "inactive" / "active" ("start" fails with status 1 while a file
// "start-fails" exists); "show --property=ActiveState --value <unit>" prints the state;
// "daemon-reload", "enable" and "disable" succeed.
//
// installer: the package is a text of one command per line, run in order:
//   record <file>          append the argument vector (one argument per line, then "--") to file
//   write <file> <text>    create or replace file (and its directories) with text
//   remove <path>          remove a file or a whole directory
//   print <count>          write count bytes to standard output, and as many to standard error
//   hang                   wait until killed
//   exit <status>          end with that status
// The end of the script is exit status 0.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

int systemctl(const std::vector<std::string>& args) {
  const fs::path dir = selfDirectory();
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  append(dir / "systemctl.log", line + "\n");
  const fs::path state = dir / "service-state";
  if (args.empty()) return 2;
  if (args[0] == "stop") {
    std::ofstream(state) << "inactive";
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
  if (args[0] == "daemon-reload" || args[0] == "enable" || args[0] == "disable") return 0;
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
  return installer(args);
}
