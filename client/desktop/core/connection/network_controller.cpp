#include "client/desktop/core/connection/network_controller.h"

#include <algorithm>
#include <utility>

#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {

// The shared outcome of one running attempt or disconnect. `result` and `cleanedUp` are written
// under the controller's mutex before `done` fires, and read under it afterwards.
struct NetworkController::Future {
  Signal done;
  Status result;
  // The operation ran a cleanup of its own (passed or failed).
  bool cleanedUp = false;
};

// What the transaction of one attempt carries from step to step.
struct NetworkController::Attempt {
  Context ctx;
  std::uint64_t generation = 0;
  // The state the attempt took over when it started.
  ConnectionState replaced = ConnectionState::Disconnected;
  std::function<bool()> validity;
  // The validity callback has answered false.
  bool withdrawn = false;
  // From here on the driver may hold something of this attempt, so a failure cleans up.
  bool prepared = false;
  bool cleanedUp = false;
  std::optional<MonoTime> transactionDeadline;
};

namespace {

// A fresh background context limited to `limit`; already ended when no time is left, whatever
// the clock's timer thread would make of a deadline in the past.
CancelSource cleanupContext(Clock& clock, Duration limit) {
  if (limit <= Duration::zero()) {
    CancelSource ended;
    ended.cancel();
    return ended;
  }
  return CancelSource(Context::background(), clock, limit);
}

}  // namespace

std::string_view connectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "Disconnected";
    case ConnectionState::Preparing:
      return "Preparing";
    case ConnectionState::Connecting:
      return "Connecting";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Disconnecting:
      return "Disconnecting";
    case ConnectionState::RecoveryRequired:
      return "RecoveryRequired";
  }
  return "Disconnected";
}

Status UnavailableDriver::Cleanup(const Context&) {
  return okStatus();
}

Status UnavailableDriver::Commit(const Context&, const std::string&) {
  return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
}

Result<std::string> UnavailableDriver::Prepare(const Context&, const Candidate&) {
  return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
}

Result<NetworkProof> UnavailableDriver::Probe(const Context&, const std::string&) {
  return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
}

Status UnavailableDriver::Protect(const Context&, const std::string&, MonoTime) {
  return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
}

Status UnavailableDriver::Start(const Context&, const std::string&) {
  return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
}

NetworkController::NetworkController(std::shared_ptr<NetworkDriver> driver,
                                     std::function<void()> changed, Clock& clock,
                                     NetworkLimits limits, std::function<void()> joined)
    : driver_(driver ? std::move(driver) : std::make_shared<UnavailableDriver>()),
      changed_(std::move(changed)),
      clock_(clock),
      limits_(limits),
      joined_(std::move(joined)) {}

NetworkController::~NetworkController() = default;

Status NetworkController::Connect(const Context& ctx, const Candidate& candidate,
                                  std::function<bool()> valid) {
  MutexLock lock(mu_);
  // `Verified` is a driver call, so it is asked without the lock; whatever started meanwhile is
  // then seen on the next pass and joined or refused as if it had been there from the start.
  std::optional<bool> verified;
  for (;;) {
    if (stopping_) return NewAppError(ErrorCode::CANCELLED);
    if (running_) {
      std::shared_ptr<Future> attempt = running_;
      lock.unlock();
      return join(ctx, attempt);
    }
    if (verified) break;
    lock.unlock();
    verified = driver_->Verified();
    lock.lock();
  }
  if (!*verified) {
    status_.LastError = ErrorCode::COMPONENTS_UNAVAILABLE;
    lock.unlock();
    notify();
    return NewAppError(ErrorCode::COMPONENTS_UNAVAILABLE);
  }

  Attempt attempt;
  attempt.generation = ++status_.Generation;
  attempt.replaced = status_.State;
  attempt.validity = std::move(valid);
  status_.DesiredConnected = true;
  auto abort = std::make_shared<CancelSource>(ctx);
  attempt.ctx = abort->context();
  auto future = std::make_shared<Future>();
  running_ = future;
  abort_ = abort;
  // Published in the same step that starts the attempt, so an `ExternalFailure` that arrives
  // right after the start is never overwritten by it.
  status_.Proof.reset();
  status_.Stage = "prepare";
  status_.State = ConnectionState::Preparing;
  lock.unlock();
  notify();

  Status result = transaction(attempt, candidate);

  abort->cancel();
  lock.lock();
  future->result = result;
  future->cleanedUp = attempt.cleanedUp;
  running_.reset();
  abort_.reset();
  lock.unlock();
  future->done.fire();
  return result;
}

