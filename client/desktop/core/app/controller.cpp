// The controller's state: construction, the change signal and the publishing task, the view,
// the local diagnostics ring, and the session record with the hooks through which the sync
// coordinator hands its results back.
#include "client/desktop/core/app/controller.h"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include "client/base/civil_time.h"
#include "client/base/text.h"
#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// Holds the controller's shared state under mu_ and connects it to the services around it. The
// constructor wires the services to this object through callbacks and starts the publishing task
// last; the destructor detaches them again. State changes call emit, which wakes publishLoop to
// build one view for the current listeners. Sync results carry a session generation and are
// dropped when that session is no longer current. persistMu_ is taken before mu_, and saving,
// clearing and disconnecting run with mu_ released.
template <typename T>
void require(const T& member, const char* name) {
  if (!member) {
    std::fprintf(stderr, "kestrove: the controller needs %s\n", name);
    std::abort();
  }
}

}  // namespace

// Scales the interval by a random factor from 0.9 up to, but not including, 1.1. For 100 seconds,
// m = 0 gives 90 s, m = 2^52 gives 100 s, and the largest m gives one nanosecond less than 110 s
// before the conversion to Duration. If the random source fails, the result is the plain interval.
Duration jitteredInterval(std::int64_t seconds, RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t r = std::uint64_t{1} << 52;  // the middle of the range if the source fails
  if (random.fill(bytes).ok()) {
    r = 0;
    for (std::size_t i = bytes.size(); i > 0; --i) r = (r << 8) | bytes[i - 1];  // little-endian
  }
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 53) - 1;
  // s × 10^9 × (0.9 + 0.2 × u) with u = m / 2^53, in exact integers: in floating point the
  // largest u rounds the factor up to 1.1 itself.
  __extension__ typedef __int128 Wide;  // NOLINT(modernize-use-using): __extension__ needs it
  const Wide m = static_cast<Wide>(r & kMask);
  // The product needs 128 bits: for 300 s it reaches 6 × 10^10 times almost 2^53, about 5 × 10^26,
  // while a signed 64-bit integer ends near 9 × 10^18.
  const Wide s = seconds;
  const Wide nanos = s * 900000000 + (s * 200000000 * m) / (static_cast<Wide>(1) << 53);
  return std::chrono::duration_cast<Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

std::string rfc3339Millis(std::int64_t unixMs) {
  return formatUTC(unixMs, UTCFraction::kShortest);
}

std::unique_ptr<ClientController> NewClientController(ControllerDeps deps) {
  return std::make_unique<Controller>(std::move(deps));
}

Controller::Controller(ControllerDeps deps)
    : deps_(std::move(deps)),
      clock_(*deps_.Clock),
      random_(deps_.Random != nullptr ? *deps_.Random : osRandom()),
      conservative_(clock_, 0),
      tasks_(lifetime_.context(), kBackgroundThreadKeep) {
  require(deps_.Clock, "a clock");
  require(deps_.Panel, "a panel");
  require(deps_.Secure, "a session store");
  require(deps_.Preferences, "a preferences store");
  require(deps_.PolicyStore, "a policy store");
  require(deps_.ReleaseStore, "a release store");
  require(deps_.HTTP, "a transport");
  require(deps_.Probe, "a probe function");
  require(deps_.OpenExternal, "an OpenExternal callback");
  require(deps_.ExportDiagnostics, "an ExportDiagnostics callback");
  require(deps_.LaunchAtLogin, "a LaunchAtLogin callback");
  require(deps_.OSCompatible, "an OSCompatible callback");
  if (deps_.Version.empty()) deps_.Version = "0.1.0";
  // An empty platform counts as Linux from here on, which also makes manualUpdateLocked return
  // false for it.
  if (deps_.Platform.empty()) deps_.Platform = "linux";
  if (deps_.Arch.empty()) deps_.Arch = "x64";

  pool_ = std::make_shared<EndpointPool>(deps_.Build.apiEndpoints, conservative_.AsClock());
  policy_ = NewPolicyService(deps_.Build,
                             persistInto(forwardOnlyPolicyStore(deps_.PolicyStore, deps_.Build)),
                             conservative_.AsClock());
  releaseStore_ = forwardOnlyReleaseStore(deps_.ReleaseStore, deps_.Build);
  release_ = std::make_unique<ReleaseFeed>(deps_.Build, releaseStore_, conservative_.AsClock());
  network_ = std::make_unique<NetworkController>(deps_.NetworkDriver, [this] { emit(); }, clock_,
                                                 NetworkLimits{});

  // The hooks capture this object and most of them lock mu_ themselves, so they must not be called
  // with mu_ held, and the coordinator must be gone before the state they use.
  SyncHooks hooks;
  hooks.Session = [this] { return sessionCopy(); };
  hooks.Policy = [this] { return policy_->Active(); };
  hooks.Now = [this] { return now(); };
  hooks.Snapshot = [this] { return snapshotCopy(); };
  hooks.Parse = deps_.Parse;
  hooks.Commit = [this](const Context& ctx, const Snapshot& snapshot) {
    return commitSnapshot(ctx, snapshot);
  };
  hooks.AccountCurrent = [this](const std::string& generation, const Account& account) {
    return accountCurrent(generation, account);
  };
  hooks.RestrictCurrent = [this](const std::string& generation, ErrorCode code) {
    return restrictCurrent(generation, code);
  };
  hooks.DoneCurrent = [this](const std::string& generation, std::optional<ErrorCode> code) {
    syncDoneCurrent(generation, code);
  };
  syncer_ = std::make_unique<SyncCoordinator>(deps_.Build, deps_.Panel, pool_, std::move(hooks),
                                              clock_, random_);

  if (deps_.Download) deps_.Download->OnChange([this] { emit(); });
  if (deps_.Resources) deps_.Resources->OnChange([this] { emit(); });

  // Started last, because the loop calls View, which needs the policy service and the network
  // controller to exist.
  tasks_.spawn([this](const Context& ctx) { publishLoop(ctx); });
}

