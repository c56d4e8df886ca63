// The helper's one network session: the in-memory record, the handling of every session action
// of the socket, the undo with its time budget and retries, and the 200 ms watchdog.
//
// A session changes the machine in this order, and each change is written to the journal
// ("network.json") before it is made, so a helper that dies at any step finds on disk at least
// everything it has to undo:
//   "prepare"  resolve, compile and test the core's configuration; journal phase "Preparing"
//   "protect"  journal phase "Connecting" with `protection`, then the outbound guard goes up
//   "start"    the core runs (journal: its pid and birth), the tunnel appears (journal: routes,
//              DNS), then the default routes and DNS move to the tunnel
//   "probe"    the data path through the tunnel is proven
//   "commit"   the guard is lifted; journal phase "Connected", then the state
// The undo (`cleanup`) kills the core, runs the layer's recovery (routes, DNS, guard) and deletes
// the journal; a failed undo keeps the journal (phase "RecoveryRequired") and is retried by the
// watchdog after 1, 2, 4, 8, 16 and then every 30 s.
//
// Locks: `operations_` serialises the session-changing actions and the undo and is always taken
// before `mu_`; `mu_` guards the record and is held only for short reads and writes, never across
// a process wait, a network step, a resolution, a probe or a journal write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/helper/network/network.h"
#include "client/helper/os/identity.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/types.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {

// Timing of the session machine.
inline constexpr Duration kSuperviseInterval = milliseconds(200);
inline constexpr Duration kPrepareTimeLimit = seconds(8);
inline constexpr Duration kControlTimeLimit = seconds(8);
inline constexpr Duration kPoolResolveLimit = seconds(4);
inline constexpr std::size_t kPoolResolveTasks = 8;
inline constexpr Duration kPreparedLifetime = seconds(30);
inline constexpr Duration kProtectLifetime = seconds(12);
inline constexpr Duration kTransactionLifetime = seconds(15);
// A "Connecting" session is ended this long before its journal deadline.
inline constexpr std::int64_t kJournalDeadlineMarginMs = 3000;
inline constexpr Duration kTunnelPollInterval = milliseconds(30);
inline constexpr Duration kUndoBudget = seconds(5);
inline constexpr Duration kUndoTransactionBudget = seconds(3);
inline constexpr Duration kFirstKillWait = milliseconds(400);
inline constexpr Duration kSecondKillWait = milliseconds(100);
inline constexpr Duration kFirstRetryDelay = seconds(1);
inline constexpr Duration kLongestRetryDelay = seconds(30);
// The network watchdog's sampling of the physical network.
inline constexpr Duration kNetworkWatchInterval = seconds(2);
inline constexpr Duration kFingerprintTimeLimit = seconds(3);
// The sample of a fingerprint that could not be taken.
inline constexpr std::string_view kFingerprintUnavailable = "unavailable";

// A proxy core this helper started. `exited` never blocks; `wait` returns once the core has
// exited, or "CANCELLED" when `ctx` ends first; `kill` does not wait.
class SessionCore {
 public:
  virtual ~SessionCore() = default;
  virtual pid_t pid() const = 0;
  virtual bool exited() = 0;
  virtual Status wait(const Context& ctx) = 0;
  virtual void kill() = 0;
};

