// The controller's life cycle: start-up, the one-second tick and its schedule, the recoveries
// after a network change, sleep and wake and a helper failure, and the orderly stop.
#include <utility>

#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"

namespace kestrove::desktop {
namespace {

Error code(ErrorCode c) { return NewAppError(c); }

// Seconds between two runs of the same job. The defaults hold while no policy is active.
struct Intervals {
  std::int64_t full = kFullIntervalSec;
  std::int64_t account = kAccountIntervalSec;
  std::int64_t policy = kPolicyIntervalSec;
  std::int64_t update = kUpdateIntervalSec;
};

// An active policy replaces all four values together; there is no fallback to a default for a
// single one.
Intervals intervalsOf(const std::optional<Policy>& policy) {
  Intervals intervals;
  if (policy) {
    intervals.full = policy->refresh.subscriptionIntervalSec;
    intervals.account = policy->refresh.accountIntervalSec;
    intervals.policy = policy->refresh.policyIntervalSec;
    intervals.update = policy->update.checkIntervalSec;
  }
  return intervals;
}

}  // namespace

// ---- Start -------------------------------------------------------------------------------------

Status Controller::Start(const Context& ctx) {
  // The start context also ends when `Stop` ends the controller's lifetime.
  CancelSource start(ctx);
  // The callback holds a reference to the local `start`, so the registration is dropped before
  // `start` goes out of scope.
  DoneRegistration link = lifetime().onDone([&start] { start.cancel(); });
  Status result = startWithin(start.context());
  link.reset();
  return result;
}

// Failures to load, restore or disconnect are reported through `fail` and start-up goes on.
// Cancellation or a stop ends it early with CANCELLED. A second call is refused too, even after a
// first one that was cancelled halfway, because nothing here sets `started_` back.
Status Controller::startWithin(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (started_ || closing_) return code(ErrorCode::CANCELLED);
    started_ = true;
  }
  if (auto* initializer = offeredOperation<DriverInitializer>(network_->driver())) {
    if (Status initialized = initializer->Initialize(ctx); !initialized.ok()) {
      fail(CodeOf(initialized.error()));
    }
  }
  // Asked between the steps, so that a stop or a caller that gave up takes effect before the next
  // one. It takes `mu_` itself and must be called without it.
  auto alive = [this, &ctx] {
    MutexLock lock(mu_);
    return !closing_ && !ctx.done();
  };
  if (!alive()) return code(ErrorCode::CANCELLED);

  if (deps_.Download && !deps_.Download->Prune().ok()) fail(ErrorCode::UPDATE_DOWNLOAD_FAILED);
  if (!alive()) return code(ErrorCode::CANCELLED);

  if (deps_.Resources) {
    if (!deps_.Resources->Restore().ok()) fail(ErrorCode::POLICY_INVALID);
    // The fingerprint the tick compares with. Were it left empty, the first tick would take the
    // restored rules for a change and rebuild a wanted connection.
    const std::string fingerprint = deps_.Resources->Fingerprint();
    MutexLock lock(mu_);
    installedRules_ = fingerprint;
  }
  if (!alive()) return code(ErrorCode::CANCELLED);

  // An empty store is not an error: the default preferences stay in place.
  if (Result<std::optional<Preferences>> stored = deps_.Preferences->Load(); !stored.ok()) {
    fail(ErrorCode::STORAGE_FAILED);
  } else if (stored->has_value()) {
    MutexLock lock(mu_);
    preferences_ = **stored;
  }
  if (!alive()) return code(ErrorCode::CANCELLED);

  if (Result<std::optional<PolicyRecord>> stored = deps_.PolicyStore->Load(); !stored.ok()) {
    fail(ErrorCode::POLICY_INVALID);
  } else if (stored->has_value() && !policy_->Restore(**stored).ok()) {
    fail(ErrorCode::POLICY_INVALID);
  }
  if (!alive()) return code(ErrorCode::CANCELLED);

  if (!release_->Restore().ok()) fail(ErrorCode::UPDATE_VERIFY_FAILED);
  if (!alive()) return code(ErrorCode::CANCELLED);

  restoreSession();
  if (!alive()) return code(ErrorCode::CANCELLED);