Controller::~Controller() {
  {
    MutexLock lock(mu_);
    // Set first and under the lock, so results that arrive during shutdown fail the session check
    // and change nothing.
    closing_ = true;
    if (loginCancel_) loginCancel_->cancel();
    if (probeCancel_) probeCancel_->cancel();
  }
  lifetime_.cancel();
  // The callbacks installed by the constructor capture this object, so they are replaced with
  // empty ones in case the component lives longer.
  if (deps_.Download) deps_.Download->OnChange({});
  if (deps_.Resources) deps_.Resources->OnChange({});
  syncer_->Cancel();
  // Tasks are stopped before the coordinator is destroyed, since a running task may still use it.
  tasks_.stop();
  syncer_.reset();
}

// ---- Change signal and publishing -------------------------------------------------------------

void Controller::emit() { dirty_.notify(); }

std::int64_t Controller::now() { return conservative_.Now(); }

// The listeners are copied under mu_ and called without it, so a listener may call back into the
// controller. View also takes mu_, so it has to run after the copy's lock is released.
void Controller::publishLoop(const Context& ctx) {
  while (dirty_.wait(ctx)) {
    std::vector<std::shared_ptr<ListenerSlot>> slots;
    {
      MutexLock lock(mu_);
      // With nobody listening no view is built. Shutdown does not leave the loop here; that
      // happens when the wait reports a cancelled context.
      if (closing_ || listeners_.empty()) continue;
      slots.reserve(listeners_.size());
      for (const auto& [id, slot] : listeners_) slots.push_back(slot);
    }
    const AppView view = View();
    for (const std::shared_ptr<ListenerSlot>& slot : slots) {
      MutexLock calling(slot->calling);
      // Removed after the copy above: its owner may already be gone.
      if (slot->removed.load()) continue;
      // Lets an unsubscribe made from inside the listener recognise its own thread. Without this
      // it would wait for the calling lock that its own thread already holds.
      slot->caller.store(std::this_thread::get_id());
      slot->listener(view);
      slot->caller.store(std::thread::id());
    }
  }
}

// The listener gets no view at once; its first one comes with the next published change. The
// returned function uses this object, so it must not be called after the controller is gone. Once
// it returns, the listener is not running and will not be called again, except that a listener
// removing itself still finishes its current call.
std::function<void()> Controller::Subscribe(Listener listener) {
  auto slot = std::make_shared<ListenerSlot>(std::move(listener));
  std::uint64_t id = 0;
  {
    MutexLock lock(mu_);
    id = ++listenerID_;
    listeners_.emplace(id, slot);
  }
  return [this, id, slot = std::move(slot)] {
    {
      MutexLock lock(mu_);
      listeners_.erase(id);
    }
    // Set before the wait below: the publishing loop tests it after taking the calling lock, so it
    // either finishes the present call first or skips the listener.
    slot->removed.store(true);
    // Waits for a call of this listener in flight, unless that call is the one removing it.
    if (slot->caller.load() != std::this_thread::get_id()) {
      MutexLock waited(slot->calling);
    }
  };
}

