// The controller's implementation: its state, locks and the operations the commands, the life
// cycle and the scheduler share. Only the controller's own sources and its tests include this.
//
// Locks, always taken in this order: `stopMu_`, `persistMu_`, `mu_`. `diagnosticsMu_`
// stands alone (the telemetry's lock nests inside it) and is never taken while `mu_` is held.
// `mu_` is never held across a driver call, a network request, a store call, a dialog, a sync or
// `Connect`/`Disconnect`; results that come back after one are compared again with the generation
// counters and refused with "CANCELLED" when stale.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/base/task_group.h"
#include "client/desktop/core/app/command.h"
#include "client/desktop/core/app/controller.h"
#include "client/desktop/core/app/forward_only_store.h"
#include "client/desktop/core/common/conservative_clock.h"
#include "client/desktop/core/panel/endpoint_pool.h"
#include "client/desktop/core/panel/snapshot.h"
#include "client/desktop/core/panel/sync.h"
#include "client/desktop/core/policy/policy_service.h"
#include "client/desktop/core/update/release.h"

namespace kestrove::desktop {

// Fixed limits of the controller.
inline constexpr Duration kLoginLimit = std::chrono::seconds(20);
inline constexpr Duration kLogoutLimit = std::chrono::seconds(3);
inline constexpr Duration kManualSyncSpacing = std::chrono::seconds(10);
inline constexpr Duration kRenewalRefreshSpacing = std::chrono::seconds(30);
inline constexpr std::int64_t kRenewalWindowMs = 600000;
inline constexpr Duration kProbeBatchSpacing = std::chrono::seconds(15);
inline constexpr Duration kProbeBatchLimit = std::chrono::seconds(30);
inline constexpr std::size_t kProbeWorkers = 6;
inline constexpr Duration kPolicyCheckLimit = std::chrono::seconds(6);
inline constexpr Duration kStartPolicyWait = std::chrono::seconds(3);
inline constexpr Duration kUpdateCheckLimit = std::chrono::seconds(12);
inline constexpr Duration kReportLimit = std::chrono::seconds(45);
inline constexpr Duration kStopFlushLimit = std::chrono::seconds(2);
inline constexpr Duration kTickInterval = std::chrono::seconds(1);
inline constexpr std::size_t kDiagnosticEvents = 200;
inline constexpr std::size_t kReportRecentEvents = 400;
inline constexpr std::int64_t kFullIntervalSec = 1800;
inline constexpr std::int64_t kAccountIntervalSec = 300;
inline constexpr std::int64_t kPolicyIntervalSec = 900;
inline constexpr std::int64_t kUpdateIntervalSec = 21600;
inline constexpr Duration kPersistInterval = std::chrono::seconds(60);
inline constexpr Duration kPruneInterval = std::chrono::seconds(3600);
// A full sync replaces the account refresh once the snapshot has less than this left.
inline constexpr std::int64_t kSnapshotRenewMs = 60000;

inline constexpr char kUpdateNotChecked[] = "尚未检查";
inline constexpr char kUpdateChecking[] = "正在检查更新";
inline constexpr char kUpdateFeedMissing[] = "更新发布源尚未配置";
inline constexpr char kUpdateNone[] = "当前没有兼容的新版本";
inline constexpr char kUpdateFailed[] = "无法验证更新，请稍后重试";
inline constexpr char kRulesMissing[] = "内置规则待配置";
inline constexpr char kPolicyBuiltIn[] = "使用内置设置";
inline constexpr char kNodeDisabledReason[] = "运营暂时停用";

// A stage of the local diagnostics ring.
inline constexpr char kStageLifecycle[] = "lifecycle";
inline constexpr char kStageSync[] = "sync";
inline constexpr char kStageStartup[] = "startup";

// One event of the local diagnostics ring.
struct DiagnosticEvent {
  std::string at;  // RFC 3339 UTC
  std::string stage;
  std::string code;
};

// A delay of `seconds` times a factor in [0.9, 1.1) drawn from `random`.
Duration jitteredInterval(std::int64_t seconds, RandomSource& random);
// The preferences `current` with the members that `wanted` changes against `base` (the mode and
// the node together, as one choice of route).
Preferences mergedPreferences(const Preferences& base, const Preferences& wanted,
                              const Preferences& current);
// Unix milliseconds as RFC 3339 UTC with the fraction's trailing zeros dropped.
std::string rfc3339Millis(std::int64_t unixMs);

class Controller final : public ClientController {
 public:
  explicit Controller(ControllerDeps deps);
  ~Controller() override;