// Everything a session needs outside its own memory besides the network layer: the installation,
// the core's process, the tunnel device, the journal file.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // The installation record for this product and build, with its core protected and matching
  // its recorded digest: the core's path. "COMPONENTS_UNAVAILABLE" or "PERMISSION_REQUIRED".
  virtual Result<std::string> installedCore() = 0;
  // The core's "-test" of `configuration`, bound to `ctx`. Any failure is the core's refusal.
  virtual Status testCore(const Context& ctx, const std::string& corePath,
                          std::string_view configuration) = 0;
  // Starts the core on `configuration`, not bound to any context.
  virtual Result<std::unique_ptr<SessionCore>> startCore(const std::string& corePath,
                                                         std::string_view configuration) = 0;
  // The process's creation time, or "" when it cannot be read.
  virtual std::string processBirth(pid_t pid) = 0;
  // Ties the core's life to the helper's (it ends when the helper ends).
  virtual Status attachCore(pid_t pid) = 0;
  // Ends the core a journal names when it still runs (a core of an earlier helper).
  virtual Status terminateOrphan(const Journal& journal) = 0;
  // Whether the tunnel device of that name exists now and is up (routes can lead through it).
  virtual Result<bool> tunnelExists(const Context& ctx, std::string_view name) = 0;
  // The journal file: written atomically; removed (a missing file is fine).
  virtual Status saveJournal(const Journal& journal) = 0;
  virtual Status removeJournal() = 0;
};

// The requests that leave by the physical interface, and the proof through the tunnel.
class SessionPaths {
 public:
  virtual ~SessionPaths() = default;
  // The host's address, resolved outside the tunnel.
  virtual Result<std::string> resolve(const Context& ctx, std::string_view host,
                                      const Interface& physical) = 0;
  // The relayed request of "control".
  virtual Result<protocol::ControlResponse> relay(const Context& ctx, const Interface& physical,
                                                  const protocol::ControlRequest& request) = 0;
  // The data-path probes for the session. The flags are filled in even when the proof fails
  // (then "CONNECT_TIMEOUT" or another failure).
  virtual Status probe(const Context& ctx, const Journal& journal, protocol::Proof& flags) = 0;
};

// The real host: the installation record of the state directory, the core through the child
// launcher, the journal file of the state directory.
class SystemSessionHost final : public SessionHost {
 public:
  struct Options {
    std::string stateDir;
    std::string helperDir;
    Build build;
    // Whether a file can be changed by root alone (the installation record and the core).
    ProtectedFileTest isProtected;
  };
  SystemSessionHost(Options options, Clock& clock)
      : options_(std::move(options)), clock_(clock) {}

  Result<std::string> installedCore() override;
  Status testCore(const Context& ctx, const std::string& corePath,
                  std::string_view configuration) override;
  Result<std::unique_ptr<SessionCore>> startCore(const std::string& corePath,
                                                 std::string_view configuration) override;
  std::string processBirth(pid_t pid) override;
  Status attachCore(pid_t pid) override;
  Status terminateOrphan(const Journal& journal) override;
  Result<bool> tunnelExists(const Context& ctx, std::string_view name) override;
  Status saveJournal(const Journal& journal) override;
  Status removeJournal() override;

 private:
  Options options_;
  Clock& clock_;
};

// The update hand-off of "stage-update". The session machine calls it with the operations lock
// held, only while no session, undo or recovery is in the way, and with a context that ends
// after the action's 120 s.
using UpdateStager =
    std::function<Status(const Context& ctx, const Peer& caller, const protocol::Request& request)>;

struct SessionOptions {
  Build build;
  // The reply's `ready`: the installation record's build id equals the helper's.
  bool ready = false;
  // None: "stage-update" is answered "COMPONENTS_UNAVAILABLE" (when not busy).
  UpdateStager stageUpdate = nullptr;
  // Tests only: called by every undo that was decided outside the operations lock ("stop",
  // "recover", the watchdogs, a failed guard) once it has been decided and before it waits for
  // that lock, so that a test can hold it there while other actions run.
  std::function<void()> undoDecided = nullptr;
};

// What the network watchdog remembers between its samples: the session it watches, that
// session's first fingerprint, and a different fingerprint seen once and not yet confirmed.
struct NetworkWatch {
  std::string sessionId;
  std::string baseline;
  std::optional<std::string> candidate;
};

// What one action gives back besides success or failure.
struct ActionOutput {
  std::string ticket;
  std::optional<protocol::Proof> proof;
  std::optional<protocol::ControlResponse> http;
};

