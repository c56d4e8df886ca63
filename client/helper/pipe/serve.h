// The service body: the machine-wide lock, the undo of a session a crashed helper left, the
// listener, the watchdogs, the accept loop and the final undo.
#pragma once

#include <functional>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/helper/network/network.h"
#include "client/helper/os/identity.h"
#include "client/helper/records/types.h"
#include "client/helper/session/session.h"

namespace kestrove::helper {

struct ServeEnvironment {
  Build build;
  Installation installation;  // loaded and checked by the verb
  std::string stateDir;
  std::string helperDir;
  std::string socketPath;  // protocol::helperSocketPath, or a test's
  std::string lockPath;    // machineLockPath
  ProtectedFileTest isProtected;
  NetworkPlatform* network = nullptr;
  SessionHost* host = nullptr;
  SessionPaths* paths = nullptr;
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
  // Identifies the caller of an accepted socket; peerForConnection unless a test replaces it.
  std::function<Result<HeldPeer>(int socketFd)> identify;
  // The update hand-off of "stage-update" (see UpdateStager); none when empty.
  UpdateStager stageUpdate;
  // The network watchdog, run as a task until the context ends; none when empty.
  std::function<void(const Context&, SessionService&)> networkWatchdog;
  // Called once the socket listens (tests wait for it).
  std::function<void()> onListening;
  // The session's seam between an undo's decision and its turn (tests only; see SessionOptions).
  std::function<void()> undoDecided;
};

// Runs the service until `ctx` ends. Fails before opening the socket with "NETWORK_CONFLICT"
// when another process holds the machine-wide lock, or with the failure to read the journal.
// A failed first undo is logged and the service runs on ("RecoveryRequired"; the watchdog
// retries). At the end: the final undo, whose failure is returned (a cancellation is not a
// failure), the listener closed and its socket removed, the lock released.
Status serve(const Context& ctx, const ServeEnvironment& env);

}  // namespace kestrove::helper