std::string Controller::SessionEmail() {
  MutexLock lock(mu_);
  return session_ ? session_->email : std::string();
}

// ---- State readers ----------------------------------------------------------------------------

std::optional<Session> Controller::sessionCopy() const {
  MutexLock lock(mu_);
  return session_;
}

std::optional<Snapshot> Controller::snapshotCopy() const {
  MutexLock lock(mu_);
  return snapshot_;
}

// The caller holds mu_. The generation tells a result of the present login from one of an earlier
// login, and closing_ makes them all stale.
bool Controller::sessionCurrentLocked(const std::string& generation) const {
  return !closing_ && session_.has_value() && session_->generation == generation;
}

bool Controller::sessionCurrent(const std::string& generation) const {
  MutexLock lock(mu_);
  return sessionCurrentLocked(generation);
}

// The caller holds mu_, because the gate receives pointers into session_ and snapshot_, or null
// where they are absent.
std::optional<ErrorCode> Controller::gateLocked() {
  return SnapshotGate(deps_.Build, session_ ? &*session_ : nullptr,
                      snapshot_ ? &*snapshot_ : nullptr, startupAttempted_,
                      conservative_.Trusted(), conservative_.Now(), restrictions_);
}

std::optional<ErrorCode> Controller::gate() {
  MutexLock lock(mu_);
  return gateLocked();
}

std::int64_t Controller::maxSnapshotAgeSec(const std::optional<Policy>& policy) const {
  return policy ? policy->refresh.maxSnapshotAgeSec : kDefaultSnapshotAgeSec;
}

void Controller::cancelProbesLocked() {
  if (probeCancel_) probeCancel_->cancel();
}

void Controller::background(std::function<void(const Context&)> task) {
  {
    MutexLock lock(progressMu_);
    // Counted before the spawn, so a waiter cannot see zero while a task is accepted but has not
    // begun.
    ++backgroundRunning_;
  }
  if (!tasks_.spawn([this, task = std::move(task)](const Context& ctx) {
        // Each task reports its own failures; one that throws still counts as ended.
        try {
          task(ctx);
        } catch (...) {
        }
        backgroundEnded();
      })) {
    // A refused task never reaches its own ending, so the count is taken back here.
    backgroundEnded();
  }
}

void Controller::backgroundEnded() {
  MutexLock lock(progressMu_);
  --backgroundRunning_;
  progressed_.notifyAll();
}

bool Controller::backgroundIdleForTest(Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(progressMu_);
  while (backgroundRunning_ > 0) {
    // After a timeout the count is read once more, as the last task may have ended right at the
    // limit.
    if (!progressed_.waitUntil(lock, until)) return backgroundRunning_ == 0;
  }
  return true;
}

bool Controller::joinedForTest(std::size_t n, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  MutexLock lock(progressMu_);
  // The same signal also announces ended background tasks, so a wake does not prove a new join and
  // the count is tested again.
  while (joins_ < n) {
    if (!progressed_.waitUntil(lock, until)) return joins_ >= n;
  }
  return true;
}

void Controller::persistInBackground() {
  // The state is copied when the task runs, not when it is queued, so the save holds whatever is
  // current by then.
  background([this](const Context&) {
    if (!persist().ok()) fail(ErrorCode::STORAGE_FAILED);
  });
}

// ---- Failures and diagnostics -----------------------------------------------------------------

void Controller::fail(ErrorCode code) {
  {
    MutexLock lock(mu_);
    // During shutdown the shown failure stays as it was, but the diagnostic event below is still
    // recorded.
    if (!closing_) failure_ = code;
  }
  record(kStageLifecycle, codeName(code));
  emit();
}

