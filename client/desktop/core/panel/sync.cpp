/*
 * Runs one panel sync at a time on a background task and lets further callers wait for the one
 * already running. The task takes the session, tries the candidate endpoints in order and, for a
 * full sync, goes on from the account to download, parse and commit a snapshot; the outcome then
 * sets the backoff and goes to the hooks. A mutex guards the state shared by callers, cancellation
 * and the task. A sync's results count only while its sequence number is the latest and the
 * session still has the generation it started with, so this is tested again after the slow steps.
 */
#include "client/desktop/core/panel/sync.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/snapshot.h"

namespace kestrove::desktop {

// Closed once, when the running sync and any full sync queued behind it have ended.
struct SyncCoordinator::Completion {
  Signal done;
};

// One sync on the coordinator's task. Only that task touches it, apart from `Cancel`, which
// reaches the outer context through its own shared handle.
struct SyncCoordinator::Run {
  // Members are initialised in declaration order, so `outer` must stay declared before `budget`,
  // whose context is built from it.
  Run(Session s, const Context& parent, Clock& clock)
      : session(std::move(s)),
        outer(std::make_shared<CancelSource>(parent)),
        budget(outer->context(), clock, kSyncNetworkBudget) {}

  std::int64_t number = 0;
  Session session;
  std::shared_ptr<CancelSource> outer;
  // A child of `outer` that ends 20 s after the start; cancelled once the body is in.
  CancelSource budget;
  bool downloaded = false;
  // The failing attempt has already reported its restriction through the hooks.
  bool restricted = false;

