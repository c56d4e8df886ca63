// The synchronisation of the logged-in session with the operator's panel. An account sync fetches
// the account and judges its restrictions; a full sync also fetches the subscription, parses the
// node list, builds the authorisation snapshot and hands it to the controller to commit.
//
// One sync runs at a time: callers join the running one, and a full request that arrives during
// an account sync (or a cancelled one) runs right after it on the same task. The API endpoints
// are tried in the endpoint pool's order; the next one is tried only on failures that mean this
// endpoint cannot serve now. The network phase of a sync is bounded by one 20 s budget and the
// parse by 3 s. After a failed sync further syncs are refused for an exponentially growing,
// jittered time.
//
// The coordinator changes nothing of the controller's directly: results travel through
// `SyncHooks`, each carrying the session generation the sync started with, so the controller can
// refuse what belongs to an older login. A sync that is no longer current (a `Cancel`, a new login,
// a logout) ends as "CANCELLED" and reports nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/error_code.h"
#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/panel/endpoint_pool.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/panel/subscription.h"

namespace kestrove::desktop {

// The bound of the network phase of one sync (every endpoint attempt up to the downloaded body).
inline constexpr Duration kSyncNetworkBudget = std::chrono::seconds(20);
// The bound of the parse of a downloaded body.
inline constexpr Duration kSyncParseBound = std::chrono::seconds(3);
// The snapshot age used when no policy is in force.
inline constexpr std::int64_t kDefaultSnapshotAgeSec = 604800;
// Back-off after a failed sync: the first delay, doubled per further failure up to the longest.
inline constexpr std::int64_t kSyncFirstBackoffMs = 30000;
inline constexpr std::int64_t kSyncLongestBackoffMs = 300000;

// The callbacks through which the coordinator reads the controller's state and reports to it.
// Hooks run on the coordinator's task without its lock held, except `Now` (see there), and must
// not wait for a `Request` to end.
struct SyncHooks {
  // The current session; none makes a sync end at once without effect. Required.
  std::function<std::optional<::kestrove::desktop::Session>()> Session;
  // The active policy (endpoint order, maximum snapshot age), or none.
  std::function<std::optional<::kestrove::desktop::Policy>()> Policy;
  // Unix milliseconds of the conservative clock; absent: the wall clock of the coordinator's
  // `Clock`. Also called under the coordinator's lock, so it must not call back into it.
  std::function<std::int64_t()> Now;
  // The committed snapshot. Part of the controller's wiring; the coordinator never calls it.
  std::function<std::optional<::kestrove::desktop::Snapshot>()> Snapshot;
  // Used only when `AccountCurrent` is absent.
  std::function<void(const ::kestrove::desktop::Account&)> Account;
  // Used only when `RestrictCurrent` is absent.
  std::function<void(ErrorCode)> Restrict;
  // Stores and installs a new snapshot; an error fails the sync. Required for full syncs.
  std::function<Status(const Context&, const ::kestrove::desktop::Snapshot&)> Commit;
  // Used only when `DoneCurrent` is absent; nothing means success.
  std::function<void(std::optional<ErrorCode>)> Done;
  // Parses a downloaded body (shared, so a parse worker that outlives the call still owns it).
  // Required for full syncs.
  std::function<Result<ParsedNodes>(const Context&, std::shared_ptr<const std::string>,
                                    const SubscriptionDescriptor&)>
      Parse;
  // Takes the fresh account of the session with this generation; false when it is stale or the
  // controller is closing.
  std::function<bool(const std::string& generation, const ::kestrove::desktop::Account&)>
      AccountCurrent;
  // Records a sticky restriction for the session with this generation (for "AUTH_INVALID" the
  // controller also ends the session and calls `Cancel`); false when stale or closing.
  std::function<bool(const std::string& generation, ErrorCode)> RestrictCurrent;
  // The end of a sync of the session with this generation; nothing means success.
  std::function<void(const std::string& generation, std::optional<ErrorCode>)> DoneCurrent;
};

class SyncCoordinator {
 public:
  // `panel` and `pool` must not be null. `clock` runs the budget and parse limits (and is the wall
  // clock when `hooks.Now` is absent); `random` jitters the back-off; both must outlive the
  // coordinator. `joined`, when given, is called (without the lock) each time a caller joins a
  // sync already in progress, just before it starts waiting; tests use it to order races.
  SyncCoordinator(BuildConfig build, std::shared_ptr<Panel> panel,
                  std::shared_ptr<EndpointPool> pool, SyncHooks hooks, Clock& clock,
                  RandomSource& random = osRandom(), std::function<void()> joined = {});
  // Cancels the sync in progress and waits for the coordinator's task to end. Hooks may still be
  // called until then; nothing is reported for the cancelled sync.
  ~SyncCoordinator();
  SyncCoordinator(const SyncCoordinator&) = delete;
  SyncCoordinator& operator=(const SyncCoordinator&) = delete;

  // Joins the running sync or starts one, and waits for its end (and that of a full sync queued
  // behind it). Succeeds whatever the sync's outcome, which is reported only through the hooks;
  // "CANCELLED" when `ctx` ends first, and the sync goes on.
  Status Request(const Context& ctx, bool full);

  // Abandons the sync in progress (it notices at its next check and ends without reporting) and
  // any full sync queued behind it. The back-off state is kept.
  void Cancel();

  // Unix milliseconds before which no request is sent; 0 when not blocked.
  std::int64_t blockedUntil() const;

 private:
  struct Completion;
  struct Run;

  void run(const std::shared_ptr<Completion>& completion, bool full);
  void execute(bool full);
  Status attempts(Run& sync, const std::vector<APIEndpoint>& candidates, bool full);
  Status attempt(Run& sync, const std::string& endpoint, bool full);
  Result<std::string> download(Run& sync, const std::string& endpoint,
                               SubscriptionDescriptor& descriptor);
  Result<ParsedNodes> parse(Run& sync, std::shared_ptr<const std::string> body,
                            const SubscriptionDescriptor& descriptor);
  void finish(Run& sync, const Status& result);

  // Whether the sync may still act: its contexts alive (the budget only until the body is in),
  // no `Cancel` or newer sync since it started, and the same login.
  bool current(const Run& sync) const;
  // The part of `current` that decides whether the outcome is still reported.
  bool sameSyncAndLogin(const Run& sync) const;
  Status check(const Run& sync) const;

  std::int64_t now() const;
  bool acceptAccount(const std::string& generation, const Account& account) const;
  bool restrict(const std::string& generation, ErrorCode code) const;

  const BuildConfig build_;
  const std::shared_ptr<Panel> panel_;
  const std::shared_ptr<EndpointPool> pool_;
  const SyncHooks hooks_;
  Clock& clock_;
  RandomSource& random_;
  const std::function<void()> joined_;

  mutable Mutex mu_;
  std::shared_ptr<Completion> running_ KN_GUARDED_BY(mu_);
  // Cancels the outer context of the sync in progress.
  std::shared_ptr<CancelSource> cancel_ KN_GUARDED_BY(mu_);
  std::int64_t sequence_ KN_GUARDED_BY(mu_) = 0;
  bool pendingFull_ KN_GUARDED_BY(mu_) = false;
  bool activeFull_ KN_GUARDED_BY(mu_) = false;
  bool cancelled_ KN_GUARDED_BY(mu_) = false;
  std::int64_t blockedUntil_ KN_GUARDED_BY(mu_) = 0;
  std::int64_t failures_ KN_GUARDED_BY(mu_) = 0;

  // Last member: destroyed (stopped and joined) before everything the task uses.
  TaskGroup tasks_;
};

}  // namespace kestrove::desktop