  // Start-up begins from a disconnected network, before the automatic connect further down can
  // run.
  if (Status down = network_->Disconnect(ctx); !down.ok()) fail(CodeOf(down.error()));
  if (!alive()) return code(ErrorCode::CANCELLED);
  record(kStageStartup, "STARTUP_ATTEMPT");
  if (deps_.Telemetry) {
    bool loggedIn = false;
    {
      MutexLock lock(mu_);
      loggedIn = session_.has_value();
    }
    deps_.Telemetry->Record(
        "start",
        JSONValue::object({{"helper", JSONValue::boolean(network_->driver().Verified())},
                           {"storage", JSONValue::string(deps_.Secure->Mode())},
                           {"loggedIn", JSONValue::boolean(loggedIn)}}),
        false);
    // Long-lived, like the ticker: not counted among the background tasks.
    tasks_.spawn([telemetry = deps_.Telemetry](const Context& life) { telemetry->Run(life); });
  }
  if (deps_.Resources && policy_->Active()) {
    if (std::optional<std::string> envelope = policy_->Envelope()) {
      background([this, envelope = std::move(*envelope)](const Context& life) {
        (void)deps_.Resources->Apply(life, envelope);
      });
    }
  }

  // The first policy check, waited for at most 3 s.
  auto checked = std::make_shared<Signal>();
  // The signal is shared because the wait below may give up after 3 s while the check goes on and
  // fires it later.
  background([this, checked](const Context&) {
    checkPolicy();
    checked->fire();
  });
  {
    CancelSource wait(ctx, clock_, kStartPolicyWait);
    checked->wait(wait.context());
  }

  bool loggedIn = false;
  {
    MutexLock lock(mu_);
    if (closing_ || ctx.done()) return code(ErrorCode::CANCELLED);
    loggedIn = session_.has_value();
  }
  // The result is dropped: a failed sync must not fail the start, and the restored snapshot may
  // still serve.
  if (loggedIn) (void)refresh(ctx, true);

  bool autoConnect = false;
  {
    MutexLock lock(mu_);
    // A start-up whose caller gave up, or that `Stop` overtook, starts no schedule and no ticker.
    if (closing_ || ctx.done()) return code(ErrorCode::CANCELLED);
    // Set after the first policy check and sync, so the intervals count from here and use
    // whichever policy is active by now. Sharing the lock with the `closing_` check keeps `Stop`
    // from slipping in between.
    scheduleLocked();
    autoConnect = preferences_.autoConnect;
  }
  // The sleep comes first, so the first tick runs a second after start-up gets here. Ticks run one
  // after another: a slow one delays the next instead of overlapping it.
  tasks_.spawn([this](const Context& life) {
    while (sleepFor(life, clock_, kTickInterval).ok()) {
      tick();
      ticks_.fetch_add(1);
    }
  });
  background([this](const Context& life) { (void)checkUpdate(life); });

  // `gate` returns the reason that forbids a connection, so an empty result means go ahead. A
  // failed connect is reported, yet `Start` still returns ok.
  if (autoConnect && !gate()) {
    if (Status connected = connect(ctx); !connected.ok()) fail(CodeOf(connected.error()));
  }
  emit();
  return okStatus();
}

void Controller::restoreSession() {
  Result<std::optional<Persisted>> loaded = deps_.Secure->Load();
  if (!loaded.ok()) {
    fail(CodeOf(loaded.error()));
    return;
  }
  if (!loaded->has_value()) return;
  const Persisted& stored = **loaded;
  // A record of another product or environment is left alone, in memory and on disk.
  if (stored.productId != deps_.Build.productId ||
      stored.environment != deps_.Build.environment) {
    return;
  }
  // Must come before `Now()` is read below, so that the account is judged with the saved time
  // bound already in place.
  conservative_.RestoreUpper(stored.timeUpper);
  MutexLock lock(mu_);
  session_ = stored.session;
  snapshot_ = stored.snapshot;
  account_ = stored.account;
  restrictions_ = RestrictionSet(stored.restrictions);
  if (account_) {
    // The saved restrictions may be out of date: an account can run out while the program is
    // closed. The one that holds now is added under the same lock that installs the session, so no
    // other thread sees the session without it.
    if (std::optional<ErrorCode> restriction = Restriction(conservative_.Now(), *account_)) {
      restrictions_.insert(*restriction);
    }
  }
}

// ---- Schedule and tick ------------------------------------------------------------------------

