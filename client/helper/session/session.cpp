/*
 * Runs a tunnel session for local callers: perform() takes a request through prepare, protect,
 * start, probe and commit, and an undo puts the network back. A journal on disk is written ahead
 * of each risky change, so an undo knows what to reverse even after a crash. Slow work runs one
 * piece at a time under operations_, while mu_ guards the fields for short moments. operations_ is
 * taken before mu_, and the network, the disk and the core's launch are used with mu_ free. State
 * is therefore checked again after each slow step. The watchdogs only order undos, which run as
 * separate tasks.
 */
#include "client/helper/session/session.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "client/base/wipe.h"
#include "client/helper/network/physical.h"
#include "client/helper/network/session_config.h"
#include "client/helper/os/common.h"
#include "client/helper/os/process.h"
#include "client/protocol/core_launcher.h"

namespace kestrove::helper {

namespace {

using protocol::SessionState;

// The phase strings go to disk inside the journal. superviseOnce() also compares the phase with
// kPhaseConnected to decide whether the connection deadlines still apply.
constexpr std::string_view kPhasePreparing = "Preparing";
constexpr std::string_view kPhaseConnecting = "Connecting";
constexpr std::string_view kPhaseConnected = "Connected";
constexpr std::string_view kPhaseRecoveryRequired = "RecoveryRequired";

// The cast cuts towards zero, so 1.9 ms becomes 1.
std::int64_t toMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Error storageFailed(Error cause) {
  return Error::wrap(ErrorCode::STORAGE_FAILED, std::move(cause));
}

// The core this helper started, through the child launcher.
class ChildCore final : public SessionCore {
 public:
  explicit ChildCore(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  pid_t pid() const override { return child_->pid(); }
  // A crash and a clean exit look the same here, because what counts is that an exit status
  // exists, not its value.
  bool exited() override { return child_->exited().has_value(); }
  // Success means the process has ended, whatever its exit code. An error means the wait itself
  // did not finish, which stopCore() takes as the sign to kill again or give up.
  Status wait(const Context& ctx) override {
    KN_ASSIGN_OR_RETURN(ExitStatus status, child_->wait(ctx));
    (void)status;
    return okStatus();
  }
  void kill() override { child_->kill(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace

// ---- The real host ----------------------------------------------------------------------------

Result<std::string> SystemSessionHost::installedCore() {
  // The core's path is handed out only after the installation has loaded and has been matched
  // against the running build.
  KN_ASSIGN_OR_RETURN(Installation installation,
                      loadInstallation(options_.stateDir, options_.helperDir, options_.build,
                                       options_.isProtected));
  KN_TRY(ensureSameInstallation(installation, options_.build, options_.isProtected));
  return installation.corePath;
}

Status SystemSessionHost::testCore(const Context& ctx, const std::string& corePath,
                                   std::string_view configuration) {
  // Runs the core in Test mode under its own time limit. A child that cannot be run gives its own
  // error, and one that ends without success gives NO_COMPATIBLE_NODES; prepare() reports both as
  // the latter.
  CancelSource limit(ctx, clock_, kPrepareTimeLimit);
  KN_ASSIGN_OR_RETURN(FinishedChild tested,
                      runChild(limit.context(),
                               protocol::CoreLaunch(
                                   corePath, protocol::CoreMode::Test,
                                   safeEnvironment(childDirectories(options_.stateDir, corePath)),
                                   std::string(configuration))));
  if (!tested.status.success()) return failure(ErrorCode::NO_COMPATIBLE_NODES);
  return okStatus();
}

Result<std::unique_ptr<SessionCore>> SystemSessionHost::startCore(const std::string& corePath,
                                                                  std::string_view configuration) {
  // Apart from the mode, the launch is built just as in testCore(), so the configuration runs
  // under the same path and environment it was tested with. Keep the two calls in step.
  auto child = ChildProcess::start(protocol::CoreLaunch(
      corePath, protocol::CoreMode::Run,
      safeEnvironment(childDirectories(options_.stateDir, corePath)), std::string(configuration)));
  if (!child.ok()) return std::move(child).error();
  return std::unique_ptr<SessionCore>(std::make_unique<ChildCore>(std::move(child).value()));
}

std::string SystemSessionHost::processBirth(pid_t pid) { return birthOrUnknown(pid); }

Status SystemSessionHost::attachCore(pid_t pid) { return helper::attachCore(pid); }

Status SystemSessionHost::terminateOrphan(const Journal& journal) {
  return helper::terminateOrphan(journal);
}

Result<bool> SystemSessionHost::tunnelExists(const Context& ctx, std::string_view name) {
  // start() calls this in a loop, so an ended context must come back as an error here and not as
  // "no tunnel yet".
  KN_TRY(ctx.check());
  if (!validDeviceName(name)) return failure(ErrorCode::INVALID_INPUT);
  return deviceUp(std::string(name));
}

Status SystemSessionHost::saveJournal(const Journal& journal) {
  return writeJournal(options_.stateDir, journal);
}

Status SystemSessionHost::removeJournal() { return deleteJournal(options_.stateDir); }

// ---- The session record -----------------------------------------------------------------------

SessionService::SessionService(SessionOptions options, std::optional<Journal> journal,
                               NetworkPlatform& network, SessionHost& host, SessionPaths& paths,
                               Clock& clock, RandomSource& random)
    : options_(std::move(options)), network_(network), host_(host), paths_(paths), clock_(clock),
      random_(random) {
  MutexLock lock(mu_);
  journal_ = std::move(journal);
  // A journal handed in here is one to undo. Starting the times at now lets superviseOnce() act
  // without delay: in RecoveryRequired, now >= recoveryAfter_ holds at once, and in other states
  // now > authDeadline_ holds as soon as the clock moves on.
  const MonoTime now = clock_.monotonicNow();
  heartbeat_ = now;
  authDeadline_ = now;
  deadline_ = now;
  recoveryAfter_ = now;
}

// The undo tasks capture this, so the group is stopped while the members they use still exist.
SessionService::~SessionService() { undos_.stop(); }

protocol::SessionState SessionService::state() const {
  MutexLock lock(mu_);
  return state_;
}

bool SessionService::owned(const Peer& caller) const {
  MutexLock lock(mu_);
  return journal_.has_value() && sameOwner(journal_->owner, caller);
}

bool SessionService::ownedByUser(const std::string& user) const {
  MutexLock lock(mu_);
  return journal_.has_value() && journal_->owner.User == user;
}

std::optional<Journal> SessionService::journal() const {
  MutexLock lock(mu_);
  return journal_;
}

protocol::Response SessionService::handle(const Peer& caller, const protocol::Request& request) {
  ActionOutput out;
  const Status result = perform(caller, request, out);
  protocol::Response reply;
  reply.id = request.id;
  reply.productId = options_.build.productId;
  reply.buildId = options_.build.buildId;
  reply.version = options_.build.version;
  // State and ownership are read after the action has run, so the reply shows its effect, on
  // failure as well as on success.
  reply.state = std::string(protocol::sessionStateName(state()));
  reply.ready = options_.ready;
  reply.owned = owned(caller);
  reply.ticket = std::move(out.ticket);
  reply.proof = out.proof;
  reply.http = std::move(out.http);
  if (!result.ok()) {
    reply.ok = false;
    reply.error = std::string(cleanError(result));
  }
  return reply;
}

// Sorts the actions into two groups. Status, Control, Stop, Recover and Heartbeat are dispatched
// without waiting for operations_, so they can act while a slow start is running; Stop takes that
// lock later, once it has cancelled the running operation. The other actions wait their turn.
Status SessionService::perform(const Peer& caller, const protocol::Request& request,
                               ActionOutput& out) {
  const std::optional<protocol::Action> action = protocol::parseAction(request.action);
  if (!action) {
    // Only the session's owner, with its ticket, learns that the action itself was wrong; to
    // anyone else the session is simply not theirs.
    MutexLock lock(mu_);
    return failure(authorizedLocked(request.ticket.value_or(""), caller)
                       ? ErrorCode::INVALID_INPUT
                       : ErrorCode::NETWORK_CONFLICT);
  }
  // Status is still answered after finalCleanup() has closed the service; everything else is
  // refused.
  if (*action != protocol::Action::Status) {
    MutexLock lock(mu_);
    if (closed_) return failure(ErrorCode::CANCELLED);
  }
  switch (*action) {
    case protocol::Action::Status:
      return status(caller, out);
    case protocol::Action::Control:
      return control(request, out);
    case protocol::Action::Stop:
    case protocol::Action::Recover:
      return stop(caller);
    case protocol::Action::Heartbeat:
      return heartbeat(caller, request);
    default:
      break;
  }

  // Held until the action returns, which keeps undos out for that time too. mu_ is taken inside
  // it, never the other way round, or the two could deadlock.
  MutexLock operations(operations_);
  std::optional<Journal> journal;
  {
    MutexLock lock(mu_);
    // The final undo may have begun while this action waited for its turn.
    if (closed_) return failure(ErrorCode::CANCELLED);
    // StageUpdate needs the absence of a session, and prepare() makes its own check for one. The
    // remaining actions need the owner together with its ticket.
    if (*action == protocol::Action::StageUpdate) {
      if (busyLocked()) return failure(ErrorCode::NETWORK_CONFLICT);
    } else if (*action != protocol::Action::Prepare) {
      if (!authorizedLocked(request.ticket.value_or(""), caller)) {
        return failure(ErrorCode::NETWORK_CONFLICT);
      }
      // Authorisation implies a journal, so the dereferences of *journal below have a value. The
      // copy carries the session's id, which current() later compares with the live one.
      journal = journal_;
    }
  }
  switch (*action) {
    case protocol::Action::StageUpdate:
      // No session can begin while the hand-off holds the operations lock.
      return stageUpdate(caller, request);
    case protocol::Action::Prepare:
      return prepare(caller, request, out);
    case protocol::Action::Protect:
      return protect(*journal);
    case protocol::Action::Start:
      return start(*journal);
    case protocol::Action::Probe:
      return probe(*journal, out);
    case protocol::Action::Commit:
      return commit(*journal);
    default:
      return failure(ErrorCode::INVALID_INPUT);
  }
}

// There is nothing to do, because handle() puts the state and ownership into the reply by itself.
Status SessionService::status(const Peer&, ActionOutput&) { return okStatus(); }

Status SessionService::stageUpdate(const Peer& caller, const protocol::Request& request) {
  // The hand-off is an optional callback; when none was supplied, the action is reported as
  // unavailable.
  if (!options_.stageUpdate) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  CancelSource limit(Context::background(), clock_, protocol::kStageUpdateDeadline);
  return options_.stageUpdate(limit.context(), caller, request);
}

Status SessionService::control(const protocol::Request& request, ActionOutput& out) {
  // A session's own interface is reused when there is one. Otherwise it is discovered now, and
  // that time counts against the same limit as the relay. The copy lets both run with mu_ free.
  std::optional<Interface> physical;
  {
    MutexLock lock(mu_);
    if (journal_) physical = journal_->interface;
  }
  CancelSource source(Context::background(), clock_, kControlTimeLimit);
  if (!physical) {
    KN_ASSIGN_OR_RETURN(physical, network_.discoverInterface(source.context()));
  }
  KN_ASSIGN_OR_RETURN(protocol::ControlResponse answer,
                      paths_.relay(source.context(), *physical,
                                   request.http.value_or(protocol::ControlRequest{})));
  out.http = std::move(answer);
  return okStatus();
}

Status SessionService::stop(const Peer& caller) {
  {
    MutexLock lock(mu_);
    if (journal_ && !sameOwner(journal_->owner, caller)) {
      return failure(ErrorCode::NETWORK_CONFLICT);
    }
    // Cancelling before waiting for operations_ matters: a start() that is polling for its tunnel
    // gives up and releases the lock which cleanupFor() needs. Without this, Stop would wait for
    // that operation's deadline.
    if (cancel_) cancel_->cancel();
  }
  // Judged again where the undo runs: a session another caller prepared meanwhile is not ours.
  return cleanupFor(UndoScope{.caller = &caller, .session = std::nullopt});
}

Status SessionService::heartbeat(const Peer& caller, const protocol::Request& request) {
  MutexLock lock(mu_);
  if (!authorizedLocked(request.ticket.value_or(""), caller)) {
    return failure(ErrorCode::NETWORK_CONFLICT);
  }
  // The sign of life counts even when the authorisation time sent with it is refused below.
  heartbeat_ = clock_.monotonicNow();
  const std::int64_t until = request.authorizedUntil.value_or(0);
  // A time too far ahead is ignored without an error, so a caller cannot extend its session beyond
  // kMaxAuthorizedAheadMs from now. An earlier time than the present one is accepted and shortens
  // the session.
  if (until != authUntil_ && until >= 0 &&
      until <= clock_.wallMs() + protocol::kMaxAuthorizedAheadMs) {
    setAuthorisationLocked(until);
  }
  return okStatus();
}

// ---- prepare ----------------------------------------------------------------------------------

std::vector<std::string> SessionService::resolvePool(const Context& ctx,
                                                     const std::vector<protocol::Node>& pool,
                                                     const Interface& physical) {
  // Results keep the pool's order, one slot for each node, and a failed lookup leaves its slot
  // empty. With three nodes and a failure on the second, the result is {A, "", C}; bypassList()
  // skips the gap.
  std::vector<std::string> addresses(pool.size());
  if (pool.empty()) return addresses;
  CancelSource source(ctx, clock_, kPoolResolveLimit);
  const Context& poolCtx = source.context();
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // Each next++ claims a different index, so no two workers write the same slot and the vector
    // needs no lock.
    for (std::size_t i = next++; i < pool.size(); i = next++) {
      auto address = paths_.resolve(poolCtx, pool[i].host, physical);
      // A resolution that came back after the pool's time is as late as one that did not.
      if (address.ok() && !poolCtx.done()) addresses[i] = std::move(address).value();
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min(pool.size(), kPoolResolveTasks);
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  // The workers refer to locals of this call, so all must be joined before it returns. The shared
  // context bounds how long the lookups should take.
  for (std::thread& t : workers) t.join();
  return addresses;
}

// Collects the addresses in order of first appearance, without blanks or repeats. For node A and
// pool {A, "", B} the list is A, the direct resolver, B, then the control hosts.
std::vector<std::string> SessionService::bypassList(const Context& ctx, const Interface& physical,
                                                    const std::string& nodeAddress,
                                                    const std::vector<std::string>& poolAddresses) {
  std::vector<std::string> bypass;
  auto add = [&bypass](const std::string& address) {
    if (address.empty()) return;
    if (std::find(bypass.begin(), bypass.end(), address) == bypass.end()) {
      bypass.push_back(address);
    }
  };
  add(nodeAddress);
  add(std::string(kDirectResolver));
  for (const std::string& address : poolAddresses) add(address);
  for (const std::string& controlHost : options_.build.controlHosts) {
    auto address = paths_.resolve(ctx, controlHost, physical);
    // A control host that does not resolve is left out and does not fail the preparation, unlike
    // the chosen node, whose failure ends it in prepare().
    if (address.ok()) add(address.value());
  }
  return bypass;
}

// Does the slow work on locals and touches the session fields only at the end, so a failed step
// leaves them as they were. The early busy check stays valid meanwhile, since a new journal is
// published only here and operations_ admits one prepare at a time.
Status SessionService::prepare(const Peer& caller, const protocol::Request& request,
                               ActionOutput& out) {
  {
    MutexLock lock(mu_);
    if (busyLocked()) return failure(ErrorCode::NETWORK_CONFLICT);
  }
  std::optional<protocol::Candidate> candidate = request.candidate;
  // The uses of candidate-> below count on this call refusing an empty candidate.
  KN_TRY(protocol::validateCandidate(candidate, clock_.wallMs()));
  KN_ASSIGN_OR_RETURN(std::string corePath, host_.installedCore());

  // "prepare" runs in its own time and is not ended by an undo's cancel.
  CancelSource source(Context::background(), clock_, kPrepareTimeLimit);
  const Context& ctx = source.context();
  KN_ASSIGN_OR_RETURN(Interface physical, network_.discoverInterface(ctx));
  auto nodeAddress = paths_.resolve(ctx, candidate->node.host, physical);
  if (!nodeAddress.ok()) {
    return Error::wrap(ErrorCode::CONNECT_TIMEOUT, std::move(nodeAddress).error());
  }
  std::vector<std::string> poolAddresses = resolvePool(ctx, candidate->pool, physical);
  std::vector<std::string> bypass = bypassList(ctx, physical, nodeAddress.value(), poolAddresses);

  Journal journal;
  journal.id = nonce(random_);
  journal.productId = options_.build.productId;
  journal.owner = caller;
  // The owner is written to disk with the journal, so the caller's arguments are dropped from the
  // copy.
  journal.owner.Arguments.clear();
  journal.phase = std::string(kPhasePreparing);
  journal.interface = std::move(physical);
  journal.tun = std::string(kTunName);
  journal.nodeAddress = nodeAddress.value();
  journal.poolAddresses = std::move(poolAddresses);
  journal.bypass = std::move(bypass);
  journal.corePath = corePath;
  journal.authorizedUntil = candidate->authorizedUntil;
  // This deadline is wall-clock time, so that it keeps its meaning on disk. deadline_ below holds
  // the same span on the monotonic clock, and currentLocked() and superviseOnce() look at both.
  journal.deadline = clock_.wallMs() + toMs(kPreparedLifetime);

  KN_TRY(network_.platformPrepare(ctx, journal));
  std::string configuration =
      compileCore(*candidate, journal, options_.build.productId, sessionEndpoints(options_.build));
  // From here each way out must either wipe the configuration or move it into configuration_, so
  // that no stray copy stays in memory.
  if (Status tested = host_.testCore(ctx, corePath, configuration); !tested.ok()) {
    wipe(configuration);
    return Error::wrap(ErrorCode::NO_COMPATIBLE_NODES, std::move(tested).error());
  }
  if (Status written = host_.saveJournal(journal); !written.ok()) {
    wipe(configuration);
    return storageFailed(std::move(written).error());
  }

  // One hold of mu_ publishes everything, so other threads see either no session or a complete
  // one, never a new journal beside an old ticket.
  MutexLock lock(mu_);
  const MonoTime now = clock_.monotonicNow();
  journal_ = std::move(journal);
  candidate_ = std::move(candidate);
  wipe(configuration_);
  configuration_ = std::move(configuration);
  // The caller must send this ticket back with each later step. A new one is drawn for each
  // session, so a ticket from an earlier session does not match.
  ticket_ = nonce(random_);
  started_ = false;
  guarded_ = false;
  tunneled_ = false;
  proven_ = false;
  heartbeat_ = now;
  setAuthorisationLocked(journal_->authorizedUntil);
  state_ = SessionState::Preparing;
  // If protect() has not moved the deadline by then, superviseOnce() undoes the prepared session.
  deadline_ = now + kPreparedLifetime;
  out.ticket = ticket_;
  return okStatus();
}

// ---- protect, start, probe, commit ------------------------------------------------------------

Status SessionService::protect(const Journal&) {
  Journal journal;
  {
    MutexLock lock(mu_);
    if (state_ != SessionState::Preparing || cleaning_) {
      return failure(ErrorCode::INVALID_INPUT);
    }
    journal = *journal_;
  }
  journal.deadline = clock_.wallMs() + toMs(kTransactionLifetime);
  journal.protection = true;
  journal.phase = std::string(kPhaseConnecting);
  // The journal says the guard may be up before it goes up, and before the state says so.
  if (Status written = host_.saveJournal(journal); !written.ok()) {
    return storageFailed(std::move(written).error());
  }
  {
    MutexLock lock(mu_);
    // Published even when an undo has been ordered meanwhile. That undo is still waiting for
    // operations_ and will read journal_, where it must find protection set.
    journal_ = journal;
    if (cleaning_) return failure(ErrorCode::CANCELLED);
    const MonoTime now = clock_.monotonicNow();
    // deadline_ limits the operations that follow, while transactionEnd_ limits how long an undo
    // of the unfinished change-over may take.
    deadline_ = now + kProtectLifetime;
    transactionEnd_ = now + kTransactionLifetime;
    state_ = SessionState::Connecting;
  }
  // Must come after deadline_ has been moved, because the context takes its deadline at creation
  // and would otherwise keep the one from prepare().
  const Context ctx = operationContext();
  Status guard = network_.platformProtect(ctx, journal);
  MutexLock lock(mu_);
  if (!guard.ok()) {
    // Without the guard the core must never start: the attempt ends here, and the undo takes
    // down whatever part of the guard went up.
    if (!cleaning_ && !closed_) orderUndoLocked();
    return guard;
  }
  guarded_ = true;
  return okStatus();
}

// Launches the core, waits for its tunnel device and then moves the routes and DNS. Each stage is
// written to the journal before the next begins, so an undo finds on disk what may already have
// been changed.
Status SessionService::start(const Journal& journal) {
  const Context ctx = operationContext();
  KN_TRY(current(journal));
  std::string configuration;
  std::string corePath;
  {
    MutexLock lock(mu_);
    if (started_ || state_ != SessionState::Connecting || !guarded_) {
      return failure(ErrorCode::INVALID_INPUT);
    }
    // One launch for each preparation: the flag stays set when a later step fails, and is cleared
    // only by an undo or a new prepare().
    started_ = true;
    configuration = configuration_;
    corePath = journal_->corePath;
  }
  auto started = host_.startCore(corePath, configuration);
  // Clears the local copy alone. configuration_ itself is kept until the undo.
  wipe(configuration);
  if (!started.ok()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(started).error());
  }
  std::shared_ptr<SessionCore> core = std::move(started).value();
  // The system can give a pid to another process later, so the birth value is recorded beside it
  // to tell the two apart.
  const std::string birth = host_.processBirth(core->pid());
  Journal written;
  {
    MutexLock lock(mu_);
    // Published before anything else can fail, so that an undo has the handle to stop the core and
    // superviseOnce() can notice its exit.
    core_ = core;
    journal_->corePid = core->pid();
    journal_->coreBirth = birth;
    written = *journal_;
  }
  if (Status attached = host_.attachCore(core->pid()); !attached.ok()) {
    // The handle stays in core_, so the next superviseOnce() sees the exit and orders the undo of
    // the rest.
    core->kill();
    return attached;
  }
  // Saved before the wait for the tunnel. If the helper dies during that wait, the pid on disk is
  // what lets a later undo find the core.
  if (Status saved = host_.saveJournal(written); !saved.ok()) {
    core->kill();
    return storageFailed(std::move(saved).error());
  }

  for (;;) {
    // The device is looked for first, then the core's exit, and only then does the loop sleep. A
    // core that dies early thus fails at the next round and not at the deadline.
    KN_ASSIGN_OR_RETURN(bool exists, host_.tunnelExists(ctx, written.tun));
    if (exists) break;
    if (core->exited()) return failure(ErrorCode::CONNECT_TIMEOUT);
    if (!sleepFor(ctx, clock_, kTunnelPollInterval).ok()) return failure(ErrorCode::CANCELLED);
  }
  KN_TRY(current(journal));
  {
    MutexLock lock(mu_);
    // journal_ still has a value: it is reset only in cleanupLocked(), which cannot run while this
    // action holds operations_.
    journal_->routes = true;
    journal_->dns = true;
    journal_->dnsForm = network_.dnsForm();
    written = *journal_;
  }
  // Written before the routes and DNS move, so an undo after a crash knows to move them back.
  if (Status saved = host_.saveJournal(written); !saved.ok()) {
    return storageFailed(std::move(saved).error());
  }
  KN_TRY(network_.platformTakeOver(ctx, written));
  MutexLock lock(mu_);
  // Set only after the take-over succeeded, because probe() and commit() treat it as proof that
  // the routes lead through the tunnel.
  if (journal_ && journal_->id == journal.id) tunneled_ = true;
  return okStatus();
}

Status SessionService::probe(const Journal& journal, ActionOutput& out) {
  const Context ctx = operationContext();
  protocol::Proof flags;
  const Status probed = paths_.probe(ctx, journal, flags);
  {
    // Only the latest proof counts: a path seen broken after an earlier pass may not be
    // committed on the strength of that pass.
    // A proof taken before the tunnel carries the routes proves nothing about the session.
    MutexLock lock(mu_);
    if (journal_ && journal_->id == journal.id) {
      // Stored before the error is returned, so a failed probe also clears an earlier pass.
      // Returning first would leave the old proof standing for commit().
      proven_ = probed.ok() && flags.proven() && tunneled_;
    }
  }
  KN_TRY(probed);
  out.proof = flags;
  return current(journal);
}

Status SessionService::commit(const Journal& journal) {
  KN_TRY(current(journal));
  {
    // Only a change-over ("Connecting") whose core carries the tunnel, proven through it, is
    // committed; before that no proof is of the session's data path.
    MutexLock lock(mu_);
    if (state_ != SessionState::Connecting || !tunneled_ || !proven_) {
      return failure(ErrorCode::CONNECT_TIMEOUT);
    }
  }
  const Context ctx = operationContext();
  // The guard comes down before the journal says so. After a crash between the two, the disk still
  // shows protection and the undo removes it again, which is better than a guard left up
  // unrecorded.
  KN_TRY(network_.platformUnprotect(ctx, journal));
  KN_TRY(current(journal));
  Journal connected;
  {
    MutexLock lock(mu_);
    connected = *journal_;
  }
  connected.protection = false;
  connected.phase = std::string(kPhaseConnected);
  // A connected session has no connection deadline; superviseOnce() skips that test for this
  // phase.
  connected.deadline = 0;
  // Journal first: the published "Connected" never runs ahead of what is on disk.
  if (Status saved = host_.saveJournal(connected); !saved.ok()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(saved).error());
  }
  MutexLock lock(mu_);
  // Published even when an undo is pending, so that the undo sees the guard is already down and
  // does not remove it twice.
  journal_ = std::move(connected);
  if (cleaning_) return failure(ErrorCode::CANCELLED);
  // Without the transaction's end, a later undo gets the full kUndoBudget and not what was left of
  // the change-over.
  transactionEnd_.reset();
  state_ = SessionState::Connected;
  return okStatus();
}

// ---- Checks -----------------------------------------------------------------------------------

bool SessionService::authorizedLocked(std::string_view ticket, const Peer& caller) const {
  // An empty ticket is refused explicitly. ticket_ is itself empty after an undo or for a journal
  // taken over at construction, and a plain comparison would match.
  return journal_.has_value() && sameOwner(journal_->owner, caller) && !ticket.empty() &&
         ticket == ticket_;
}

// RecoveryRequired blocks a new session even without a journal, since the network has not been
// confirmed as restored.
bool SessionService::busyLocked() const {
  return journal_.has_value() || cleaning_ || state_ == SessionState::RecoveryRequired;
}

// Tells whether an operation may go on with the session it began with. Both clocks count: the
// monotonic one does not follow changes to the system time, and the wall clock is what the journal
// and the authorisation are written in.
Status SessionService::currentLocked(const Journal& journal) const {
  const MonoTime now = clock_.monotonicNow();
  const std::int64_t wall = clock_.wallMs();
  if (!journal_ || journal_->id != journal.id || cleaning_ || now > deadline_) {
    return failure(ErrorCode::CANCELLED);
  }
  if (now > authDeadline_ || wall >= authUntil_) return failure(ErrorCode::CANCELLED);
  // The margin ends the change-over before the written deadline. With a deadline of 100000 ms and
  // a margin of 2000, for example, it is over from 98000.
  if (state_ == SessionState::Connecting &&
      wall >= journal_->deadline - kJournalDeadlineMarginMs) {
    return failure(ErrorCode::CANCELLED);
  }
  return okStatus();
}

Status SessionService::current(const Journal& journal) const {
  MutexLock lock(mu_);
  return currentLocked(journal);
}

Context SessionService::operationContext() {
  MutexLock lock(mu_);
  auto source = std::make_shared<CancelSource>(
      CancelSource::withDeadline(Context::background(), clock_, deadline_));
  // An undo ordered just before this call found only the previous source to cancel, so the new one
  // starts out cancelled.
  if (cleaning_ || closed_) source->cancel();
  cancel_ = source;
  return source->context();
}

void SessionService::setAuthorisationLocked(std::int64_t authUntil) {
  authUntil_ = authUntil;
  // Turns a wall-clock time into a monotonic deadline. At a wall time of 1000000, an authUntil of
  // 1600000 gives 600 seconds from now; a time already past gives a deadline already past.
  authDeadline_ = clock_.monotonicNow() + milliseconds(authUntil - clock_.wallMs());
}

// ---- The undo ---------------------------------------------------------------------------------

Status SessionService::cleanup() {
  MutexLock operations(operations_);
  return cleanupLocked(UndoScope{});
}

Status SessionService::cleanupFor(const UndoScope& scope) {
  // Called before waiting for operations_, and so also for an undo that cleanupLocked() then finds
  // has nothing to do.
  if (options_.undoDecided) options_.undoDecided();
  MutexLock operations(operations_);
  return cleanupLocked(scope);
}

Status SessionService::finalCleanup() {
  {
    MutexLock lock(mu_);
    // Set before waiting for the lock, so that actions queued ahead of this undo are refused at
    // their turn and cannot begin new work.
    closed_ = true;
    if (cancel_) cancel_->cancel();
  }
  return cleanup();
}

// With a handle, kills and waits up to twice, each wait cut off at the budget's end; the kill is
// sent even when no time is left. Without a handle, a pid in the journal belongs to a core this
// object did not start or no longer holds, and goes to terminateOrphan(). With neither, there is
// nothing to stop.
Status SessionService::stopCore(SessionCore* core, const std::optional<Journal>& journal,
                                MonoTime budgetEnd) {
  if (core != nullptr) {
    for (const Duration wait : {kFirstKillWait, kSecondKillWait}) {
      core->kill();
      const MonoTime until = std::min(clock_.monotonicNow() + wait, budgetEnd);
      CancelSource waiting = CancelSource::withDeadline(Context::background(), clock_, until);
      if (core->wait(waiting.context()).ok()) return okStatus();
    }
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  if (journal && journal->corePid > 0) return host_.terminateOrphan(*journal);
  return okStatus();
}

// Undoes a session in a fixed order: core, routes and DNS, guard, and last the journal on disk.
// The caller must hold operations_. Every undo ends in Disconnected or, if a step failed, in
// RecoveryRequired with the journal kept for another attempt.
Status SessionService::cleanupLocked(const UndoScope& scope) {
  std::shared_ptr<SessionCore> core;
  std::optional<Journal> journal;
  MonoTime budgetEnd;
  {
    MutexLock lock(mu_);
    // Whose session this is is decided here, under the operations lock that no "prepare" can
    // hold at the same time, and not where the undo was asked for.
    if (scope.caller != nullptr && journal_ && !sameOwner(journal_->owner, *scope.caller)) {
      return failure(ErrorCode::NETWORK_CONFLICT);
    }
    // With no journal the id compares as an empty string, which matches an undo that
    // orderUndoLocked() ordered without one.
    if (scope.session && *scope.session != (journal_ ? journal_->id : std::string())) {
      return okStatus();  // the session it was ordered for has ended already
    }
    const MonoTime now = clock_.monotonicNow();
    // An unfinished change-over must be undone by its own end. With 3 seconds left of it and a
    // budget of 8, the undo has 3.
    budgetEnd = transactionEnd_ ? std::min(*transactionEnd_, now + kUndoTransactionBudget)
                                : now + kUndoBudget;
    journal = journal_;
    core = core_;
    cleaning_ = true;
    state_ = SessionState::Disconnecting;
    if (cancel_) cancel_->cancel();
  }

  const Status coreStopped = stopCore(core.get(), journal, budgetEnd);
  // A failure does not stop the later steps. A later failure replaces the outcome, but a later
  // success does not clear it.
  Status outcome = coreStopped;
  if (journal) {
    const MonoTime now = clock_.monotonicNow();
    MonoTime stepEnd = budgetEnd;
    if (journal->protection && budgetEnd > now) {
      // Keeps back time for removing the guard: half of what is left, at most one second. With 10
      // seconds left, recovery gets 9; with 1 second left, it gets half a second.
      stepEnd -= std::min<Duration>((budgetEnd - now) / 2, seconds(1));
    }
    CancelSource step = CancelSource::withDeadline(Context::background(), clock_, stepEnd);
    Status recovered = network_.platformRecover(step.context(), *journal);
    if (!recovered.ok()) {
      outcome = std::move(recovered);
    } else if (clock_.monotonicNow() > stepEnd) {
      outcome = failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
    // The guard stays up until the recovery step has run, and is then removed even if that step
    // failed.
    if (journal->protection) {
      CancelSource full = CancelSource::withDeadline(Context::background(), clock_, budgetEnd);
      Status removed = network_.platformUnprotect(full.context(), *journal);
      if (removed.ok()) {
        // If another step failed, this copy is saved and published below, so the next attempt does
        // not remove the guard again.
        journal->protection = false;
      } else {
        outcome = std::move(removed);
      }
    }
  }

  {
    MutexLock lock(mu_);
    // The handle is dropped even when the core did not stop. The journal still has its pid, so the
    // next undo goes through terminateOrphan().
    core_.reset();
    candidate_.reset();
    wipe(configuration_);
    cancel_.reset();
    transactionEnd_.reset();
    started_ = false;
    guarded_ = false;
    tunneled_ = false;
    proven_ = false;
  }
  // Keep the core's handle (and so its process) until the state no longer names it.
  core.reset();

  // The record on disk goes last, when nothing is left to undo. If it cannot be removed, the whole
  // undo counts as failed and will be retried.
  if (outcome.ok()) {
    if (Status removed = host_.removeJournal(); !removed.ok()) outcome = std::move(removed);
  }

  if (!outcome.ok()) {
    if (journal) {
      journal->phase = std::string(kPhaseRecoveryRequired);
      // Nothing more can be done about a journal that cannot be written: the one on disk still
      // names everything to undo.
      (void)host_.saveJournal(*journal);
    }
    MutexLock lock(mu_);
    if (journal) journal_ = journal;
    state_ = SessionState::RecoveryRequired;
    // The wait doubles with each failure in a row up to the longest delay. A first delay of 5
    // seconds and a limit of 60 would give 5, 10, 20, 40, 60.
    recoveryDelay_ = recoveryDelay_ == Duration::zero()
                         ? Duration(kFirstRetryDelay)
                         : std::min<Duration>(recoveryDelay_ * 2, kLongestRetryDelay);
    recoveryAfter_ = clock_.monotonicNow() + recoveryDelay_;
    cleaning_ = false;
    return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, std::move(outcome).error());
  }

  MutexLock lock(mu_);
  journal_.reset();
  // Cleared only on success. The ended session's ticket stops working together with its journal.
  ticket_.clear();
  state_ = SessionState::Disconnected;
  recoveryDelay_ = Duration::zero();
  recoveryAfter_ = clock_.monotonicNow();
  cleaning_ = false;
  return okStatus();
}

// ---- The watchdog -----------------------------------------------------------------------------

void SessionService::orderUndoLocked() {
  cleaning_ = true;
  if (cancel_) cancel_->cancel();
  const std::string productId = options_.build.productId;
  // The undo ends the session it was decided for, and no other that may have begun by its turn.
  std::string session = journal_ ? journal_->id : std::string();
  undos_.spawn([this, productId, session = std::move(session)](const Context&) {
    const Status undone = cleanupFor(UndoScope{.caller = nullptr, .session = session});
    if (!undone.ok()) {
      logCode(productId, codeName(ErrorCode::NETWORK_RECOVERY_REQUIRED));
    }
  });
}

// One watchdog round; returns true when it ordered an undo. In RecoveryRequired only the retry
// delay decides, while a live session is judged by its authorisation, its heartbeats and, until it
// is connected, its deadlines.
bool SessionService::superviseOnce() {
  MutexLock lock(mu_);
  if (closed_ || cleaning_) return false;
  if (!journal_ && state_ != SessionState::RecoveryRequired) return false;
  const MonoTime now = clock_.monotonicNow();
  const std::int64_t wall = clock_.wallMs();
  bool trigger = false;
  if (state_ == SessionState::RecoveryRequired) {
    trigger = now >= recoveryAfter_;
  } else {
    trigger = authUntil_ <= wall || now > authDeadline_ || now - heartbeat_ > protocol::kHeartbeatSilence;
    if (!trigger && journal_->phase != kPhaseConnected) {
      trigger = wall >= journal_->deadline - kJournalDeadlineMarginMs || now > deadline_;
    }
  }
  // This does not cut the retry delay short, since a failed undo has already reset core_.
  if (core_ && core_->exited()) trigger = true;
  if (!trigger) return false;
  orderUndoLocked();
  return true;
}

void SessionService::supervise(const Context& ctx) {
  while (!ctx.done()) {
    superviseOnce();
    if (!sleepFor(ctx, clock_, kSuperviseInterval).ok()) return;
  }
}

void SessionService::waitForUndos() { undos_.wait(); }

// Only orders the undo; true does not mean that it has finished. waitForUndos() is there for that.
bool SessionService::endConnected() {
  MutexLock lock(mu_);
  if (closed_ || cleaning_ || state_ != SessionState::Connected) return false;
  orderUndoLocked();
  return true;
}

// ---- The network watchdog ---------------------------------------------------------------------

bool SessionService::watchableLocked(std::string_view id) const {
  return journal_.has_value() && (id.empty() || journal_->id == id) &&
         state_ == SessionState::Connected && !cleaning_ && !closed_;
}

// Ends the session when the network has changed and stayed changed for two samples in a row. With
// baseline A, the samples B, B order an undo, B, A clear the candidate, and B, C, C act on the
// last one. The caller keeps the memory between rounds.
bool SessionService::watchNetworkOnce(const Context& ctx, NetworkWatch& memory) {
  std::string id;
  std::string dnsForm;
  {
    MutexLock lock(mu_);
    if (!watchableLocked("")) {
      // Forgetting the samples makes the next connected session start from a baseline of its own.
      memory = NetworkWatch{};
      return false;
    }
    id = journal_->id;
    dnsForm = journal_->dnsForm;
  }
  // The fingerprint asks the kernel: never under the lock.
  CancelSource limit(ctx, clock_, kFingerprintTimeLimit);
  Result<std::string> taken = network_.platformNetworkFingerprint(limit.context(), dnsForm);
  // A failed reading counts as a sample value, so against a real baseline one failure is tolerated
  // and a second in a row ends the session.
  const std::string sample =
      taken.ok() ? std::move(taken).value() : std::string(kFingerprintUnavailable);
  // A reading cut short by shutdown says nothing about the network, so it is dropped before it can
  // count as a change.
  if (ctx.done()) return false;

  MutexLock lock(mu_);
  // A session that ended, changed or began its undo meanwhile is not judged by this sample.
  if (!watchableLocked(id)) return false;
  if (memory.sessionId != id) {
    memory = NetworkWatch{.sessionId = id, .baseline = sample, .candidate = std::nullopt};
    return false;
  }
  if (sample == memory.baseline) {
    memory.candidate.reset();
    return false;
  }
  if (memory.candidate != sample) {
    memory.candidate = sample;
    return false;
  }
  // The change has settled: the tunnel was made for the network that is gone.
  memory = NetworkWatch{};
  orderUndoLocked();
  return true;
}

void SessionService::monitorNetwork(const Context& ctx) {
  NetworkWatch memory;
  while (!ctx.done()) {
    watchNetworkOnce(ctx, memory);
    if (!sleepFor(ctx, clock_, kNetworkWatchInterval).ok()) return;
  }
}

}  // namespace kestrove::helper