  CommandResult Command(const Context& ctx, std::string_view command) override;
  AppView View() override;
  std::function<void()> Subscribe(Listener listener) override;
  std::string SessionEmail() override;
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  Status NetworkChanged(const Context& ctx, bool refreshAll) override;
  Status Suspend(const Context& ctx) override;
  Status Resume(const Context& ctx) override;
  Status NativeFailure(const Context& ctx, ErrorCode code) override;

  // For tests: one run of the scheduler's tick, as the ticker task runs it; how many ticks the
  // ticker task has run; the local diagnostics ring.
  void tickForTest() { tick(); }
  std::uint64_t ticksRun() const { return ticks_.load(); }
  std::vector<DiagnosticEvent> diagnosticsForTest() const;
  // The conservative clock's now.
  std::int64_t nowForTest() { return now(); }
  // Waits until every background task the controller started (not the publishing task and the
  // ticker) has ended, within `limit` of real time; false when that ran out first.
  bool backgroundIdleForTest(Duration limit);
  // Waits until `n` callers in all have joined a recovery or an update check already running.
  bool joinedForTest(std::size_t n, Duration limit);

 private:
  struct SavedProbe {
    std::string fingerprint;
    std::optional<double> latency;
    std::string state;  // "testing", "healthy", "timeout"
  };
  struct SuspendIntent {
    bool intent = false;
    std::uint64_t generation = 0;
    std::uint64_t userGeneration = 0;
    std::string session;
  };
  // One subscriber. The publishing task calls it only while holding `calling` and after seeing
  // `removed` unset; removal sets `removed` and then takes `calling` once, so when the
  // unsubscribe function returns no call is in flight and none can start.
  struct ListenerSlot {
    explicit ListenerSlot(Listener fn) : listener(std::move(fn)) {}
    Mutex calling;
    std::atomic<bool> removed{false};
    // The thread inside the call, so that a listener that removes itself does not wait for its
    // own call to end.
    std::atomic<std::thread::id> caller{};
    const Listener listener;
  };
  // A recovery or an update check that later callers join: closed once, with its result.
  struct Future {
    Signal done;
    Status result = okStatus();
  };

  // ---- State, publishing, session record (controller.cpp)
  void emit();
  std::int64_t now();
  void publishLoop(const Context& ctx);
  std::optional<Session> sessionCopy() const;
  std::optional<Snapshot> snapshotCopy() const;
  bool sessionCurrentLocked(const std::string& generation) const KN_REQUIRES(mu_);
  bool sessionCurrent(const std::string& generation) const;
  std::optional<ErrorCode> gateLocked() KN_REQUIRES(mu_);
  std::optional<ErrorCode> gate();
  void fail(ErrorCode code);
  void record(const char* stage, std::string_view code);
  Status persist();
  std::optional<Persisted> persistedLocked(const std::optional<Snapshot>& snapshot,
                                           const std::optional<Account>& account,
                                           const RestrictionSet& restrictions) KN_REQUIRES(mu_);
  Status clearSession(std::uint64_t loginGeneration);
  Status commitSnapshot(const Context& ctx, const Snapshot& snapshot);
  bool accountCurrent(const std::string& generation, const Account& account);
  bool restrictCurrent(const std::string& generation, ErrorCode code);
  void syncDoneCurrent(const std::string& generation, std::optional<ErrorCode> code);
  std::int64_t maxSnapshotAgeSec(const std::optional<Policy>& policy) const;
  void cancelProbesLocked() KN_REQUIRES(mu_);
  // Runs `task` on a background task under the controller's lifetime.
  void background(std::function<void(const Context&)> task);
  void backgroundEnded();
  void persistInBackground();
  const Context& lifetime() const { return lifetime_.context(); }