void Controller::scheduleLocked() {
  const Intervals intervals = intervalsOf(policy_->Active());
  const MonoTime wall = clock_.monotonicNow();
  // The jitter keeps clients from asking in step: 1800 s becomes a delay from 1620 s to just under
  // 1980 s. The update check below runs on its plain interval.
  nextFull_ = wall + jitteredInterval(intervals.full, random_);
  nextAccount_ = wall + jitteredInterval(intervals.account, random_);
  nextPolicy_ = wall + jitteredInterval(intervals.policy, random_);
  nextUpdate_ = wall + std::chrono::seconds(intervals.update);
  nextPersist_ = wall + kPersistInterval;
  nextPrune_ = wall + kPruneInterval;
  scheduled_ = true;
}

// True from `startsAt` up to but not including `endsAt`: a window from 10:00 to 11:00 holds at
// 10:00 and is over at 11:00. A malformed time, or a platform list without this platform (an empty
// one included), means no maintenance.
bool Controller::maintenance(std::int64_t nowMs, const std::optional<Policy>& policy) const {
  if (!policy || !policy->maintenance) return false;
  const Maintenance& window = *policy->maintenance;
  if (!validUTC(window.startsAt) || !validUTC(window.endsAt)) return false;
  const std::int64_t starts = expiryMillis(window.startsAt);
  const std::int64_t ends = expiryMillis(window.endsAt);
  if (nowMs < starts || nowMs >= ends) return false;
  for (const std::string& platform : window.platforms) {
    if (platform == deps_.Platform) return true;
  }
  return false;
}

