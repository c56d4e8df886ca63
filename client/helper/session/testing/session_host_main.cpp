// A helper process for the crash tests: one session machine over the real layer (see
// system_session.h), driven one action per line on standard input, each answered on standard
// output with "ok" or the failure's wire code. The tests kill it (SIGKILL) between actions, or it
// kills itself right after its Nth journal write, and then start a new one that recovers.
//
//   session_test_host <layout directory> [--die-after-save N]
//
// Besides the session's actions, "recover" runs the start-up undo from the journal on disk.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "client/helper/os/common.h"
#include "client/helper/session/testing/system_session.h"

int main(int argc, char** argv) {
  using namespace kestrove::helper;
  if (argc != 2 && argc != 4) return 2;
  int dieAfterSave = 0;
  if (argc == 4) {
    if (std::string(argv[2]) != "--die-after-save") return 2;
    dieAfterSave = std::stoi(argv[3]);
  }
  int saves = 0;
  testing::SystemSession session(testing::SystemLayout{argv[1]}, [&](const Journal&) {
    if (++saves == dieAfterSave) ::kill(::getpid(), SIGKILL);
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    const kestrove::Status result =
        line == "recover" ? session.service().cleanup() : session.act(line);
    std::cout << (result.ok() ? std::string("ok") : std::string(cleanError(result))) << std::endl;
  }
  return 0;
}