  // ---- Commands (controller_commands.cpp)
  Status run(const Context& ctx, const desktop::Command& command);
  Status login(const Context& ctx, const desktop::Command& command);
  Status logout(const Context& ctx);
  Status manualSync(const Context& ctx);
  Status repair(const Context& ctx);
  Status connectCommand(const Context& ctx);
  Status disconnectCommand(const Context& ctx);
  Status openLink(const std::string& link);
  Status exportDiagnostics();
  Status changePreferences(const Context& ctx, const Preferences& wanted);
  Status installUpdate(const Context& ctx);
  Status renewalReturn(const Context& ctx);
  Status downloadUpdate();
  bool manualUpdateLocked() const KN_REQUIRES(mu_);

  // ---- Life cycle and scheduler (controller_lifecycle.cpp)
  Status startWithin(const Context& ctx);
  void scheduleLocked() KN_REQUIRES(mu_);
  bool maintenance(std::int64_t nowMs, const std::optional<Policy>& policy) const;
  void tick();
  Status refresh(const Context& ctx, bool full);
  void restoreReleaseWatermark();
  void restoreSession();
  Status waitFor(const Context& ctx, const std::shared_ptr<Future>& future);
  void finishRecovery(const std::shared_ptr<Future>& future, const Status& result);
  // The undo a helper failure left unfinished, tried again once the helper answers.
  void retryHelperUndo(const Context& ctx);

  // ---- Connect, probes, feeds, reports (controller_operations.cpp)
  Status connect(const Context& ctx);
  void recordConnect(const Status& result, Duration elapsed);
  void rememberConnected(bool value);
  // Saves `next`, read when the preferences had `generation`, and installs it in memory when the
  // store replaces its file. `stale`: refused because the preferences changed meanwhile.
  Status savePreferences(const Preferences& next, std::uint64_t generation, const Context* ctx,
                         bool& stale);
  Status probeNodes(const Context& ctx, const std::vector<std::string>& ids);
  void checkPolicy();
  Status checkUpdate(const Context& ctx);
  Status openDownloadPage();
  Status sendReport(const Context& ctx, const std::string& note);
  JSONValue stateRow(const AppView& view);
  bool connectable(const ProxyNode& node, const std::optional<Policy>& policy) const;

  // ---- Dependencies and owned components; fixed after construction.
  ControllerDeps deps_;
  Clock& clock_;
  RandomSource& random_;
  ConservativeClock conservative_;
  std::shared_ptr<EndpointPool> pool_;
  std::shared_ptr<PolicyService> policy_;
  std::shared_ptr<ValueStore<protocol::PolicyRecord>> releaseStore_;
  std::unique_ptr<ReleaseFeed> release_;
  std::unique_ptr<NetworkController> network_;
  std::unique_ptr<SyncCoordinator> syncer_;

  CancelSource lifetime_;
  ChangeQueue dirty_;
  std::atomic<std::uint64_t> ticks_{0};

  Mutex stopMu_ KN_ACQUIRED_BEFORE(persistMu_);
  // Serialises every write or clear of the session record.
  Mutex persistMu_ KN_ACQUIRED_BEFORE(mu_);
  mutable Mutex mu_;