  // `downloaded` has to be set before the budget is cancelled on purpose, or that cancel would
  // read as an expiry. Ending `outer` ends the budget too, so a caller that needs to tell the two
  // apart must also test `outer`.
  bool budgetExpired() const { return !downloaded && budget.context().done(); }
};

namespace {

bool switchesEndpoint(ErrorCode code) {
  return code == ErrorCode::CONTROL_UNAVAILABLE || code == ErrorCode::SUBSCRIPTION_INVALID;
}

// A sum can only overflow when both operands have the same sign, so the sign of `b` tells which
// limit to return.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

SyncCoordinator::SyncCoordinator(BuildConfig build, std::shared_ptr<Panel> panel,
                                 std::shared_ptr<EndpointPool> pool, SyncHooks hooks, Clock& clock,
                                 RandomSource& random, std::function<void()> joined)
    : build_(std::move(build)),
      panel_(std::move(panel)),
      pool_(std::move(pool)),
      hooks_(std::move(hooks)),
      clock_(clock),
      random_(random),
      joined_(std::move(joined)) {}

// The cancel comes first: it drops a queued full sync and ends the running one's context before
// the tasks are stopped.
SyncCoordinator::~SyncCoordinator() {
  Cancel();
  tasks_.stop();
}

// Success means only that the awaited work has ended, not that it went well; the outcome itself
// goes to the hooks. `ctx` limits the caller's wait, not the sync.
Status SyncCoordinator::Request(const Context& ctx, bool full) {
  std::shared_ptr<Completion> completion;
  bool joining = false;
  {
    MutexLock lock(mu_);
    if (running_) {
      completion = running_;
      joining = true;
      // An uncancelled full sync already serves this caller; a light or cancelled one does not, so
      // a full one is queued. The flag merges requests: three full requests during a light sync
      // lead to one more sync, and all of them wait on the same completion.
      if (full && (!activeFull_ || cancelled_)) pendingFull_ = true;
    } else {
      completion = std::make_shared<Completion>();
      running_ = completion;
      activeFull_ = full;
      // The lock is held across the spawn, so no other caller can join before it is known whether
      // the task started.
      const bool started =
          tasks_.spawn([this, completion, full](const Context&) { run(completion, full); });
      if (!started) {
        // Stopping: nothing will run, so nobody may be left waiting.
        running_.reset();
        activeFull_ = false;
        completion->done.fire();
      }
    }
  }
  if (joining && joined_) joined_();
  if (!completion->done.wait(ctx)) return NewAppError(ErrorCode::CANCELLED);
  return okStatus();
}

void SyncCoordinator::Cancel() {
  std::shared_ptr<CancelSource> outer;
  {
    MutexLock lock(mu_);
    // Makes the running sync's number stale. If sync 7 is running, this leaves 8 and the next sync
    // takes 9, so sync 7 reports nothing and leaves the backoff alone.
    ++sequence_;
    cancelled_ = true;
    outer = cancel_;
    pendingFull_ = false;
  }
  // Ended outside the lock: the context runs its done-callbacks on this thread.
  if (outer) outer->cancel();
}

std::int64_t SyncCoordinator::blockedUntil() const {
  MutexLock lock(mu_);
  return blockedUntil_;
}

void SyncCoordinator::run(const std::shared_ptr<Completion>& completion, bool full) {
  execute(full);
  for (;;) {
    {
      // Testing the queue and clearing `running_` under one lock loses no request: a full request
      // either sets the flag before this test or finds nothing running and starts its own task.
      MutexLock lock(mu_);
      if (!pendingFull_) {
        running_.reset();
        activeFull_ = false;
        break;
      }
      pendingFull_ = false;
      activeFull_ = true;
    }
    execute(true);
  }
  completion->done.fire();
}

void SyncCoordinator::execute(bool full) {
  std::optional<Session> session = hooks_.Session ? hooks_.Session() : std::nullopt;
  // Without a session no number is taken, no outcome is reported and the backoff stays as it is.
  if (!session) return;

  // The outer context belongs to the sync alone, never to a caller, so a caller that stops
  // waiting does not end it; only `Cancel` and the coordinator's destruction do.
  Run sync(std::move(*session), tasks_.context(), clock_);

  std::int64_t blocked = 0;
  {
    MutexLock lock(mu_);
    // Number and handle change under one lock, so a later `Cancel` ends the very sync whose number
    // it makes stale.
    sync.number = ++sequence_;
    cancel_ = sync.outer;
    cancelled_ = false;
    blocked = blockedUntil_;
  }

  Status result;
  const std::int64_t start = now();
  // Within the backoff no endpoint is contacted; the error carries the time left, so a start at
  // 10000 with a block until 25000 gives 15000.
  if (start < blocked) {
    result = NewRateLimited(blocked - start);
  } else {
    std::optional<Policy> policy = hooks_.Policy ? hooks_.Policy() : std::nullopt;
    std::vector<APIEndpoint> candidates = pool_->Candidates(policy ? &*policy : nullptr);
    if (candidates.empty()) {
      result = NewAppError(build_.deploymentVerified ? ErrorCode::CONTROL_UNAVAILABLE
                                                     : ErrorCode::CONFIGURATION_REQUIRED);
    } else {
      result = withoutExceptions(ErrorCode::CONTROL_UNAVAILABLE,
                                 [&] { return attempts(sync, candidates, full); });
    }
  }
  finish(sync, result);
}

Status SyncCoordinator::attempts(Run& sync, const std::vector<APIEndpoint>& candidates, bool full) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& endpoint = candidates[i].id;
    sync.restricted = false;
    Status attempted = attempt(sync, endpoint, full);
    if (attempted.ok()) return attempted;
    // An ended context can surface as any error code, so it is tested before the code is read.
    // `finish` later tells an expired budget from a real cancellation.
    if (sync.outer->context().done() || sync.budgetExpired()) {
      return NewAppError(ErrorCode::CANCELLED);
    }
    if (!current(sync)) return NewAppError(ErrorCode::CANCELLED);
    const ErrorCode code = CodeOf(attempted.error());
    // A restriction found in the account was reported by the attempt itself.
    if (code == ErrorCode::AUTH_INVALID && !sync.restricted &&
        !restrict(sync.session.generation, code)) {
      return NewAppError(ErrorCode::CANCELLED);
    }
    // Once the body is in, the budget is cancelled and no other endpoint could be asked, so a
    // later failure ends the sync without counting against this endpoint. Before that,
    // CONTROL_UNAVAILABLE from the first of two candidates marks it as failed and moves on to the
    // second.
    if (sync.downloaded || !switchesEndpoint(code)) return attempted;
    pool_->Failure(endpoint);
    if (i + 1 == candidates.size()) return attempted;
  }
  return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);  // not reached: the list is not empty
}

