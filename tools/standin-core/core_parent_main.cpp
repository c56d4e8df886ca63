// Test helper: a parent that starts the core through the launcher and then waits to be killed,
// so a test can check that the core does not outlive it.
//   standin_core_parent <core executable> <fifo>
// The configuration is read from standard input and handed to the core; the core's process id
// is written to the FIFO once it has started.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "client/protocol/core_launcher.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto core = kestrove::ChildProcess::start(kestrove::protocol::CoreLaunch(
      argv[1], kestrove::protocol::CoreMode::Run, {"LANG=C"}, std::move(input)));
  if (!core.ok()) return 1;
  {
    std::ofstream fifo(argv[2]);
    fifo << (*core)->pid() << "\n";
  }
  for (;;) pause();
}