Status NetworkController::transaction(Attempt& attempt, const Candidate& candidate) {
  Status result = steps(attempt, candidate);
  if (result.ok()) return result;
  return failed(attempt, result.error());
}

Status NetworkController::steps(Attempt& attempt, const Candidate& candidate) {
  KN_TRY(valid(attempt.ctx, attempt));

  attempt.prepared = true;
  std::string ticket;
  {
    CancelSource limit(attempt.ctx, clock_, limits_.preparationLimit);
    Result<std::string> prepared = driver_->Prepare(limit.context(), candidate);
    // A ticket that arrives after the limit names a session nobody waits for any more.
    if (limit.context().done()) return NewAppError(ErrorCode::CANCELLED);
    if (!prepared.ok()) return std::move(prepared).error();
    ticket = std::move(prepared).value();
  }
  KN_TRY(valid(attempt.ctx, attempt));

  setState(ConnectionState::Connecting);
  const MonoTime deadline = clock_.monotonicNow() + limits_.transactionLimit;
  attempt.transactionDeadline = deadline;
  CancelSource limit(attempt.ctx, clock_, limits_.attemptLimit);
  const Context& step = limit.context();

  setStage("protect");
  KN_TRY(driver_->Protect(step, ticket, deadline));
  KN_TRY(valid(step, attempt));

  setStage("start");
  KN_TRY(driver_->Start(step, ticket));
  KN_TRY(valid(step, attempt));

  setStage("probe");
  Result<NetworkProof> proof = driver_->Probe(step, ticket);
  if (!proof.ok()) return std::move(proof).error();
  {
    MutexLock lock(mu_);
    status_.Proof = *proof;
  }
  notify();
  KN_TRY(valid(step, attempt));
  if (!proof->TCP || !proof->DNS) return NewAppError(ErrorCode::CONNECT_TIMEOUT);

  setStage("commit");
  KN_TRY(driver_->Commit(step, ticket));
  KN_TRY(valid(step, attempt));

  {
    MutexLock lock(mu_);
    if (status_.Generation != attempt.generation || !status_.DesiredConnected) {
      return NewAppError(ErrorCode::CANCELLED);
    }
    status_.LastError.reset();
    status_.State = ConnectionState::Connected;
  }
  notify();
  return okStatus();
}

Status NetworkController::failed(Attempt& attempt, const Error& error) {
  ErrorCode code = attempt.ctx.done() ? ErrorCode::CANCELLED : CodeOf(error);
  // The caller's own conditions turning false (a stop, a logout, a policy that disables the
  // chosen node) is a cancellation the caller asked for, however the attempt noticed it: by its
  // check, or by a step or a context that ended meanwhile. Asked without the lock.
  const bool withdrawn =
      code == ErrorCode::CANCELLED &&
      (attempt.withdrawn || (attempt.validity && !attempt.validity()));
  {
    MutexLock lock(mu_);
    // A cancellation nobody asked for (a step's own limit, the caller's context) is a
    // connection that did not come up in time.
    if (code == ErrorCode::CANCELLED && !withdrawn && status_.DesiredConnected &&
        status_.Generation == attempt.generation) {
      code = ErrorCode::CONNECT_TIMEOUT;
    }
    status_.LastError = code;
    status_.DesiredConnected = false;
  }

  if (!attempt.prepared) {
    // The driver was never asked, so nothing changed: leave what the attempt took over. A
    // "RecoveryRequired" or "Connected" state still describes the network, and only a cleanup may
    // end either. A state set by someone else meanwhile stands.
    {
      MutexLock lock(mu_);
      if (status_.State == ConnectionState::Preparing) {
        const bool stands = attempt.replaced == ConnectionState::RecoveryRequired ||
                            attempt.replaced == ConnectionState::Connected;
        status_.State = stands ? attempt.replaced : ConnectionState::Disconnected;
      }
    }
    notify();
    return NewAppError(code);
  }

  setState(ConnectionState::Disconnecting);
  Duration limit = limits_.cleanupLimit;
  if (attempt.transactionDeadline) {
    // Past the transaction deadline the helper stops guarding the change and undoes it itself.
    const Duration left = *attempt.transactionDeadline - clock_.monotonicNow();
    limit = std::min(limit, std::max(left, Duration::zero()));
  }
  CancelSource cleanup = cleanupContext(clock_, limit);
  attempt.cleanedUp = true;
  Status cleaned = driver_->Cleanup(cleanup.context());
  const bool passed = cleaned.ok() && !cleanup.context().done();
  {
    MutexLock lock(mu_);
    if (passed) {
      status_.State = ConnectionState::Disconnected;
    } else {
      status_.LastError = ErrorCode::NETWORK_RECOVERY_REQUIRED;
      status_.State = ConnectionState::RecoveryRequired;
      code = ErrorCode::NETWORK_RECOVERY_REQUIRED;
    }
  }
  notify();
  return NewAppError(code);
}

