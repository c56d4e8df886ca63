/*
 * Runs one helper service for as long as its context lasts: a journal left on disk is handed to a
 * new session and undone, then connections are accepted until cancellation, and the session is
 * undone once more. The machine lock is the first local, so it is released last, after the closing
 * steps.
 */
#include "client/helper/pipe/serve.h"

#include <unistd.h>

#include "client/base/task_group.h"
#include "client/helper/os/common.h"
#include "client/helper/os/machine_lock.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/pipe_server.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

Status serve(const Context& ctx, const ServeEnvironment& env) {
  KN_ASSIGN_OR_RETURN(MachineLock lock, machineLock(env.lockPath));
  // A temporary file left by a helper that died mid-write is never used; one that cannot be
  // removed now is tried again at the next start.
  (void)removeSessionLeftovers(*env.network, env.stateDir);
  KN_ASSIGN_OR_RETURN(std::optional<Journal> journal,
                      loadJournal(env.stateDir, env.installation.corePath));

  SessionOptions options;
  options.build = env.build;
  // Ready only when the installed build ID equals this program's own; the session and the pipe
  // server both get the same answer.
  options.ready = env.installation.buildId == env.build.buildId;
  options.stageUpdate = env.stageUpdate;
  options.undoDecided = env.undoDecided;
  SessionService session(options, std::move(journal), *env.network, *env.host, *env.paths,
                         *env.clock, *env.random);
  const Status first = session.cleanup();
  if (!first.ok()) logCode(env.build.productId, codeName(ErrorCode::NETWORK_RECOVERY_REQUIRED));

  PeerVerifier verifier(env.installation, env.isProtected);
  ServerIdentity identity(env.stateDir, env.helperDir, env.isProtected);
  Status result = okStatus();
  {
    KN_ASSIGN_OR_RETURN(UniqueFd listener, listenIPC(env.socketPath));
    PipeServer server(
        ServerParts{env.build, options.ready, verifier, identity, session,
                    env.identify ? env.identify : peerForConnection},
        *env.clock);
    TaskGroup watchdogs(ctx);
    watchdogs.spawn([&session](const Context& task) { session.supervise(task); });
    if (env.networkWatchdog) {
      watchdogs.spawn(
          [&session, &env](const Context& task) { env.networkWatchdog(task, session); });
    }
    if (env.onListening) env.onListening();

    server.acceptLoop(ctx, listener.get());

    // The watchdogs stop first, so neither of them works on the session during the final undo.
    watchdogs.stop();
    // Kept instead of returned at once, so a failed undo still closes the listener, removes the
    // socket and waits for connections.
    result = session.finalCleanup();
    // No one may connect to a helper that no longer serves.
    listener.reset();
    ::unlink(env.socketPath.c_str());
    server.waitForConnections();
  }
  session.waitForUndos();
  // Cancellation is how the service normally ends, so it counts as success.
  if (!result.ok() && result.error().ownCode() == ErrorCode::CANCELLED) return okStatus();
  return result;
}

}  // namespace kestrove::helper