// The session record, its actions, its undo and its watchdog. One per helper process.
class SessionService {
 public:
  // `journal`: the journal read from disk at start, if any; the service starts "Disconnected"
  // and the caller runs `cleanup` before serving.
  SessionService(SessionOptions options, std::optional<Journal> journal, NetworkPlatform& network,
                 SessionHost& host, SessionPaths& paths, Clock& clock, RandomSource& random);
  ~SessionService();
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // One request of the socket (its envelope already checked): the complete reply, with the
  // state members as they are after the action.
  protocol::Response handle(const Peer& caller, const protocol::Request& request);

  // One action: success, or a failure whose code is the wire code. May fill `out`.
  Status perform(const Peer& caller, const protocol::Request& request, ActionOutput& out);

  // Undoes everything. Success, or "NETWORK_RECOVERY_REQUIRED".
  Status cleanup() KN_EXCLUDES(operations_, mu_);

  // The service's last undo: from its start no action runs any more (they are answered
  // "CANCELLED") and the watchdog triggers nothing; then the undo, whose result is returned.
  Status finalCleanup() KN_EXCLUDES(operations_, mu_);

  // One watchdog tick: true when it ordered an undo (which runs as a task of its own).
  bool superviseOnce() KN_EXCLUDES(mu_);
  // The watchdog: a tick every 200 ms until `ctx` ends.
  void supervise(const Context& ctx) KN_EXCLUDES(mu_);
  // Waits until the undo tasks the watchdog started have ended.
  void waitForUndos();

  // Ends a session that is "Connected" (the network watchdog's use): orders an undo as a
  // watchdog trigger does, when none is running. True when it ordered one.
  bool endConnected() KN_EXCLUDES(mu_);

  // One sample of the network watchdog: while a session is "Connected", its physical network's
  // fingerprint is compared with the session's first one; two equal samples that differ from it
  // (a fingerprint that cannot be taken counts as "unavailable") end the session. True when this
  // sample ordered the undo.
  bool watchNetworkOnce(const Context& ctx, NetworkWatch& memory) KN_EXCLUDES(mu_);
  // The network watchdog: a sample every 2 s until `ctx` ends.
  void monitorNetwork(const Context& ctx) KN_EXCLUDES(mu_);

  protocol::SessionState state() const KN_EXCLUDES(mu_);
  // Whether `caller` owns the current session.
  bool owned(const Peer& caller) const KN_EXCLUDES(mu_);
  // Whether the current session was prepared by a process of `user` (a decimal user id).
  bool ownedByUser(const std::string& user) const KN_EXCLUDES(mu_);
  // The journal in memory (a copy), if any.
  std::optional<Journal> journal() const KN_EXCLUDES(mu_);

 private:
  Status status(const Peer& caller, ActionOutput& out);
  Status control(const protocol::Request& request, ActionOutput& out) KN_EXCLUDES(mu_);
  Status stop(const Peer& caller) KN_EXCLUDES(operations_, mu_);
  Status heartbeat(const Peer& caller, const protocol::Request& request) KN_EXCLUDES(mu_);
  Status prepare(const Peer& caller, const protocol::Request& request, ActionOutput& out)
      KN_REQUIRES(operations_) KN_EXCLUDES(mu_);
  Status protect(const Journal& journal) KN_REQUIRES(operations_) KN_EXCLUDES(mu_);
  Status start(const Journal& journal) KN_REQUIRES(operations_) KN_EXCLUDES(mu_);
  Status probe(const Journal& journal, ActionOutput& out) KN_REQUIRES(operations_)
      KN_EXCLUDES(mu_);
  Status commit(const Journal& journal) KN_REQUIRES(operations_) KN_EXCLUDES(mu_);
  Status stageUpdate(const Peer& caller, const protocol::Request& request)
      KN_REQUIRES(operations_) KN_EXCLUDES(mu_);