void Controller::record(const char* stage, std::string_view code) {
  MutexLock lock(diagnosticsMu_);
  diagnosticEvents_.push_back(
      DiagnosticEvent{rfc3339Millis(clock_.wallMs()), stage, std::string(code)});
  while (diagnosticEvents_.size() > kDiagnosticEvents) diagnosticEvents_.pop_front();
  // This runs with diagnosticsMu_ held, so the telemetry object must not call back into this
  // method.
  if (deps_.Telemetry) {
    deps_.Telemetry->Record(stage, JSONValue::object({{"code", JSONValue::string(std::string(code))}}),
                            false);
  }
}

std::vector<DiagnosticEvent> Controller::diagnosticsForTest() const {
  MutexLock lock(diagnosticsMu_);
  return {diagnosticEvents_.begin(), diagnosticEvents_.end()};
}

// ---- The session record -----------------------------------------------------------------------

std::optional<Persisted> Controller::persistedLocked(const std::optional<Snapshot>& snapshot,
                                                     const std::optional<Account>& account,
                                                     const RestrictionSet& restrictions) {
  if (!session_) return std::nullopt;
  Persisted record;
  record.schemaVersion = Persisted::kSchemaVersion;
  record.productId = deps_.Build.productId;
  record.environment = deps_.Build.environment;
  record.session = *session_;
  record.snapshot = snapshot;
  record.account = account;
  // Codes in ascending byte order of their names.
  std::vector<std::string> names;
  for (ErrorCode code : allErrorCodes()) {
    if (restrictions.contains(code)) names.emplace_back(codeName(code));
  }
  // The set is gathered in the order of allErrorCodes, which need not be the order of the names,
  // hence the sort and the way back from name to code.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (std::optional<ErrorCode> code = parseErrorCode(name)) record.restrictions.push_back(*code);
  }
  record.timeUpper = conservative_.Now();
  return record;
}

Status Controller::persist() {
  // Held from the copy to the end of the save, so an older copy cannot overwrite a newer one on
  // disk.
  MutexLock persisting(persistMu_);
  std::optional<Persisted> record;
  {
    MutexLock lock(mu_);
    record = persistedLocked(snapshot_, account_, restrictions_);
  }
  if (!record) return okStatus();
  const std::string generation = record->session.generation;
  // Also while stopping: the last save of `Stop` must still reach the disk.
  return deps_.Secure->Save(*record, [this, generation] {
    // Lets the store ask whether the record still belongs to the present session. It takes mu_, so
    // Save must be called with mu_ released.
    MutexLock lock(mu_);
    return session_.has_value() && session_->generation == generation;
  });
}

Status Controller::clearSession(std::uint64_t loginGeneration) {
  // The check and the clear happen under `persistMu_`, so no save of a newer login can come
  // between them: a login that installs its session after the check saves only after the clear.
  MutexLock persisting(persistMu_);
  {
    MutexLock lock(mu_);
    // A present session, or a changed login generation, means a newer login owns the stored
    // record. Leaving it alone counts as success.
    if (session_.has_value() || loginGeneration_ != loginGeneration) return okStatus();
  }
  return deps_.Secure->Clear();
}

// Saves first and installs afterwards, so a failed save leaves the snapshot, account and
// restrictions in memory untouched. The session is checked before the save and again after it,
// because mu_ is free in between.
Status Controller::commitSnapshot(const Context& ctx, const Snapshot& offered) {
  MutexLock persisting(persistMu_);
  std::optional<Persisted> record;
  const std::string generation = offered.sessionGeneration;
  {
    MutexLock lock(mu_);
    if (ctx.done() || !sessionCurrentLocked(generation)) {
      return NewAppError(ErrorCode::CANCELLED);
    }
    const Snapshot tightened = TightenSnapshot(maxSnapshotAgeSec(policy_->Active()),
                                               account_ ? &*account_ : nullptr, offered);
    // Saved with no restrictions, matching the clear that follows the save. The session check
    // above guarantees that a record comes back.
    record = persistedLocked(tightened, tightened.account, RestrictionSet{});
  }
  KN_TRY(deps_.Secure->Save(*record, [this, &ctx, generation] {
    return !ctx.done() && sessionCurrent(generation);
  }));

  bool disconnect = false;
  {
    MutexLock lock(mu_);
    if (ctx.done() || !sessionCurrentLocked(generation)) {
      return NewAppError(ErrorCode::CANCELLED);
    }
    // Tightened again from the offered snapshot, since the policy or the account may have changed
    // during the save.
    Snapshot installed = TightenSnapshot(maxSnapshotAgeSec(policy_->Active()),
                                         account_ ? &*account_ : nullptr, offered);
    account_ = installed.account;
    snapshot_ = std::move(installed);
    restrictions_.clear();
    conservative_.RevalidateAfterOnlineSync();
    // The views point into the nodes of snapshot_, so the map is filled after the move and used
    // only under this lock.
    std::unordered_map<std::string_view, std::string_view> fingerprints;
    fingerprints.reserve(snapshot_->nodes.size());
    for (const ProxyNode& node : snapshot_->nodes) {
      fingerprints.emplace(node.id, node.connectionFingerprint);
    }
    for (auto it = probeResults_.begin(); it != probeResults_.end();) {
      auto found = fingerprints.find(it->first);
      // A probe result is dropped when its node has left the snapshot or now has another
      // fingerprint, as it then describes a connection that no longer exists.
      if (found == fingerprints.end() || found->second != it->second.fingerprint) {
        it = probeResults_.erase(it);
      } else {
        ++it;
      }
    }
    // Only decided here; the disconnect itself waits until mu_ is released.
    disconnect = actualNode_.has_value() && !fingerprints.contains(*actualNode_);
  }
  if (disconnect) return network_->Disconnect(ctx);
  return okStatus();
}