Status SyncCoordinator::attempt(Run& sync, const std::string& endpoint, bool full) {
  const std::string& generation = sync.session.generation;
  KN_TRY(check(sync));
  KN_ASSIGN_OR_RETURN(Account account,
                      panel_->FetchAccount(sync.budget.context(), endpoint, sync.session));
  KN_TRY(check(sync));
  // An answer for another account never reaches the hooks; the error code makes `attempts` try the
  // next endpoint.
  if (account.accountId != sync.session.accountId) {
    return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  }
  if (!acceptAccount(generation, account)) return NewAppError(ErrorCode::CANCELLED);
  if (std::optional<ErrorCode> restriction = Restriction(now(), account)) {
    sync.restricted = true;
    if (!restrict(generation, *restriction)) return NewAppError(ErrorCode::CANCELLED);
    return NewAppError(*restriction);
  }
  if (!full) {
    pool_->Success(endpoint);
    return okStatus();
  }

  // `download` overwrites this on its retry, so `parse` gets the descriptor the body was fetched
  // with.
  SubscriptionDescriptor descriptor;
  KN_ASSIGN_OR_RETURN(std::string body, download(sync, endpoint, descriptor));
  KN_TRY(check(sync));
  // The body is in: the network budget no longer applies to this sync.
  sync.downloaded = true;
  sync.budget.cancel();

  KN_ASSIGN_OR_RETURN(
      ParsedNodes parsed,
      parse(sync, std::make_shared<const std::string>(std::move(body)), descriptor));
  KN_TRY(check(sync));
  if (account.serviceAllowed != "yes") return NewAppError(ErrorCode::NO_SERVICE);

  // One time serves both the snapshot and the second restriction test, which is needed because
  // time has passed since the account was first tested.
  const std::int64_t at = now();
  std::optional<Policy> policy = hooks_.Policy ? hooks_.Policy() : std::nullopt;
  const std::int64_t maxAge = policy ? policy->refresh.maxSnapshotAgeSec : kDefaultSnapshotAgeSec;
  KN_ASSIGN_OR_RETURN(
      Snapshot snapshot,
      CreateSnapshot(build_, sync.session, account, std::move(parsed), at, maxAge, sync.number));
  if (std::optional<ErrorCode> restriction = Restriction(at, account)) {
    return NewAppError(*restriction);
  }

  KN_TRY(check(sync));
  if (!hooks_.Commit) return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  // Takes the outer context, as the budget's has already ended.
  KN_TRY(hooks_.Commit(sync.outer->context(), snapshot));
  KN_TRY(check(sync));
  pool_->Success(endpoint);
  return okStatus();
}

// The descriptor and the body; a node list refused for its credential is fetched once more with a
// fresh descriptor.
Result<std::string> SyncCoordinator::download(Run& sync, const std::string& endpoint,
                                              SubscriptionDescriptor& descriptor) {
  // Both rounds share this one budget, so the retry gains no extra time.
  const Context& ctx = sync.budget.context();
  KN_ASSIGN_OR_RETURN(descriptor, panel_->FetchSubscriptionDescriptor(ctx, endpoint, sync.session));
  KN_TRY(check(sync));
  Result<std::string> body = panel_->FetchNodes(ctx, descriptor);
  if (body.ok() || CodeOf(body.error()) != ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID) {
    return body;
  }
  KN_TRY(check(sync));
  KN_ASSIGN_OR_RETURN(descriptor, panel_->FetchSubscriptionDescriptor(ctx, endpoint, sync.session));
  KN_TRY(check(sync));
  return panel_->FetchNodes(ctx, descriptor);
}

Result<ParsedNodes> SyncCoordinator::parse(Run& sync, std::shared_ptr<const std::string> body,
                                           const SubscriptionDescriptor& descriptor) {
  if (!hooks_.Parse) return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  // Derived from `outer`, because the network budget is already cancelled by now.
  CancelSource bounded(sync.outer->context(), clock_, kSyncParseBound);
  Result<ParsedNodes> parsed = hooks_.Parse(bounded.context(), std::move(body), descriptor);
  // Tested even when parsing succeeded, so a result that arrives after the bound is discarded.
  if (bounded.context().done()) {
    // A parse that ran out of time counts as an unreadable subscription.
    return NewAppError(sync.outer->context().done() ? ErrorCode::CANCELLED
                                                    : ErrorCode::SUBSCRIPTION_INVALID);
  }
  return parsed;
}

