// A helper process for the crash tests: one session machine over the real layer (see
// system_session.h), driven one action per line on standard input, each answered on standard
// output with "ok" or the failure's wire code. The tests kill it (SIGKILL) between actions, or it
// kills itself right after its Nth journal write or right after one step of its undo, and then
// start a new one that recovers.
//
//   session_test_host <layout directory> [--die-after-save N | --die-after-undo-step STEP]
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
  std::string dieAfterUndoStep;
  if (argc == 4) {
    const std::string option = argv[2];
    if (option == "--die-after-save") {
      dieAfterSave = std::stoi(argv[3]);
    } else if (option == "--die-after-undo-step") {
      dieAfterUndoStep = argv[3];
    } else {
      return 2;
    }
  }
  int saves = 0;
  testing::SessionWatch watch{
      .afterSave =
          [&](const Journal&) {
            if (++saves == dieAfterSave) ::kill(::getpid(), SIGKILL);
          },
      .afterUndoStep =
          [&](std::string_view step) {
            if (step == dieAfterUndoStep) ::kill(::getpid(), SIGKILL);
          },
  };
  testing::SystemSession session(testing::SystemLayout{argv[1]}, std::move(watch));

  std::string line;
  while (std::getline(std::cin, line)) {
    const kestrove::Status result =
        line == "recover" ? session.service().cleanup() : session.act(line);
    std::cout << (result.ok() ? std::string("ok") : std::string(cleanError(result))) << std::endl;
  }
  return 0;
}
