// The controller's larger operations, shared by the commands and the life cycle: connect, node
// probes, the policy and update checks, the download page, and diagnostics reports.
#include <atomic>
#include <set>
#include <unordered_map>
#include <utility>

#include "client/base/url.h"
#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/url.h"
#include "client/desktop/core/connection/node_selection.h"

namespace kestrove::desktop {
namespace {

Error code(ErrorCode c) { return NewAppError(c); }

// Whole milliseconds are cut toward zero, not rounded, so 1999 microseconds count as 1.
std::int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// JSON numbers are built from decimal text, so the 64-bit integer is written out digit by digit
// and never passes through a floating-point value here.
JSONValue number(std::int64_t value) { return JSONValue::number(std::to_string(value)); }

}  // namespace

// A node must be compatible and carry both TCP and UDP whatever the policy says. With a policy,
// the first operation that names the node decides, and a node that no operation names stays
// allowed. Both the connect check and the probe checks ask this, so a new condition added here
// affects connecting and probing alike.
bool Controller::connectable(const ProxyNode& node, const std::optional<Policy>& policy) const {
  if (!node.compatible || !node.tcp || !node.udp) return false;
  if (!policy) return true;
  for (const NodeOperation& operation : policy->nodeOperations) {
    if (operation.nodeId == node.id) return !operation.disabledForConnection;
  }
  return true;
}

// ---- Connect ----------------------------------------------------------------------------------

Status Controller::connect(const Context& ctx) {
  // Copies what it needs under mu_, works with the lock released, and compares the copied
  // generations with the live ones after each slow step. A mismatch ends in CANCELLED, so a
  // connect that a newer intent, session or policy has overtaken does not go on with old data.
  std::string generation;
  std::uint64_t intent = 0;
  std::uint64_t policyGeneration = 0;
  std::uint64_t networkGeneration = 0;
  std::vector<ProxyNode> nodes;
  std::optional<std::string> preferred;
  std::optional<std::string> last;
  {
    const std::optional<Policy> policy = policy_->Active();
    MutexLock lock(mu_);
    if (closing_) return code(ErrorCode::CANCELLED);
    if (std::optional<ErrorCode> closed = gateLocked()) return code(*closed);
    if (maintenance(conservative_.Now(), policy)) return code(ErrorCode::CONTROL_UNAVAILABLE);
    // session_ and snapshot_ are dereferenced unchecked, so these lines must stay behind the
    // gateLocked() test and under the same lock.
    generation = session_->generation;
    intent = intentGeneration_;
    policyGeneration = policy_->Generation();
    networkGeneration = network_->View().Generation;
    nodes = snapshot_->nodes;
    preferred = preferences_.nodeId;
    last = actualNode_;
  }

  NetworkDriver& driver = network_->driver();
  // A driver that offers DriverReadiness gets one chance to become ready. Verified() is asked
  // again afterwards, because an ok from EnsureReady() alone does not let the connect continue.
  if (!driver.Verified()) {
    if (auto* readiness = offeredOperation<DriverReadiness>(driver)) {
      KN_TRY(readiness->EnsureReady(ctx));
    }
  }
  if (!driver.Verified()) return code(ErrorCode::COMPONENTS_UNAVAILABLE);

  // Check A compares the live state with the copies taken at the start. If intentGeneration_ was 4
  // then and is 5 now, the attempt is over. It takes mu_ itself, so it must be called with the
  // lock free.
  auto checkA = [&] {
    MutexLock lock(mu_);
    return intentGeneration_ == intent && !ctx.done() && sessionCurrentLocked(generation) &&
           !gateLocked() && policy_->Generation() == policyGeneration &&
           network_->View().Generation == networkGeneration;
  };
  if (!checkA()) return code(ErrorCode::CANCELLED);

  // The policy is read again because getting the driver ready may have taken a while.
  // policyInForce points into this local optional, which has to outlive both SelectNode and
  // ConnectionPool.
  const std::optional<Policy> policy = policy_->Active();
  const Policy* policyInForce = policy ? &*policy : nullptr;
  SelectionHints hints;
  hints.chosen = preferred.value_or("");
  hints.last = last.value_or("");
  KN_ASSIGN_OR_RETURN(ProxyNode selected, SelectNode(nodes, policyInForce, hints, deps_.Probe,
                                                     ctx, clock_, tasks_));
  if (!checkA()) return code(ErrorCode::CANCELLED);

  Candidate candidate;
  {
    // Choosing a node may probe over the network, so the state is tested once more under the lock
    // that reads the mode and the expiry. Both values in the candidate are therefore those of this
    // moment, not of the start.
    MutexLock lock(mu_);
    if (closing_ || !sessionCurrentLocked(generation) || !snapshot_ ||
        intentGeneration_ != intent) {
      return code(ErrorCode::CANCELLED);
    }
    candidate.Mode = preferences_.mode;
    candidate.AuthorizedUntil = snapshot_->usableUntil;
  }
  // This uses the copy that also guided the selection, so the flag agrees with how the node was
  // chosen even if the preference changes meanwhile.
  candidate.Automatic = !preferred.has_value();
  candidate.Rules = deps_.Resources ? deps_.Resources->Rules() : protocol::Rules{};
  candidate.Pool = ConnectionPool(nodes, candidate.Automatic, policyInForce, selected);
  candidate.Node = selected;

  // Check B is handed to the network layer for use during the connect. Unlike check A it leaves
  // out the network generation and ctx, and it asks whether the current policy still allows the
  // chosen node. It holds selected by reference, so it must not be kept after this method returns.
  auto checkB = [this, intent, generation, policyGeneration, &selected] {
    const std::optional<Policy> now = policy_->Active();
    MutexLock lock(mu_);
    return intentGeneration_ == intent && sessionCurrentLocked(generation) && !gateLocked() &&
           policy_->Generation() == policyGeneration && connectable(selected, now);
  };
  KN_TRY(network_->Connect(ctx, candidate, checkB));
  {
    // actualNode_ is written only if the session and intent are still the ones that asked.
    // Otherwise control falls through to the disconnect, which gets a background context so that a
    // cancelled ctx does not cut the undo short.
    MutexLock lock(mu_);
    if (!closing_ && sessionCurrentLocked(generation) && intentGeneration_ == intent) {
      actualNode_ = selected.id;
      return okStatus();
    }
  }
  // The transaction succeeded for a user, session or intent that is gone: undo it at once.
  (void)network_->Disconnect(Context::background());
  return code(ErrorCode::CANCELLED);
}

// Builds one event from the network status and the controller's state, and does nothing without
// telemetry. Optional facts are left out rather than sent as null: the code appears only on
// failure, the node only if it is found in the snapshot.
void Controller::recordConnect(const Status& result, Duration elapsed) {
  if (!deps_.Telemetry) return;
  const NetworkStatus status = network_->View();
  JSONValue event = JSONValue::object({
      {"ok", JSONValue::boolean(result.ok())},
      {"ms", number(wholeMillis(elapsed))},
      {"stage", JSONValue::string(status.Stage)},
      {"helper", JSONValue::boolean(network_->driver().Verified())},
  });
  if (!result.ok()) event.set("code", JSONValue::string(std::string(codeName(CodeOf(result.error())))));
  {
    MutexLock lock(mu_);
    event.set("mode", JSONValue::string(preferences_.mode));
    event.set("automatic", JSONValue::boolean(!preferences_.nodeId.has_value()));
    if (snapshot_) {
      event.set("nodes", number(static_cast<std::int64_t>(snapshot_->nodes.size())));
      // The recorded node goes before the preferred one. With neither, or with an id the snapshot
      // no longer holds, the event carries no node or protocol.
      const std::optional<std::string>& id = actualNode_ ? actualNode_ : preferences_.nodeId;
      if (id) {
        for (const ProxyNode& node : snapshot_->nodes) {
          if (node.id != *id) continue;
          event.set("node", JSONValue::string(node.name));
          event.set("protocol",
                    JSONValue::string(node.protocol + "/" + node.transport + "/" + node.security));
          break;
        }
      }
    }
  }
  if (status.Proof) {
    event.set("tcp", JSONValue::boolean(status.Proof->TCP));
    event.set("dns", JSONValue::boolean(status.Proof->DNS));
    event.set("udp", JSONValue::boolean(status.Proof->UDP));
    event.set("ipv6", JSONValue::boolean(status.Proof->IPv6));
  }
  deps_.Telemetry->Record("connect", event, !result.ok());
}

// Optimistic update: copy the preferences with their generation, change the copy, and let
// savePreferences refuse it if another change came first. No context is passed, so the save guard
// has no cancellation to look at.
void Controller::rememberConnected(bool value) {
  for (;;) {
    Preferences next;
    std::uint64_t generation = 0;
    {
      MutexLock lock(mu_);
      // Tested again on each round, since the change that overtook this one may already have set
      // the wanted value.
      if (preferences_.autoConnect == value) return;
      next = preferences_;
      generation = preferencesGeneration_;
    }
    next.autoConnect = value;
    bool stale = false;
    if (savePreferences(next, generation, nullptr, stale).ok()) break;
    // A failed save leaves the preference as it was; one that another change overtook is tried
    // again on top of that change.
    if (!stale) return;
  }
  emit();
}

// Three-way merge: a field changes only where wanted differs from base, and otherwise keeps its
// current value. If the caller changed just the theme while autoConnect was switched on elsewhere,
// the result has the new theme and autoConnect on. Where both sides changed a field, wanted wins.
Preferences mergedPreferences(const Preferences& base, const Preferences& wanted,
                              const Preferences& current) {
  Preferences next = current;
  // Mode and node move as a pair. If wanted changes only the mode, its nodeId still replaces the
  // current one, so the result never mixes the mode of one choice with the node of another.
  if (wanted.mode != base.mode || wanted.nodeId != base.nodeId) {
    next.mode = wanted.mode;
    next.nodeId = wanted.nodeId;
  }
  if (wanted.autoConnect != base.autoConnect) next.autoConnect = wanted.autoConnect;
  if (wanted.launchAtLogin != base.launchAtLogin) next.launchAtLogin = wanted.launchAtLogin;
  if (wanted.closeBehavior != base.closeBehavior) next.closeBehavior = wanted.closeBehavior;
  if (wanted.theme != base.theme) next.theme = wanted.theme;
  return next;
}

Status Controller::savePreferences(const Preferences& next, std::uint64_t generation,
                                   const Context* ctx, bool& stale) {
  // The new preferences take effect in memory at the moment the store replaces its file (the
  // store's saves are serialised and its guard runs just before the replacement), so memory and
  // file change together and a save built from an older copy is refused.
  stale = false;
  bool installed = false;
  Preferences previous;
  // Swaps the record and advances the generation in one locked step. Of two saves built at
  // generation 7, the first moves it to 8 and the second finds 8 and is marked stale. It locks
  // mu_, so savePreferences must be called without it.
  auto install = [&] {
    MutexLock lock(mu_);
    if (preferencesGeneration_ != generation) {
      stale = true;
      return false;
    }
    previous = std::exchange(preferences_, next);
    ++preferencesGeneration_;
    installed = true;
    return true;
  };
  // Cancellation is tested before the swap, so a cancelled save leaves memory untouched. It also
  // leaves stale false, which lets the caller tell it from a save that was overtaken.
  Status saved = deps_.Preferences->Save(next, [&] {
    if (ctx != nullptr && ctx->done()) return false;
    return install();
  });
  if (!saved.ok()) {
    if (installed) {
      // The file kept the old record although the guard let the new one through.
      MutexLock lock(mu_);
      // Roll back only if nobody has changed the preferences since the swap. The generation goes
      // forward again, for example 7, 8, then 9, so a copy taken while the unsaved record was in
      // memory is refused too.
      if (preferencesGeneration_ == generation + 1) {
        preferences_ = previous;
        ++preferencesGeneration_;
      }
    }
    return saved;
  }
  // A store that did not ask the guard.
  if (!installed && !install()) return NewAppError(ErrorCode::CANCELLED);
  return okStatus();
}

// ---- Node probes ------------------------------------------------------------------------------

Status Controller::probeNodes(const Context& ctx, const std::vector<std::string>& ids) {
  // Runs in three stages: validate and claim the batch under mu_, probe with a few workers while
  // the lock is free, then clear up what the batch left. A refused request claims nothing and does
  // not start the spacing period.
  std::vector<ProxyNode> selected;
  std::shared_ptr<CancelSource> batch;
  std::uint64_t mine = 0;
  std::string generation;
  std::uint64_t policyGeneration = 0;
  {
    const std::optional<Policy> policy = policy_->Active();
    MutexLock lock(mu_);
    if (std::optional<ErrorCode> closed = gateLocked()) return code(*closed);
    if (!deps_.Build.healthTargets || deps_.Build.healthTargets->size() < 2) {
      return code(ErrorCode::COMPONENTS_UNAVAILABLE);
    }
    const MonoTime nowMono = clock_.monotonicNow();
    // probeCancel_ doubles as the mark of a running batch. The spacing is counted from the start
    // of the last batch, not its end: were it 10 s, a request 4 s after that start would be told
    // to wait 6000 ms.
    if (probeCancel_) return code(ErrorCode::RATE_LIMITED);
    if (lastProbeBatch_ && nowMono - *lastProbeBatch_ < kProbeBatchSpacing) {
      return NewRateLimited(wholeMillis(kProbeBatchSpacing - (nowMono - *lastProbeBatch_)));
    }
    // The keys are views into the ids held by the snapshot, so this map must not outlive the lock.
    // The chosen nodes are copied into selected for the workers.
    std::unordered_map<std::string_view, const ProxyNode*> byId;
    byId.reserve(snapshot_->nodes.size());
    for (const ProxyNode& node : snapshot_->nodes) byId.emplace(node.id, &node);
    std::set<std::string_view> seen;
    for (const std::string& id : ids) {
      // Repeated ids are probed once: a, b, a gives a, b. One unknown or disallowed id refuses the
      // whole request.
      if (!seen.insert(id).second) continue;
      const auto found = byId.find(id);
      if (found == byId.end() || !connectable(*found->second, policy)) {
        return code(ErrorCode::NO_COMPATIBLE_NODES);
      }
      selected.push_back(*found->second);
    }
    // The local pointer keeps the context alive even if probeCancel_ is reset elsewhere, and mine
    // tells at the end whether that field still belongs to this batch.
    batch = std::make_shared<CancelSource>(ctx, clock_, kProbeBatchLimit);
    probeCancel_ = batch;
    mine = ++probeGeneration_;
    lastProbeBatch_ = nowMono;
    generation = session_->generation;
    policyGeneration = policy_->Generation();
  }
  const Context& batchCtx = batch->context();

  // Check P: the result still belongs to this batch, session, policy and node.
  auto stillCurrent = [&](const ProxyNode& node, const std::optional<Policy>& policy) {
    // The caller passes the policy in and must hold mu_. A node that kept its id but has a new
    // connection fingerprint counts as changed, so a result measured with the old settings is not
    // shown for the new ones.
    mu_.assertHeld();
    if (batchCtx.done() || !sessionCurrentLocked(generation) ||
        policy_->Generation() != policyGeneration || gateLocked() || !snapshot_ ||
        !connectable(node, policy)) {
      return false;
    }
    for (const ProxyNode& held : snapshot_->nodes) {
      if (held.id == node.id) return held.connectionFingerprint == node.connectionFingerprint;
    }
    return false;
  };

  std::atomic<std::size_t> next{0};
  auto worker = [&](const Context&) {
    // fetch_add gives each index to exactly one worker. With three nodes and two workers, indices
    // 0 to 2 are handed out once, and 3 and 4 end the loops.
    for (std::size_t i = next.fetch_add(1); i < selected.size(); i = next.fetch_add(1)) {
      const ProxyNode& node = selected[i];
      {
        const std::optional<Policy> policy = policy_->Active();
        MutexLock lock(mu_);
        if (!stillCurrent(node, policy)) return;
        probeResults_[node.id] = SavedProbe{node.connectionFingerprint, std::nullopt, "testing"};
      }
      emit();
      // The probe runs without mu_. An exception becomes an error here and so ends as "timeout",
      // like a node that answered as unhealthy.
      Result<ProbeResult> probed = withoutExceptions(
          ErrorCode::CONNECT_TIMEOUT, [&] { return deps_.Probe(batchCtx, node); });
      {
        const std::optional<Policy> policy = policy_->Active();
        MutexLock lock(mu_);
        // Checked again because the state may have moved during the probe. A result that fails the
        // check is dropped, and its "testing" entry is left for the clean-up after the workers.
        if (stillCurrent(node, policy)) {
          if (probed.ok() && probed->Healthy) {
            probeResults_[node.id] =
                SavedProbe{node.connectionFingerprint, probed->LatencyMs, "healthy"};
          } else {
            probeResults_[node.id] = SavedProbe{node.connectionFingerprint, std::nullopt, "timeout"};
          }
        }
      }
      emit();
    }
  };
  {
    TaskGroup workers;
    const std::size_t count = std::min(selected.size(), kProbeWorkers);
    for (std::size_t i = 0; i < count; ++i) workers.spawn(worker);
    // The workers use this frame's locals by reference, so all must have ended before the method
    // goes on. An empty id list starts none.
    workers.wait();
  }

  // Read before cancel(), which ends the context itself. In the other order every batch would be
  // reported as CANCELLED.
  const bool ended = batchCtx.done();
  batch->cancel();
  {
    MutexLock lock(mu_);
    if (probeGeneration_ == mine) probeCancel_.reset();
    // Entries still at "testing" have no result to come and would otherwise show a probe that
    // never ends. erase() returns the next iterator, so the loop does not step from a removed
    // element.
    for (auto it = probeResults_.begin(); it != probeResults_.end();) {
      it = it->second.state == "testing" ? probeResults_.erase(it) : std::next(it);
    }
  }
  emit();
  if (ended) return code(ErrorCode::CANCELLED);
  return okStatus();
}

// ---- Feeds ------------------------------------------------------------------------------------

void Controller::checkPolicy() {
  {
    // policyBusy_ lets one check run at a time, and a second call returns at once instead of
    // waiting. It is set and cleared under mu_, but the fetch between runs unlocked.
    MutexLock lock(mu_);
    if (policyBusy_ || closing_) return;
    policyBusy_ = true;
  }
  CancelSource limited(lifetime(), clock_, kPolicyCheckLimit);
  Result<FetchedPolicy> fetched =
      FetchPolicy(limited.context(), *deps_.HTTP, deps_.Build.policyUrls, *policy_, clock_);
  // Failures are silent: the policy in force stays.
  if (fetched.ok() && deps_.Resources) {
    // The rules are applied in a background task under that task's own context, because limited
    // ends with this method. The body is moved in so the task owns it.
    background([this, body = std::move(fetched->body)](const Context& life) {
      (void)deps_.Resources->Apply(life, body);
    });
  }
  {
    MutexLock lock(mu_);
    policyBusy_ = false;
  }
  emit();
}

Status Controller::checkUpdate(const Context& ctx) {
  std::shared_ptr<Future> mine;
  {
    MutexLock lock(mu_);
    if (closing_) return code(ErrorCode::CANCELLED);
    if (updateCheck_) {
      // A check is running: its outcome is this caller's too.
      std::shared_ptr<Future> running = updateCheck_;
      // The lock must be free before waiting: the running check needs mu_ to finish, so holding it
      // would block both. The copied pointer keeps the Future alive after updateCheck_ is reset.
      lock.unlock();
      return waitFor(ctx, running);
    }
    mine = std::make_shared<Future>();
    updateCheck_ = mine;
    updateStatus_ = kUpdateChecking;
  }
  emit();

  // The work sits in a lambda so that every early return, including those in KN_TRY, still reaches
  // the steps below. Returning from the method directly would leave updateCheck_ set, and later
  // callers would wait for a Future that never fires.
  Status result = [&]() -> Status {
    if (deps_.Build.updateFeedUrls.empty()) {
      MutexLock lock(mu_);
      updateStatus_ = kUpdateFeedMissing;
      return okStatus();
    }
    CancelSource check(ctx, clock_, kUpdateCheckLimit);
    Result<FetchedRelease> fetched =
        FetchRelease(check.context(), *deps_.HTTP, deps_.Build.updateFeedUrls, *release_, clock_);
    if (!fetched.ok()) {
      MutexLock lock(mu_);
      updateStatus_ = kUpdateFailed;
      return code(ErrorCode::UPDATE_VERIFY_FAILED);
    }
    const std::vector<UpdateCandidate> offers =
        SelectUpdate(deps_.Platform, deps_.Arch, deps_.Version, deps_.OSCompatible,
                     fetched->release.index);
    std::optional<protocol::Artifact> artifact;
    // Only the first offer is used. Select() is also called with no artifact, so the download side
    // hears of an empty result too.
    if (!offers.empty()) artifact = offers.front().artifact;
    if (deps_.Download) KN_TRY(deps_.Download->Select(artifact));
    MutexLock lock(mu_);
    if (closing_ || check.context().done()) return code(ErrorCode::CANCELLED);
    updateArtifact_ = artifact;
    if (!artifact) {
      updateStatus_ = kUpdateNone;
    } else if (manualUpdateLocked()) {
      updateStatus_ = "发现新版本 " + artifact->version + "，请从下载页安装";
    } else {
      updateStatus_ = "发现新版本 " + artifact->version + "，下载由你决定";
    }
    return okStatus();
  }();

  // The order matters: the result is stored before done fires, since waiters read it then, and
  // updateCheck_ is cleared first so that a caller arriving after the signal starts a new check.
  mine->result = result;
  {
    MutexLock lock(mu_);
    if (updateCheck_ == mine) updateCheck_.reset();
  }
  mine->done.fire();
  emit();
  return result;
}

Status Controller::openDownloadPage() {
  if (deps_.Build.trustedUpdateOrigins.empty()) return code(ErrorCode::CONFIGURATION_REQUIRED);
  Result<ParsedURL> origin = parseURL(deps_.Build.trustedUpdateOrigins.front());
  if (!origin.ok() || origin->scheme.empty() || origin->host.empty()) {
    return code(ErrorCode::CONFIGURATION_REQUIRED);
  }
  // Only scheme and host are kept, so an update origin with a path leads to the root page of its
  // host. The page must then also pass TrustedURL against the web origins before it is opened.
  const std::string page = origin->scheme + "://" + origin->host + "/";
  KN_ASSIGN_OR_RETURN(std::string trusted, TrustedURL(page, deps_.Build.trustedWebOrigins));
  Result<bool> opened = deps_.OpenExternal(trusted, "");
  if (!opened.ok()) return std::move(opened).error();
  return okStatus();
}

// ---- Reports ----------------------------------------------------------------------------------

JSONValue Controller::stateRow(const AppView& view) {
  JSONValue row = JSONValue::object({
      {"name", JSONValue::string("client")},
      {"kind", JSONValue::string("state")},
      {"connection", JSONValue::string(view.connection)},
      {"helper", JSONValue::boolean(view.helperReady)},
      {"sync", JSONValue::string(view.sync)},
      {"mode", JSONValue::string(view.preferences.mode)},
      {"automatic", JSONValue::boolean(!view.preferences.nodeId.has_value())},
      {"storage", JSONValue::string(view.storage)},
      {"rules", JSONValue::string(view.rules)},
      {"policy", JSONValue::string(view.policy)},
      {"update", JSONValue::string(view.update)},
  });
  // Values that are absent leave their key out of the row. From the account only the plan's name,
  // status and expiry are taken.
  if (view.error) row.set("error", JSONValue::string(*view.error));
  if (view.account) {
    row.set("plan", JSONValue::string(view.account->planName));
    row.set("planStatus", JSONValue::string(view.account->status));
    if (view.account->expiresAt) row.set("expiresAt", JSONValue::string(*view.account->expiresAt));
  }
  if (view.usableUntil) row.set("usableUntil", number(*view.usableUntil));
  return normalizeEvent(row);
}

Status Controller::sendReport(const Context& ctx, const std::string& note) {
  if (!deps_.Telemetry || !deps_.Telemetry->Enabled()) {
    return code(ErrorCode::CONFIGURATION_REQUIRED);
  }
  std::vector<ProxyNode> nodes;
  {
    MutexLock lock(mu_);
    // A report already on its way makes a second request succeed without sending anything, so each
    // path after this point has to move the status on from "sending".
    if (report_.status == "sending") return okStatus();
    report_ = ReportView{"sending", std::nullopt};
    if (snapshot_) nodes = snapshot_->nodes;
  }
  emit();
  // One time limit covers both the self-check and the upload, so a slow self-check leaves less
  // time for sending.
  CancelSource limited(ctx, clock_, kReportLimit);
  std::vector<JSONValue> checks;
  checks.push_back(stateRow(View()));
  if (deps_.SelfCheck) {
    std::vector<JSONValue> rows = deps_.SelfCheck(limited.context(), nodes);
    checks.insert(checks.end(), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
  }
  std::vector<JSONValue> events;
  {
    // diagnosticsMu_ guards the local events and is released before the upload. They follow the
    // telemetry events and are marked "local" to tell them apart.
    MutexLock lock(diagnosticsMu_);
    events = deps_.Telemetry->Recent(kReportRecentEvents);
    for (const DiagnosticEvent& event : diagnosticEvents_) {
      events.push_back(JSONValue::object({{"type", JSONValue::string("local")},
                                          {"stage", JSONValue::string(event.stage)},
                                          {"code", JSONValue::string(event.code)},
                                          {"time", JSONValue::string(event.at)}}));
    }
  }
  Result<std::string> sent = deps_.Telemetry->Report(limited.context(), note, events, checks);
  // Either outcome replaces "sending", which allows the next report. On success the view keeps the
  // string that Report() returned.
  MutexLock lock(mu_);
  if (!sent.ok()) {
    report_ = ReportView{"failed", std::nullopt};
    return std::move(sent).error();
  }
  report_ = ReportView{"sent", *sent};
  return okStatus();
}

}  // namespace kestrove::desktop