// Settles the outcome, then the backoff, then calls the hooks, so a hook that reads `blockedUntil`
// sees the new value. A sync that is stale or belongs to an earlier login changes neither the
// backoff nor the hooks' view.
void SyncCoordinator::finish(Run& sync, const Status& result) {
  std::optional<ErrorCode> outcome;
  if (!result.ok()) outcome = CodeOf(result.error());
  const bool reported = sameSyncAndLogin(sync);
  Status reportedResult = result;
  if (outcome == ErrorCode::CANCELLED && reported && !sync.outer->context().done() &&
      sync.budgetExpired()) {
    // The sync ran out of time: that is a failure of the panel, not a cancellation.
    outcome = ErrorCode::CONTROL_UNAVAILABLE;
    reportedResult = NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  }

  const bool backsOff = reported && outcome && *outcome != ErrorCode::CANCELLED;
  // Drawn before the lock: the random source may be slow.
  std::uint64_t draw = 0;
  if (backsOff) {
    std::array<std::uint8_t, 8> bytes{};
    // A failing source leaves the middle of the jitter range.
    if (random_.fill(bytes).ok()) {
      std::memcpy(&draw, bytes.data(), bytes.size());
    } else {
      // Bit 52 alone gives `u` = 0.5 below, hence a factor of 1.0.
      draw = std::uint64_t{1} << 52;
    }
  }
  {
    MutexLock lock(mu_);
    if (reported && !outcome) {
      failures_ = 0;
      blockedUntil_ = 0;
    } else if (backsOff) {
      const std::int64_t n = failures_;
      failures_ = saturatingAdd(failures_, 1);
      // Doubles with each failure in a row: the first waits the base delay, the second twice that,
      // the fifth and later 16 times, each capped at the longest. Limiting the shift to 4 keeps a
      // large failure count from overflowing it.
      const std::int64_t nominal =
          std::min(kSyncFirstBackoffMs << std::min<std::int64_t>(n, 4), kSyncLongestBackoffMs);
      // The low 53 bits fit a double exactly and give 0 <= `u` < 1, so a nominal 1000 ms becomes
      // roughly 900 to 1100 ms.
      const double u = static_cast<double>(draw & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
      auto delay = static_cast<std::int64_t>(static_cast<double>(nominal) * (0.9 + 0.2 * u));
      // A longer wait carried by the error wins over the computed delay, and no jitter is applied
      // to it.
      if (std::optional<AppError> app = AsAppError(reportedResult.error())) {
        delay = std::max(delay, app->RetryAfterMs);
      }
      blockedUntil_ = saturatingAdd(now(), delay);
    }
    if (sequence_ == sync.number) cancel_.reset();
  }

  if (reported) {
    if (hooks_.DoneCurrent) {
      hooks_.DoneCurrent(sync.session.generation, outcome);
    } else if (hooks_.Done) {
      hooks_.Done(outcome);
    }
  }
  sync.budget.cancel();
  sync.outer->cancel();
}

// The lock is released before the session hook is called.
bool SyncCoordinator::sameSyncAndLogin(const Run& sync) const {
  {
    MutexLock lock(mu_);
    if (sequence_ != sync.number) return false;
  }
  std::optional<Session> session = hooks_.Session ? hooks_.Session() : std::nullopt;
  return session && session->generation == sync.session.generation;
}

bool SyncCoordinator::current(const Run& sync) const {
  if (sync.outer->context().done() || sync.budgetExpired()) return false;
  return sameSyncAndLogin(sync);
}

Status SyncCoordinator::check(const Run& sync) const {
  if (!current(sync)) return NewAppError(ErrorCode::CANCELLED);
  return okStatus();
}

// `finish` calls this with the lock held.
std::int64_t SyncCoordinator::now() const {
  return hooks_.Now ? hooks_.Now() : clock_.wallMs();
}

// False means the account no longer belongs to the current login, and the attempt ends as
// cancelled. The plain hook cannot refuse, so it counts as accepted.
bool SyncCoordinator::acceptAccount(const std::string& generation, const Account& account) const {
  if (hooks_.AccountCurrent) return hooks_.AccountCurrent(generation, account);
  if (hooks_.Account) hooks_.Account(account);
  return true;
}

// Follows the same pattern as `acceptAccount`: false makes the caller end the sync as cancelled
// instead of passing on the code.
bool SyncCoordinator::restrict(const std::string& generation, ErrorCode code) const {
  if (hooks_.RestrictCurrent) return hooks_.RestrictCurrent(generation, code);
  if (hooks_.Restrict) hooks_.Restrict(code);
  return true;
}

}  // namespace kestrove::desktop