  // Whose session an undo may end. What was decided before the undo's turn came (under the
  // operations lock, which it may wait for) can by then be another session, so the undo judges
  // it again when it runs, under the lock that serialises it.
  struct UndoScope {
    // "stop" and "recover": no session, or this caller's own; any other is "NETWORK_CONFLICT".
    const Peer* caller = nullptr;
    // A watchdog's undo: the session of this journal id ("" for the state without a journal);
    // when that session has ended meanwhile there is nothing left for this undo to do.
    std::optional<std::string> session;
  };
  Status cleanupFor(const UndoScope& scope) KN_EXCLUDES(operations_, mu_);
  Status cleanupLocked(const UndoScope& scope) KN_REQUIRES(operations_) KN_EXCLUDES(mu_);
  Status stopCore(SessionCore* core, const std::optional<Journal>& journal, MonoTime budgetEnd);

  bool authorizedLocked(std::string_view ticket, const Peer& caller) const KN_REQUIRES(mu_);
  bool busyLocked() const KN_REQUIRES(mu_);
  Status currentLocked(const Journal& journal) const KN_REQUIRES(mu_);
  Status current(const Journal& journal) const KN_EXCLUDES(mu_);
  // A context ending at the session deadline whose cancel replaces the stored one.
  Context operationContext() KN_EXCLUDES(mu_);
  void setAuthorisationLocked(std::int64_t authUntil) KN_REQUIRES(mu_);
  void orderUndoLocked() KN_REQUIRES(mu_);
  // Whether the network watchdog may judge the session of `id` ("" for the current one).
  bool watchableLocked(std::string_view id) const KN_REQUIRES(mu_);
  std::vector<std::string> bypassList(const Context& ctx, const Interface& physical,
                                      const std::string& nodeAddress,
                                      const std::vector<std::string>& poolAddresses);
  std::vector<std::string> resolvePool(const Context& ctx, const std::vector<protocol::Node>& pool,
                                       const Interface& physical);

  const SessionOptions options_;
  NetworkPlatform& network_;
  SessionHost& host_;
  SessionPaths& paths_;
  Clock& clock_;
  RandomSource& random_;

  Mutex operations_ KN_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;
  std::optional<Journal> journal_ KN_GUARDED_BY(mu_);
  std::optional<protocol::Candidate> candidate_ KN_GUARDED_BY(mu_);
  std::string configuration_ KN_GUARDED_BY(mu_);
  std::shared_ptr<SessionCore> core_ KN_GUARDED_BY(mu_);
  std::string ticket_ KN_GUARDED_BY(mu_);
  MonoTime heartbeat_ KN_GUARDED_BY(mu_);
  std::int64_t authUntil_ KN_GUARDED_BY(mu_) = 0;
  MonoTime authDeadline_ KN_GUARDED_BY(mu_);
  protocol::SessionState state_ KN_GUARDED_BY(mu_) = protocol::SessionState::Disconnected;
  std::shared_ptr<CancelSource> cancel_ KN_GUARDED_BY(mu_);
  MonoTime deadline_ KN_GUARDED_BY(mu_);
  std::optional<MonoTime> transactionEnd_ KN_GUARDED_BY(mu_);
  MonoTime recoveryAfter_ KN_GUARDED_BY(mu_);
  Duration recoveryDelay_ KN_GUARDED_BY(mu_) = Duration::zero();
  bool cleaning_ KN_GUARDED_BY(mu_) = false;
  bool started_ KN_GUARDED_BY(mu_) = false;
  // The guard of this session is up: "start" runs only behind it.
  bool guarded_ KN_GUARDED_BY(mu_) = false;
  // "start" has carried the routes and DNS into the tunnel: only then can the data path be
  // proven and the session committed.
  bool tunneled_ KN_GUARDED_BY(mu_) = false;
  bool proven_ KN_GUARDED_BY(mu_) = false;
  // The final undo has begun: nothing changes the network any more.
  bool closed_ KN_GUARDED_BY(mu_) = false;

  TaskGroup undos_;
};

}  // namespace kestrove::helper