// Decides under one hold of `mu_` what is due, then acts with the lock released, since driver
// calls, syncs and store writes must not run under it. Due times move forward at the decision, not
// when the work ends, so a job slower than a tick is not started again a second later.
void Controller::tick() {
  const std::int64_t nowMs = now();
  const MonoTime wall = clock_.monotonicNow();
  const std::optional<Policy> policy = policy_->Active();
  const Intervals intervals = intervalsOf(policy);
  const std::int64_t maxAge = maxSnapshotAgeSec(policy);
  const std::int64_t version = policy ? policy->policyVersion : 0;
  const std::string fingerprint = deps_.Resources ? deps_.Resources->Fingerprint() : "";

  // Stays 0 when the gate or a maintenance window blocks, or when there is no snapshot; the driver
  // is then handed 0 as the end of its authorisation.
  std::int64_t deadline = 0;
  bool blocked = false, rulesChanged = false, policyChanged = false, fullDue = false,
       accountDue = false, policyDue = false, updateDue = false, persistDue = false,
       pruneDue = false, dropActual = false;
  std::optional<Account> account;
  std::string generation;
  bool retryUndo = false;
  {
    MutexLock lock(mu_);
    if (closing_) return;
    if (!scheduled_) scheduleLocked();
    // Any other state means the network no longer waits to be restored, so the pending undo is
    // dropped and not run against it later.
    if (network_->View().State != ConnectionState::RecoveryRequired) helperUndoPending_ = false;
    retryUndo = helperUndoPending_ && !recovery_;
    blocked = gateLocked().has_value() || maintenance(nowMs, policy);
    if (!blocked && snapshot_) deadline = snapshot_->usableUntil;
    if (blocked) cancelProbesLocked();

    // The new fingerprint is stored in the same step, so one change is acted on once.
    rulesChanged = fingerprint != installedRules_;
    installedRules_ = fingerprint;

    // No policy counts as version 0, so losing the policy is a change as well, and so is the first
    // one seen while the stored version is still 0.
    policyChanged = version != lastPolicyVersion_;
    if (policyChanged) {
      lastPolicyVersion_ = version;
      cancelProbesLocked();
      // The snapshot already held comes under the new policy's maximum age now, without waiting
      // for the next sync.
      if (snapshot_) snapshot_ = TightenSnapshot(maxAge, nullptr, std::move(*snapshot_));
    }

    // The second case renews a snapshot about to run out: with `usableUntil` at 1000000 it applies
    // from 940000. It also waits for `nextAccount_`, which paces a sync that keeps failing at the
    // account interval instead of once a second.
    fullDue = session_.has_value() &&
              (wall >= nextFull_ ||
               (snapshot_ && nowMs >= snapshot_->usableUntil - kSnapshotRenewMs &&
                wall >= nextAccount_));
    accountDue = session_.has_value() && !fullDue && wall >= nextAccount_;
    if (fullDue) nextFull_ = wall + jitteredInterval(intervals.full, random_);
    // A full sync counts as an account refresh too, so both due times move.
    if (fullDue || accountDue) nextAccount_ = wall + jitteredInterval(intervals.account, random_);
    policyDue = wall >= nextPolicy_;
    if (policyDue) nextPolicy_ = wall + jitteredInterval(intervals.policy, random_);
    updateDue = wall >= nextUpdate_;
    if (updateDue) nextUpdate_ = wall + std::chrono::seconds(intervals.update);
    // A policy change is saved at once, because it may just have tightened the snapshot.
    persistDue = policyChanged || wall >= nextPersist_;
    if (persistDue) nextPersist_ = wall + kPersistInterval;
    pruneDue = wall >= nextPrune_;
    if (pruneDue) nextPrune_ = wall + kPruneInterval;

    if (account_ && session_) {
      account = account_;
      generation = session_->generation;
    }
    // `keep` stays false when the node in use is gone from the snapshot, so a removed node is
    // dropped just like one the new policy forbids.
    if (policyChanged && actualNode_ && snapshot_) {
      bool keep = false;
      for (const ProxyNode& node : snapshot_->nodes) {
        if (node.id == *actualNode_) {
          keep = connectable(node, policy);
          break;
        }
      }
      dropActual = !keep;
    }
  }

  if (auto* authorization = offeredOperation<DriverAuthorization>(network_->driver())) {
    authorization->SetAuthorizedUntil(deadline);
  }
  if (account && deps_.Reminders) {
    std::vector<std::int64_t> days = {7, 3};
    if (policy) days = policy->ui.expiryReminderDays;
    background([this, account = std::move(*account), generation, days = std::move(days),
                nowMs](const Context&) {
      // The check runs later on another task. The copied generation lets it find out whether the
      // account still belongs to the current session after a logout or a new login.
      const Status checked = deps_.Reminders->Check(account, days, nowMs, [this, generation] {
        return sessionCurrent(generation);
      });
      if (!checked.ok()) fail(ErrorCode::STORAGE_FAILED);
    });
  }
  const bool wanted = network_->View().DesiredConnected;
  // Done in the tick itself, so the connection is dealt with before the refresh below is started.
  if (blocked && wanted) {
    if (Status down = network_->Disconnect(lifetime()); !down.ok()) fail(CodeOf(down.error()));
  }
  if (dropActual) (void)network_->Disconnect(lifetime());
  if (retryUndo) background([this](const Context& life) { retryHelperUndo(life); });
  // Takes the connection down and up again on the new rules; false leaves out the full sync.
  if (rulesChanged && wanted) {
    background([this](const Context& life) { (void)NetworkChanged(life, false); });
  }
  if (fullDue || accountDue) {
    background([this, full = fullDue](const Context& life) { (void)refresh(life, full); });
  }
  if (policyDue) background([this](const Context&) { checkPolicy(); });
  if (updateDue) background([this](const Context& life) { (void)checkUpdate(life); });
  if (persistDue) {
    if (Status saved = persist(); !saved.ok()) fail(CodeOf(saved.error()));
  }
  if (pruneDue && deps_.Download && !deps_.Download->Prune().ok()) {
    fail(ErrorCode::UPDATE_DOWNLOAD_FAILED);
  }
  emit();
}

Status Controller::refresh(const Context& ctx, bool full) {
  {
    MutexLock lock(mu_);
    if (!session_ || closing_) return okStatus();
    syncStatus_ = "Syncing";
  }
  emit();
  return syncer_->Request(ctx, full);
}

// ---- Recoveries --------------------------------------------------------------------------------

Status Controller::waitFor(const Context& ctx, const std::shared_ptr<Future>& future) {
  {
    MutexLock lock(progressMu_);
    ++joins_;
    progressed_.notifyAll();
  }
  // A caller whose own context ends stops waiting, while the recovery goes on for the others.
  if (!future->done.wait(ctx)) return code(ErrorCode::CANCELLED);
  return future->result;
}

// The order matters. The result is written before the signal fires, so waiters can read it without
// a lock, and `recovery_` is cleared first, so a woken caller can start a new recovery. A future
// placed in `recovery_` has to end here, or those who join it wait until their contexts end.
void Controller::finishRecovery(const std::shared_ptr<Future>& future, const Status& result) {
  future->result = result;
  {
    MutexLock lock(mu_);
    if (recovery_ == future) recovery_.reset();
  }
  future->done.fire();
}