  std::optional<Session> session_ KN_GUARDED_BY(mu_);
  std::optional<Snapshot> snapshot_ KN_GUARDED_BY(mu_);
  std::optional<Account> account_ KN_GUARDED_BY(mu_);
  RestrictionSet restrictions_ KN_GUARDED_BY(mu_);
  Preferences preferences_ KN_GUARDED_BY(mu_) = Preferences::Defaults();
  // Raised by every change of `preferences_`; a save read from an older one is refused.
  std::uint64_t preferencesGeneration_ KN_GUARDED_BY(mu_) = 0;
  bool startupAttempted_ KN_GUARDED_BY(mu_) = false;
  std::string syncStatus_ KN_GUARDED_BY(mu_) = "Idle";
  std::optional<ErrorCode> failure_ KN_GUARDED_BY(mu_);
  std::shared_ptr<CancelSource> loginCancel_ KN_GUARDED_BY(mu_);
  std::uint64_t loginGeneration_ KN_GUARDED_BY(mu_) = 0;
  std::shared_ptr<CancelSource> probeCancel_ KN_GUARDED_BY(mu_);
  std::uint64_t probeGeneration_ KN_GUARDED_BY(mu_) = 0;
  MonoTime nextFull_ KN_GUARDED_BY(mu_){};
  MonoTime nextAccount_ KN_GUARDED_BY(mu_){};
  MonoTime nextPolicy_ KN_GUARDED_BY(mu_){};
  MonoTime nextUpdate_ KN_GUARDED_BY(mu_){};
  MonoTime nextPersist_ KN_GUARDED_BY(mu_){};
  MonoTime nextPrune_ KN_GUARDED_BY(mu_){};
  bool scheduled_ KN_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> lastManual_ KN_GUARDED_BY(mu_);
  std::optional<MonoTime> lastProbeBatch_ KN_GUARDED_BY(mu_);
  std::optional<MonoTime> renewalRefresh_ KN_GUARDED_BY(mu_);
  std::int64_t renewalUntil_ KN_GUARDED_BY(mu_) = 0;
  std::string updateStatus_ KN_GUARDED_BY(mu_) = kUpdateNotChecked;
  bool policyBusy_ KN_GUARDED_BY(mu_) = false;
  std::shared_ptr<Future> updateCheck_ KN_GUARDED_BY(mu_);
  std::optional<protocol::Artifact> updateArtifact_ KN_GUARDED_BY(mu_);
  std::int64_t lastPolicyVersion_ KN_GUARDED_BY(mu_) = 0;
  std::string installedRules_ KN_GUARDED_BY(mu_);
  std::shared_ptr<Future> recovery_ KN_GUARDED_BY(mu_);
  // A helper failure left the network to be restored ("RecoveryRequired"): the undo could not
  // reach the helper. The tick tries it again once, when the helper answers again.
  bool helperUndoPending_ KN_GUARDED_BY(mu_) = false;
  std::optional<SuspendIntent> suspended_ KN_GUARDED_BY(mu_);
  std::optional<std::string> actualNode_ KN_GUARDED_BY(mu_);
  bool closing_ KN_GUARDED_BY(mu_) = false;
  bool started_ KN_GUARDED_BY(mu_) = false;
  std::uint64_t intentGeneration_ KN_GUARDED_BY(mu_) = 0;
  std::map<std::string, SavedProbe> probeResults_ KN_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::shared_ptr<ListenerSlot>> listeners_ KN_GUARDED_BY(mu_);
  std::uint64_t listenerID_ KN_GUARDED_BY(mu_) = 0;
  ReportView report_ KN_GUARDED_BY(mu_);

  // What tests wait for: the tasks `background` started that have not ended yet, and how many
  // callers have joined a recovery or an update check that was already running.
  Mutex progressMu_;
  CondVar progressed_;
  std::size_t backgroundRunning_ KN_GUARDED_BY(progressMu_) = 0;
  std::size_t joins_ KN_GUARDED_BY(progressMu_) = 0;

  mutable Mutex diagnosticsMu_;
  std::deque<DiagnosticEvent> diagnosticEvents_ KN_GUARDED_BY(diagnosticsMu_);

  // Last member: stopped (every task joined) first on destruction.
  // The tick starts a short task every second (the expiry reminders' check): its thread waits
  // for the next one rather than ending.
  static constexpr Duration kBackgroundThreadKeep = std::chrono::seconds(5);
  TaskGroup tasks_;
};

}  // namespace kestrove::desktop
