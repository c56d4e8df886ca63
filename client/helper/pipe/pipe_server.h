// The helper's side of the socket as a running server: the listener, the accept loop with its
// twelve slots, and the task that serves one connection (identify and verify the caller, the
// signed hello, one request, one reply).
//
//   PipeServer server(parts, clock);
//   KN_ASSIGN_OR_RETURN(UniqueFd listener, listenIPC(protocol::helperSocketPath(productId)));
//   server.acceptLoop(serviceContext, listener.get());   // returns when the context ends
//   server.waitForConnections();                          // each ends on its own deadline
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/base/unique_fd.h"
#include "client/helper/os/identity.h"
#include "client/helper/records/types.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {

class PeerVerifier;
class ServerIdentity;
class SessionService;

// An accept failure that is not the end of the service waits this long before the next accept,
// so a lasting failure (no descriptors left) does not spin a core.
inline constexpr Duration kAcceptRetryDelay = milliseconds(100);

// The listening socket at `path`: a Unix stream socket, mode 0666 (anyone may connect; who may
// talk is the first check of every connection, before anything is read, and who may act is then
// decided by peer verification), close-on-exec. A socket left at the path by an earlier
// helper is removed first; anything else there is refused ("COMPONENTS_UNAVAILABLE").
Result<UniqueFd> listenIPC(const std::string& path);

// What a connection is served with. Everything here outlives the server.
struct ServerParts {
  const Build& build;
  // The reply's `ready`: the installation record's build id is this build's.
  bool ready = false;
  PeerVerifier& verifier;
  ServerIdentity& identity;
  SessionService& session;
  // Identifies the caller of an accepted socket and holds it (peerForConnection).
  std::function<Result<HeldPeer>(int socketFd)> identify;
};

// Of the 12 slots, any one user other than root and the session owner's holds at most this many,
// so that no one can crowd out the owner's heartbeats.
inline constexpr std::size_t kSlotsPerUser = 4;
// The caller's hello must arrive this soon after the connection is accepted; a slot held by a
// caller that says nothing is free again long before the connection's own deadline.
inline constexpr Duration kHelloDeadline = seconds(2);

class PipeServer {
 public:
  PipeServer(ServerParts parts, Clock& clock) : parts_(std::move(parts)), clock_(clock) {}
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Accepts connections on `listener` until `ctx` ends. Each takes one of 12 slots without
  // waiting; with none free, or with its user (not root) already holding `kSlotsPerUser` while
  // the session is another user's (or there is none), it is closed at once, unread.
  void acceptLoop(const Context& ctx, int listener) KN_EXCLUDES(mu_);

  // Serves one accepted connection on the calling thread (the connection task).
  void serveConnection(UniqueFd connection);

  // Waits until every connection task has ended; the threads that served them end too.
  void waitForConnections() KN_EXCLUDES(mu_);

  // Connection tasks running now.
  std::size_t active() const KN_EXCLUDES(mu_);
  // Accepts that failed for another reason than the end of the service, so far.
  std::size_t acceptFailures() const { return acceptFailures_.load(); }

 private:
  // `unlimited`: the user may take any free slot (root, the session owner's user).
  bool takeSlot(uid_t user, bool unlimited) KN_EXCLUDES(mu_);
  void freeSlot(uid_t user) KN_EXCLUDES(mu_);
  // Hands an accepted connection, whose slot is taken, to a thread that waits for one, or to a
  // new thread when none waits; false when no thread could take it.
  bool dispatch(UniqueFd connection, uid_t user) KN_EXCLUDES(mu_);
  // A connection thread: serves connections as they are handed over until the server ends.
  void serveHandedOver() KN_EXCLUDES(mu_);
  // Whether `user` is the user of the session's owner.
  bool sessionUser(uid_t user) const;
  protocol::Response base(const Peer& caller, const std::string& id) const;

  ServerParts parts_;
  Clock& clock_;
  mutable Mutex mu_;
  std::size_t active_ KN_GUARDED_BY(mu_) = 0;
  std::map<uid_t, std::size_t> perUser_ KN_GUARDED_BY(mu_);
  std::atomic<std::size_t> acceptFailures_{0};
  // Connections handed over and not yet taken, threads waiting for one, and whether the threads
  // are to end. A thread stays for the next connection, so a client beating every 750 ms starts
  // no thread; there are never more threads than slots.
  struct HandedOver {
    UniqueFd connection;
    uid_t user = 0;
  };
  std::deque<HandedOver> handedOver_ KN_GUARDED_BY(mu_);
  std::size_t waiting_ KN_GUARDED_BY(mu_) = 0;
  bool ending_ KN_GUARDED_BY(mu_) = false;
  CondVar handOver_;
  // Connection tasks are not bound to the service's context: each ends on its own deadline.
  TaskGroup connections_;
};

}  // namespace kestrove::helper