Status Controller::NetworkChanged(const Context& ctx, bool refreshAll) {
  std::shared_ptr<Future> future;
  bool wasConnected = false;
  std::string generation;
  {
    MutexLock lock(mu_);
    if (closing_) return okStatus();
    if (recovery_) {
      std::shared_ptr<Future> running = recovery_;
      // `finishRecovery` needs `mu_`, so waiting with it held would block the recovery being
      // waited for. The local copy keeps the future alive once `recovery_` is reset.
      lock.unlock();
      return waitFor(ctx, running);
    }
    future = std::make_shared<Future>();
    recovery_ = future;
    const NetworkStatus status = network_->View();
    // Read before the disconnect below changes it. A connection still being set up does not count
    // and is not resumed.
    wasConnected = status.DesiredConnected && status.State == ConnectionState::Connected;
    if (session_) generation = session_->generation;
  }
  // Wrapped in a lambda so that each early return still reaches `finishRecovery`.
  Status result = [&]() -> Status {
    if (Status down = network_->Disconnect(ctx); !down.ok()) {
      fail(CodeOf(down.error()));
      return down;
    }
    // Taken after this method's own disconnect. If it differs after the sync, something else has
    // acted on the network meanwhile, and the reconnect is given up.
    const std::uint64_t networkGeneration = network_->View().Generation;
    if (refreshAll) (void)refresh(ctx, true);
    if (!wasConnected || generation.empty() || !sessionCurrent(generation) ||
        network_->View().Generation != networkGeneration || gate() ||
        maintenance(now(), policy_->Active())) {
      return okStatus();
    }
    Status connected = connect(ctx);
    if (!connected.ok()) fail(CodeOf(connected.error()));
    return connected;
  }();
  finishRecovery(future, result);
  return result;
}

Status Controller::Suspend(const Context& ctx) {
  // The status and the user's generation are read before the disconnect: the first would be
  // changed by it, and a new user choice made during it must count as newer than this one.
  const NetworkStatus before = network_->View();
  std::uint64_t userGeneration = 0;
  std::string generation;
  {
    MutexLock lock(mu_);
    userGeneration = intentGeneration_;
    if (session_) generation = session_->generation;
    cancelProbesLocked();
  }
  KN_TRY(network_->Disconnect(ctx));
  {
    MutexLock lock(mu_);
    // The network generation is read after the disconnect, so `Resume` finds it unchanged unless
    // something acted on the network in between.
    suspended_ = SuspendIntent{
        .intent = before.DesiredConnected && before.State == ConnectionState::Connected,
        .generation = network_->View().Generation,
        .userGeneration = userGeneration,
        .session = generation,
    };
  }
  return persist();
}

Status Controller::Resume(const Context& ctx) {
  std::optional<SuspendIntent> intent;
  {
    MutexLock lock(mu_);
    intent = std::move(suspended_);
    // Moving out of an optional leaves it holding a value, so it is reset explicitly; one suspend
    // then leads to at most one reconnect.
    suspended_.reset();
  }
  if (gate() || maintenance(now(), policy_->Active())) {
    KN_TRY(network_->Disconnect(ctx));
  }
  (void)refresh(ctx, true);
  if (!intent || !intent->intent) return okStatus();
  {
    MutexLock lock(mu_);
    // Checked after the sync, which can take a while and may itself end the session. A newer user
    // choice wins over the state before sleep.
    if (intentGeneration_ != intent->userGeneration || intent->session.empty() ||
        !sessionCurrentLocked(intent->session)) {
      return okStatus();
    }
  }
  if (network_->View().Generation != intent->generation || gate() ||
      maintenance(now(), policy_->Active())) {
    return okStatus();
  }
  return connect(ctx);
}