bool Controller::accountCurrent(const std::string& generation, const Account& account) {
  {
    MutexLock lock(mu_);
    if (!sessionCurrentLocked(generation)) return false;
    account_ = account;
    if (snapshot_) {
      // The stored snapshot is tightened against the new account at once, without waiting for the
      // next full sync.
      snapshot_ = TightenSnapshot(maxSnapshotAgeSec(policy_->Active()), &account, *snapshot_);
    }
  }
  emit();
  persistInBackground();
  return true;
}

bool Controller::restrictCurrent(const std::string& generation, ErrorCode code) {
  std::uint64_t loginGeneration = 0;
  {
    MutexLock lock(mu_);
    if (closing_) return false;
    // An empty generation applies to whatever session is present; a given one must match it.
    if (!generation.empty() && !sessionCurrentLocked(generation)) return false;
    cancelProbesLocked();
    restrictions_.insert(code);
    failure_ = code;
    // An invalid login wipes the session and all that came with it. Other codes keep the session
    // and snapshot, and the restriction is saved with them.
    if (code == ErrorCode::AUTH_INVALID) {
      session_.reset();
      snapshot_.reset();
      account_.reset();
      probeResults_.clear();
      syncStatus_ = "NeedsLogin";
    }
    // Read under the same lock as the reset, so clearSession can notice a login that came in
    // between and leave its record alone.
    loginGeneration = loginGeneration_;
  }
  if (code == ErrorCode::AUTH_INVALID) {
    syncer_->Cancel();
    if (!clearSession(loginGeneration).ok()) fail(ErrorCode::STORAGE_FAILED);
  } else {
    persistInBackground();
  }
  // Uses a background context so that cancelling the sync does not also cut the disconnect short.
  if (!network_->Disconnect(Context::background()).ok()) {
    fail(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  emit();
  return true;
}

void Controller::syncDoneCurrent(const std::string& generation, std::optional<ErrorCode> code) {
  {
    MutexLock lock(mu_);
    if (closing_) return;
    if (!generation.empty() && !sessionCurrentLocked(generation)) return;
    // Set before the gate is computed, because the gate takes it as an input.
    startupAttempted_ = true;
    // A success carries no code and so clears an earlier failure.
    failure_ = code;
    const std::optional<ErrorCode> gate = gateLocked();
    // A failed sync whose snapshot still passes the gate gives "UsingValidCache", and a successful
    // one gives "Fresh". With the gate closed, an invalid login comes first, then any restriction
    // as "Denied", and what remains is "Unavailable".
    if (code.has_value() && !gate.has_value()) {
      syncStatus_ = "UsingValidCache";
    } else if (gate == ErrorCode::AUTH_INVALID) {
      syncStatus_ = "NeedsLogin";
    } else if (!gate.has_value()) {
      syncStatus_ = "Fresh";
    } else if (!restrictions_.empty()) {
      syncStatus_ = "Denied";
    } else {
      syncStatus_ = "Unavailable";
    }
  }
  record(kStageSync, code ? codeName(*code) : std::string_view("SYNC_COMPLETE"));
  emit();
}

}  // namespace kestrove::desktop