Status NetworkController::valid(const Context& ctx, Attempt& attempt) {
  bool current = false;
  {
    MutexLock lock(mu_);
    current = status_.DesiredConnected && status_.Generation == attempt.generation;
  }
  if (!current || ctx.done()) return NewAppError(ErrorCode::CANCELLED);
  if (attempt.validity && !attempt.validity()) {
    attempt.withdrawn = true;
    return NewAppError(ErrorCode::CANCELLED);
  }
  return okStatus();
}

Status NetworkController::Disconnect(const Context& ctx) {
  std::shared_ptr<Future> attempt;
  std::shared_ptr<CancelSource> abort;
  auto own = std::make_shared<Future>();
  {
    MutexLock lock(mu_);
    if (stopping_) {
      std::shared_ptr<Future> other = stopping_;
      lock.unlock();
      return join(ctx, other);
    }
    status_.DesiredConnected = false;
    ++status_.Generation;
    attempt = running_;
    abort = abort_;
    stopping_ = own;
  }
  if (abort) abort->cancel();

  Status result;
  bool attemptCleanedUp = false;
  if (attempt) {
    if (joined_) joined_();
    // Not bounded by `ctx`: the attempt's own limits bound it, and the connection must be over
    // before this returns.
    attempt->done.wait(Context::background());
    MutexLock lock(mu_);
    attemptCleanedUp = attempt->cleanedUp;
    if (attemptCleanedUp && status_.State == ConnectionState::RecoveryRequired) {
      result = NewAppError(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
  }
  // An attempt that committed before this call raised the generation is still up, and one that
  // failed before reaching the driver undid nothing an earlier session may have left; either way
  // this disconnect's own cleanup ends it.
  if (!attemptCleanedUp) result = disconnectCleanup();

  {
    MutexLock lock(mu_);
    own->result = result;
    own->cleanedUp = true;
    stopping_.reset();
  }
  own->done.fire();
  return result;
}

Status NetworkController::disconnectCleanup() {
  setState(ConnectionState::Disconnecting);
  CancelSource cleanup = cleanupContext(clock_, limits_.disconnectLimit);
  Status cleaned = driver_->Cleanup(cleanup.context());
  const bool passed = cleaned.ok() && !cleanup.context().done();
  {
    MutexLock lock(mu_);
    if (passed) {
      status_.LastError.reset();
      status_.State = ConnectionState::Disconnected;
    } else {
      status_.LastError = ErrorCode::NETWORK_RECOVERY_REQUIRED;
      status_.State = ConnectionState::RecoveryRequired;
    }
  }
  notify();
  if (!passed) return NewAppError(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  return okStatus();
}

void NetworkController::ExternalFailure(ErrorCode code) {
  std::shared_ptr<CancelSource> abort;
  {
    MutexLock lock(mu_);
    status_.DesiredConnected = false;
    ++status_.Generation;
    abort = abort_;
    status_.LastError = code;
    status_.State = code == ErrorCode::NETWORK_RECOVERY_REQUIRED ? ConnectionState::RecoveryRequired
                                                                 : ConnectionState::Disconnected;
  }
  if (abort) abort->cancel();
  notify();
}

NetworkStatus NetworkController::View() const {
  MutexLock lock(mu_);
  return status_;
}

Status NetworkController::join(const Context& ctx, const std::shared_ptr<Future>& future) {
  if (joined_) joined_();
  if (!future->done.wait(ctx)) return NewAppError(ErrorCode::CANCELLED);
  MutexLock lock(mu_);
  return future->result;
}

void NetworkController::setState(ConnectionState state) {
  {
    MutexLock lock(mu_);
    status_.State = state;
  }
  notify();
}

void NetworkController::setStage(std::string_view stage) {
  {
    MutexLock lock(mu_);
    status_.Stage = stage;
  }
  notify();
}

void NetworkController::notify() const {
  if (changed_) changed_();
}

}  // namespace kestrove::desktop