Status Controller::NativeFailure(const Context& ctx, ErrorCode failure) {
  if (deps_.Telemetry) {
    deps_.Telemetry->Record(
        "dropped", JSONValue::object({{"code", JSONValue::string(std::string(codeName(failure)))}}),
        true);
  }
  std::shared_ptr<Future> future;
  std::string generation;
  {
    MutexLock lock(mu_);
    if (recovery_) {
      std::shared_ptr<Future> running = recovery_;
      lock.unlock();
      return waitFor(ctx, running);
    }
    // Read before `ExternalFailure`, which may change the view.
    const bool wanted = network_->View().DesiredConnected;
    network_->ExternalFailure(failure);
    actualNode_.reset();
    helperUndoPending_ = true;
    if (session_) generation = session_->generation;
    // With no connection wanted, or a stop under way, the failure is reported but no recovery
    // runs.
    if (wanted && !closing_) {
      future = std::make_shared<Future>();
      recovery_ = future;
    }
  }
  fail(failure);
  if (!future) return okStatus();

  Status result = [&]() -> Status {
    // `KN_TRY` returns from the lambda, not from the method, so a failed undo still ends the
    // recovery. `helperUndoPending_` is left set for the tick to pick up.
    KN_TRY(network_->Disconnect(ctx));
    const std::uint64_t networkGeneration = network_->View().Generation;
    if (auto* initializer = offeredOperation<DriverInitializer>(network_->driver())) {
      KN_TRY(initializer->Initialize(ctx));
    }
    // The helper must be verified again before a reconnect; the other conditions are those of
    // `NetworkChanged`.
    if (!network_->driver().Verified() || generation.empty() || !sessionCurrent(generation) ||
        network_->View().Generation != networkGeneration || gate() ||
        maintenance(now(), policy_->Active())) {
      return okStatus();
    }
    return connect(ctx);
  }();
  finishRecovery(future, result);
  return result;
}

void Controller::retryHelperUndo(const Context& ctx) {
  std::shared_ptr<Future> future = std::make_shared<Future>();
  {
    MutexLock lock(mu_);
    // Asked again because this runs after the tick has released its lock, and a stop or another
    // recovery may have come first.
    if (closing_ || recovery_ || !helperUndoPending_) return;
    recovery_ = future;
  }
  Status result = [&]() -> Status {
    // Until the helper answers, the undo would fail as the last one did; the next tick asks again.
    NetworkDriver& driver = network_->driver();
    if (!driver.Verified()) {
      if (auto* initializer = offeredOperation<DriverInitializer>(driver)) {
        (void)initializer->Initialize(ctx);
      }
      // Returning here leaves `helperUndoPending_` set, which is what makes the next tick ask
      // again.
      if (!driver.Verified()) return okStatus();
    }
    {
      MutexLock lock(mu_);
      // Once per return of the helper: an undo it refuses is for the user to repair.
      helperUndoPending_ = false;
      // The undo is under way again: the view that shows its success must not still carry the
      // failure it mends, and a failure sets it again.
      if (failure_ == ErrorCode::NETWORK_RECOVERY_REQUIRED) failure_.reset();
    }
    // The undo ends disconnected; connecting again is left to the user.
    Status down = network_->Disconnect(ctx);
    if (!down.ok()) {
      fail(CodeOf(down.error()));
      return down;
    }
    emit();
    return okStatus();
  }();
  finishRecovery(future, result);
}

// ---- Stop --------------------------------------------------------------------------------------

Status Controller::Stop(const Context& ctx) {
  MutexLock stopping(stopMu_);
  {
    MutexLock lock(mu_);
    // Set before the lifetime is cancelled, so work woken by the cancellation finds it and starts
    // nothing new. It stays set if a later step fails; `Stop` can then be called again.
    closing_ = true;
    // Makes the result of a login still under way stale when it comes back.
    ++loginGeneration_;
    if (loginCancel_) loginCancel_->cancel();
    cancelProbesLocked();
  }
  lifetime_.cancel();
  syncer_->Cancel();
  // Uses the caller's context because the lifetime has just been cancelled. On failure the steps
  // below are skipped and the error is returned.
  KN_TRY(network_->Disconnect(ctx));
  if (deps_.Download) KN_TRY(deps_.Download->Pause());
  if (deps_.Resources) deps_.Resources->Stop();
  if (deps_.Telemetry) {
    // The flush gets at most 2 s, so an unreachable server does not hold up the stop; `Persist`
    // follows whatever its result.
    CancelSource flushing(ctx, clock_, kStopFlushLimit);
    (void)deps_.Telemetry->Flush(flushing.context());
    deps_.Telemetry->Persist();
  }
  return persist();
}

}  // namespace kestrove::desktop
