/*
 * Runs the client's network session through the helper, with one pipe exchange for each step.
 * Prepare obtains a ticket and starts a heartbeat for it, the later steps send that ticket back,
 * and Cleanup ends the heartbeat and asks the helper to stop. `mu_` guards the ticket, the
 * deadline and the closing and verified flags that callers and the heartbeat task share; it is
 * released during exchanges and callbacks. Initialize sets the verified flag from the helper's
 * status, and Repair installs the shipped helper and then checks that flag again.
 */
#include "client/desktop/core/helper_link/native_driver.h"

#include <algorithm>
#include <utility>

#include "client/desktop/core/connection/node_selection.h"

namespace kestrove::desktop {
namespace {

// The two modes Prepare accepts; it refuses any other before the helper is asked.
constexpr std::string_view kModeRule = "rule";
constexpr std::string_view kModeGlobal = "global";

// Filled by position, so the order here must follow the members of NetworkProof.
NetworkProof proofOf(const protocol::Proof& proof) {
  return NetworkProof{proof.tcp, proof.udp, proof.dns, proof.ipv6};
}

}  // namespace

// Everything is copied as it is except `ai`, which is worked out from the node by nodeIsAbroad. A
// member added to ProxyNode reaches the helper only if it is added here too.
protocol::Node wireNode(const ProxyNode& node) {
  protocol::Node n;
  n.ai = nodeIsAbroad(node);
  n.credential = node.credential;
  n.fingerprint = node.fingerprint;
  n.flow = node.flow;
  n.host = node.host;
  n.method = node.method;
  n.port = node.port;
  n.protocol = node.protocol;
  n.publicKey = node.publicKey;
  n.security = node.security;
  n.shortId = node.shortId;
  n.sni = node.sni;
  n.transport = node.transport;
  n.wsHost = node.wsHost;
  n.wsPath = node.wsPath;
  return n;
}

// The chosen node and every node of the pool go through the same conversion, with the pool's order
// kept.
protocol::Candidate wireCandidate(const Candidate& candidate) {
  protocol::Candidate c;
  c.authorizedUntil = candidate.AuthorizedUntil;
  c.automatic = candidate.Automatic;
  c.mode = candidate.Mode;
  c.node = wireNode(candidate.Node);
  c.pool.reserve(candidate.Pool.size());
  for (const ProxyNode& node : candidate.Pool) c.pool.push_back(wireNode(node));
  c.rules.schemaVersion = candidate.Rules.schemaVersion;
  c.rules.sections = candidate.Rules.sections;
  return c;
}

// `options_` must be declared before `pipe_` and `installer_`, since both are built from it.
// Without an installer in the options, the pkexec one is used.
NativeDriver::NativeDriver(Options options, Clock& clock, RandomSource& random)
    : options_(std::move(options)),
      clock_(clock),
      pipe_(options_.endpoint, clock, random),
      installer_(options_.installer
                     ? options_.installer
                     : std::make_shared<PkexecInstaller>(PkexecInstaller::Options{}, clock)) {}

// Stopped while all members still exist, because the heartbeat task uses the pipe, the lock and
// the options through `this`.
NativeDriver::~NativeDriver() {
  tasks_.stop();
}

// The action's name is set here, over anything `members` holds, so callers fill in only the
// members their action needs.
Result<protocol::Response> NativeDriver::exchange(const Context& ctx, protocol::Action action,
                                                  protocol::Request members) {
  members.action = std::string(protocol::actionName(action));
  return pipe_.exchange(ctx, std::move(members));
}

// The last known answer, not a new query: Initialize sets it, and a lost heartbeat or a failed
// Stop clears it.
bool NativeDriver::Verified() const {
  MutexLock lock(mu_);
  return verified_;
}

void NativeDriver::setVerified(bool verified) {
  MutexLock lock(mu_);
  verified_ = verified;
}

std::string NativeDriver::ticket() const {
  MutexLock lock(mu_);
  return ticket_;
}

// Sends nothing itself; the next heartbeat reads the new deadline and carries it to the helper.
void NativeDriver::SetAuthorizedUntil(std::int64_t unixMs) {
  MutexLock lock(mu_);
  deadline_ = unixMs;
}

// Leaves the verified flag alone, unlike Initialize.
Result<HelperStatus> NativeDriver::QueryStatus(const Context& ctx) {
  KN_ASSIGN_OR_RETURN(const protocol::Response reply, exchange(ctx, protocol::Action::Status));
  HelperStatus status;
  status.stateName = reply.state;
  // A state name this client does not know becomes Disconnected here, so a caller that must tell
  // the two apart has to compare `stateName`, as repair does.
  status.state = protocol::parseSessionState(reply.state).value_or(protocol::SessionState::Disconnected);
  status.ready = reply.ready;
  status.owned = reply.owned;
  return status;
}

// Returns ok even when the helper does not answer, so callers must look at Verified() for the
// outcome.
Status NativeDriver::Initialize(const Context& ctx) {
  Result<protocol::Response> reply = exchange(ctx, protocol::Action::Status);
  setVerified(reply.ok() && reply->ready);
  if (reply.ok() && reply->state == protocol::sessionStateName(protocol::SessionState::RecoveryRequired) &&
      options_.failed) {
    options_.failed(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  return okStatus();
}

Result<std::string> NativeDriver::Prepare(const Context& ctx, const Candidate& candidate) {
  // Both checks come before any state changes, so a refused candidate leaves the current session
  // and its deadline as they were.
  KN_TRY(candidate.Rules.Validate());
  if (candidate.Mode != kModeRule && candidate.Mode != kModeGlobal) {
    return ErrorCode::INVALID_INPUT;
  }
  {
    MutexLock lock(mu_);
    deadline_ = candidate.AuthorizedUntil;
    // Undoes an earlier Cleanup; otherwise the new heartbeat would see the session as closing and
    // end at its first beat.
    closing_ = false;
  }
  protocol::Request members;
  members.candidate = wireCandidate(candidate);
  KN_ASSIGN_OR_RETURN(const protocol::Response reply,
                      exchange(ctx, protocol::Action::Prepare, std::move(members)));
  // Without a ticket neither the later steps nor the heartbeat could name the session.
  if (reply.ticket.empty()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, Error::plain("no ticket in the reply"));
  }
  MutexLock lock(mu_);
  ticket_ = reply.ticket;
  if (heartbeatCancel_) heartbeatCancel_->cancel();
  // The beat belongs to the session, not to the call that prepared it.
  heartbeatCancel_ = std::make_unique<CancelSource>(tasks_.context());
  const Context beat = heartbeatCancel_->context();
  // The task keeps its own copy of the ticket and compares it with `ticket_` to notice that its
  // session was replaced.
  tasks_.spawn([this, beat, ticket = reply.ticket](const Context&) { heartbeat(beat, ticket); });
  return reply.ticket;
}

// Ends quietly when its context ends or its session is closed or replaced, and reports a failure
// only for the session that is still current.
void NativeDriver::heartbeat(const Context& ctx, const std::string& ticket) {
  MonoTime next = clock_.monotonicNow();
  for (;;) {
    // The first beat is due one interval after the start. If a beat due at 10 s takes until 17 s
    // with an interval of 5 s, the next is due at 17 s instead of 15 s, and the one after at 22 s.
    next += protocol::kHeartbeatInterval;
    // A beat that took longer than the interval does not make the next ones come faster.
    next = std::max(next, clock_.monotonicNow());
    // Until the beat's time itself: a wait measured from a reading of the clock taken before
    // this thread was held up would end that much late.
    if (clock_.sleepUntil(ctx, next)) return;
    protocol::Request members;
    {
      MutexLock lock(mu_);
      if (closing_ || ticket_ != ticket) return;
      // Read again for each beat, under the same lock as the check of the session, so an extended
      // deadline goes out with the next one.
      members.authorizedUntil = deadline_;
    }
    members.ticket = ticket;
    Result<protocol::Response> reply = exchange(ctx, protocol::Action::Heartbeat, std::move(members));
    // The session counts as lost on the first beat that fails, is not owned or names one of these
    // two states; there is no second try. A state name unknown to this client still counts as
    // held.
    const bool held =
        reply.ok() && reply->owned &&
        reply->state != protocol::sessionStateName(protocol::SessionState::Disconnected) &&
        reply->state != protocol::sessionStateName(protocol::SessionState::RecoveryRequired);
    if (held) continue;
    {
      MutexLock lock(mu_);
      // A beat that fails after its session was closed or replaced says nothing about the helper.
      if (closing_ || ticket_ != ticket || ctx.done()) return;
      verified_ = false;
    }
    // Called without the lock, so the callback may call methods of the driver that take it.
    if (options_.failed) options_.failed(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    return;
  }
}

// Only success or failure matters for these steps; the content of the reply is dropped.
Status NativeDriver::ticketStep(const Context& ctx, protocol::Action action,
                                const std::string& ticket) {
  protocol::Request members;
  members.ticket = ticket;
  KN_TRY(exchange(ctx, action, std::move(members)));
  return okStatus();
}

Status NativeDriver::Protect(const Context& ctx, const std::string& ticket, MonoTime) {
  // The helper keeps its own transaction deadline; the controller's is not sent.
  return ticketStep(ctx, protocol::Action::Protect, ticket);
}

Status NativeDriver::Start(const Context& ctx, const std::string& ticket) {
  return ticketStep(ctx, protocol::Action::Start, ticket);
}

Status NativeDriver::Commit(const Context& ctx, const std::string& ticket) {
  return ticketStep(ctx, protocol::Action::Commit, ticket);
}

Result<NetworkProof> NativeDriver::Probe(const Context& ctx, const std::string& ticket) {
  protocol::Request members;
  members.ticket = ticket;
  KN_ASSIGN_OR_RETURN(const protocol::Response reply,
                      exchange(ctx, protocol::Action::Probe, std::move(members)));
  // An ok reply without a proof is a failure of its own. A proof with false members is returned,
  // for the caller to judge.
  if (!reply.proof) return ErrorCode::CONNECT_TIMEOUT;
  return proofOf(*reply.proof);
}

Status NativeDriver::Cleanup(const Context& ctx) {
  std::string ticket;
  bool verified = false;
  {
    MutexLock lock(mu_);
    // Set before Stop is sent, so a beat that fails because the session is ending is not reported
    // as a lost helper.
    closing_ = true;
    if (heartbeatCancel_) heartbeatCancel_->cancel();
    heartbeatCancel_.reset();
    ticket = ticket_;
    verified = verified_;
  }
  // A verified helper is asked to stop even without a ticket; only when there is neither is there
  // nothing to do.
  if (ticket.empty() && !verified) return okStatus();
  protocol::Request members;
  members.ticket = ticket;  // empty: whatever session the helper holds for this client
  Result<protocol::Response> reply = exchange(ctx, protocol::Action::Stop, std::move(members));
  MutexLock lock(mu_);
  // The ticket is kept when Stop fails, so another Cleanup can send it again although the helper
  // no longer counts as verified.
  if (!reply.ok()) {
    verified_ = false;
    return std::move(reply).error();
  }
  // A newer session prepared meanwhile keeps its ticket.
  if (ticket_ == ticket) ticket_.clear();
  return okStatus();
}

Result<HTTPResponse> NativeDriver::Control(const Context& ctx, const HTTPRequest& request) {
  protocol::ControlRequest http;
  http.body = request.Body;
  // Without headers the member stays unset instead of being sent as an empty one.
  if (!request.Headers.empty()) http.headers = request.Headers;
  http.maxBytes = request.MaxBytes;
  http.method = request.Method;
  http.url = request.URL;
  protocol::Request members;
  members.http = std::move(http);
  KN_ASSIGN_OR_RETURN(protocol::Response reply,
                      exchange(ctx, protocol::Action::Control, std::move(members)));
  // The helper answered ok but relayed no response, which is kept apart from the errors of the
  // exchange itself.
  if (!reply.http) return ErrorCode::CONTROL_UNAVAILABLE;
  HTTPResponse response;
  response.Status = reply.http->status;
  response.Headers = std::move(reply.http->headers);
  response.Body = std::move(reply.http->body);
  return response;
}

// Sends the path of the package and not its content, so the helper must be able to read that file.
Status NativeDriver::Install(const Context& ctx, const std::string& artifactId,
                             const std::string& packagePath, const std::string& releaseEnvelope) {
  if (!Verified()) return ErrorCode::COMPONENTS_UNAVAILABLE;
  protocol::Request members;
  members.artifactId = artifactId;
  members.artifactPath = packagePath;
  members.releaseEnvelope = releaseEnvelope;
  KN_TRY(exchange(ctx, protocol::Action::StageUpdate, std::move(members)));
  return okStatus();
}

// A helper that does not answer is no error here: Initialize leaves it unverified, and that leads
// to the repair.
Status NativeDriver::EnsureReady(const Context& ctx) {
  KN_TRY(Initialize(ctx));
  if (Verified()) return okStatus();
  return Repair(ctx);
}

// Lets one repair run at a time: the first caller does the work under its own context, and callers
// who arrive meanwhile wait for its result. A waiting caller whose context ends gets CANCELLED,
// and the repair goes on.
Status NativeDriver::Repair(const Context& ctx) {
  std::shared_ptr<RepairRun> run;
  bool mine = false;
  {
    MutexLock lock(mu_);
    if (installRunning_) {
      run = installRunning_;
      ++run->joiners;
      joined_.notifyAll();
    } else {
      run = installRunning_ = std::make_shared<RepairRun>();
      mine = true;
    }
  }
  if (!mine) {
    if (!run->done.wait(ctx)) return ErrorCode::CANCELLED;
    return run->result;
  }
  // Run without the lock, which repair takes itself through Verified and Initialize.
  run->result = repair(ctx);
  {
    MutexLock lock(mu_);
    // Cleared before `done` fires, so a caller who arrives from here on starts a new repair
    // instead of taking this result.
    installRunning_.reset();
  }
  run->done.fire();
  return run->result;
}

// Needs a repair in progress, even for an `n` of 0. The limit is a fixed point on the real steady
// clock, so repeated wake-ups do not extend it, and at the limit the condition is checked one last
// time.
bool NativeDriver::WaitForRepairJoiners(int n, Duration realLimit) const {
  const auto until = std::chrono::steady_clock::now() + realLimit;
  MutexLock lock(mu_);
  while (!installRunning_ || installRunning_->joiners < n) {
    if (!joined_.waitUntil(lock, until)) return installRunning_ && installRunning_->joiners >= n;
  }
  return true;
}

Status NativeDriver::repair(const Context& ctx) {
  if (Verified()) {
    // Installing over a helper that carries another client's session would take its network.
    KN_ASSIGN_OR_RETURN(const HelperStatus status, QueryStatus(ctx));
    // A state this client does not know is not "Disconnected" either.
    if (status.stateName != protocol::sessionStateName(protocol::SessionState::Disconnected) &&
        !status.owned) {
      return ErrorCode::NETWORK_CONFLICT;
    }
  }
  const std::string digest = componentDigest(options_.manifest, kComponentHelper).value_or("");
  const std::string path =
      nativeDirectory(options_.resources) + "/" + std::string(kShippedHelperName);
  // The installer is handed the executable opened here against the manifest's digest, not the
  // path.
  KN_ASSIGN_OR_RETURN(const VerifiedExecutable helper,
                      openVerifiedExecutable(path, digest, kHelperSizeLimit));
  KN_TRY(installer_->install(ctx, helper, options_.appRoot));
  KN_TRY(Initialize(ctx));
  // Asked again because Initialize returns ok whatever the helper answers; an installation that
  // succeeds is not yet a helper that is ready.
  if (!Verified()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE,
                       Error::plain("the installed helper does not answer as ready"));
  }
  return okStatus();
}

}  // namespace kestrove::desktop
