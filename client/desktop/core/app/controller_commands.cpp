// The command surface: every user command parsed, guarded, run and answered with the view.
#include <utility>

#include "client/desktop/core/app/command.h"
#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/url.h"

namespace kestrove::desktop {
namespace {

Error code(ErrorCode c) { return NewAppError(c); }

// Runs `fn` when the scope ends.
template <typename F>
class OnExit {
 public:
  // The destructor also runs on early returns, so `login` can leave through KN_TRY at any step and
  // still be cleaned up. Copying is deleted because a second copy would run `fn_` twice.
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// Truncates toward zero: 1.9 ms gives 1.
std::int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Parse errors, the shutdown guard and the handler's own error all end up in the same `result`, so
// there is one success path and one failure path. The view is built after `emit` or `fail`, so the
// answer shows what the command did. `mu_` is released before `run` because the handlers lock it
// themselves.
CommandResult Controller::Command(const Context& ctx, std::string_view raw) {
  Status result = okStatus();
  Result<desktop::Command> parsed = ParseCommand(raw);
  if (!parsed.ok()) {
    result = std::move(parsed).error();
  } else {
    bool closing = false;
    {
      MutexLock lock(mu_);
      closing = closing_;
    }
    const std::string& type = parsed->Type;
    // This looks at `closing_` just once, before the handler starts. A handler that waits has to
    // check again by itself, as `login` does before it commits a session.
    if (closing && type != "state" && type != "disconnect" && type != "repair") {
      result = code(ErrorCode::CANCELLED);
    } else {
      result = run(ctx, *parsed);
    }
  }
  CommandResult answer;
  if (result.ok()) {
    emit();
    answer.ok = true;
    answer.state = View();
    return answer;
  }
  const ErrorCode failed = CodeOf(result.error());
  fail(failed);
  answer.ok = false;
  answer.error = failed;
  answer.state = View();
  return answer;
}

Status Controller::run(const Context& ctx, const desktop::Command& command) {
  const std::string& type = command.Type;
  if (type == "state") return okStatus();
  if (type == "sync") return manualSync(ctx);
  if (type == "login") return login(ctx, command);
  if (type == "logout") return logout(ctx);
  if (type == "repair") return repair(ctx);
  if (type == "report") return sendReport(ctx, command.Note);
  if (type == "connect") return connectCommand(ctx);
  if (type == "disconnect") return disconnectCommand(ctx);
  if (type == "open-link") return openLink(command.Link);
  if (type == "diagnostics") return exportDiagnostics();
  if (type == "preferences") return changePreferences(ctx, *command.Preferences);
  if (type == "probe-nodes") return probeNodes(ctx, command.NodeIDs);
  if (type == "check-update") return checkUpdate(ctx);
  // Without a download service there is nothing to pause or cancel, so both commands succeed,
  // unlike `downloadUpdate`, which reports an error.
  if (type == "pause-update") return deps_.Download ? deps_.Download->Pause() : okStatus();
  if (type == "cancel-update") return deps_.Download ? deps_.Download->Cancel() : okStatus();
  if (type == "install-update") return installUpdate(ctx);
  if (type == "renewal-return") return renewalReturn(ctx);
  if (type == "download-update") return downloadUpdate();
  return code(ErrorCode::INVALID_INPUT);
}

Status Controller::manualSync(const Context& ctx) {
  {
    MutexLock lock(mu_);
    // When logged out this succeeds without fetching and without using up the spacing, so a sync
    // right after a login is not refused because of it.
    if (!session_) return okStatus();
    const MonoTime nowMono = clock_.monotonicNow();
    // With a spacing of 10 s and a last sync 4 s ago, the error would carry 6000 ms. A refusal
    // leaves `lastManual_` alone, so repeated attempts do not prolong the wait. Check and update
    // share one lock, so two simultaneous syncs cannot both pass.
    if (lastManual_ && nowMono - *lastManual_ < kManualSyncSpacing) {
      return NewRateLimited(wholeMillis(kManualSyncSpacing - (nowMono - *lastManual_)));
    }
    lastManual_ = nowMono;
  }
  return refresh(ctx, true);
}

Status Controller::login(const Context& ctx, const desktop::Command& command) {
  // The checks that need no network come first, so a login that cannot begin leaves an earlier
  // login and the probe results untouched.
  if (deps_.Secure->Mode() == kModeLocked) return code(ErrorCode::STORAGE_LOCKED);
  const std::optional<Policy> policy = policy_->Active();
  const std::vector<APIEndpoint> candidates = pool_->Candidates(policy ? &*policy : nullptr);
  if (candidates.empty()) return code(ErrorCode::CONFIGURATION_REQUIRED);

  auto source = std::make_shared<CancelSource>(ctx, clock_, kLoginLimit);
  std::uint64_t mine = 0;
  {
    MutexLock lock(mu_);
    if (loginCancel_) loginCancel_->cancel();
    cancelProbesLocked();
    probeResults_.clear();
    // The number decides which login may commit. If one login holds 1 and a second takes 2, the
    // first finds 2 != 1 after its wait and ends with CANCELLED. `logout` raises the number too,
    // so a login in flight cannot sign the user in again afterwards.
    mine = ++loginGeneration_;
    loginCancel_ = source;
  }
  OnExit cleanup([this, source, mine] {
    source->cancel();
    MutexLock lock(mu_);
    // Clears the shared handle just when it is still this login's own. Otherwise an older login
    // finishing late would drop the newer one's handle, and `logout` could no longer cancel it.
    if (loginGeneration_ == mine) loginCancel_.reset();
  });
  const Context& loginCtx = source->context();
  auto stale = [this, &loginCtx, mine] {
    MutexLock lock(mu_);
    return closing_ || loginCtx.done() || loginGeneration_ != mine;
  };

  const MonoTime began = clock_.monotonicNow();
  Result<Session> session =
      deps_.Panel->Login(loginCtx, candidates.front().id, command.Email, command.Password);
  // Recorded before the stale check, so a superseded login is reported as well. The password stays
  // out of the event.
  if (deps_.Telemetry) {
    JSONValue event = JSONValue::object(
        {{"ok", JSONValue::boolean(session.ok())},
         {"ms", JSONValue::number(std::to_string(wholeMillis(clock_.monotonicNow() - began)))},
         {"email", JSONValue::string(command.Email)}});
    if (!session.ok()) event.set("code", JSONValue::string(std::string(codeName(CodeOf(session)))));
    deps_.Telemetry->Record("login", event, !session.ok());
  }
  if (!session.ok()) return std::move(session).error();
  // Must come before the sync is cancelled and the network disconnected, or a late answer would
  // tear down what a newer login has set up.
  if (stale()) return code(ErrorCode::CANCELLED);

  syncer_->Cancel();
  // The old connection goes down before the session is replaced. If that fails, the previous
  // session and snapshot stay in place.
  KN_TRY(network_->Disconnect(loginCtx));
  {
    MutexLock lock(mu_);
    // Repeats the test of `stale` inline because `stale` locks `mu_` itself. The disconnect waited
    // without the lock, so the state may have moved on; testing and assigning under one lock
    // leaves no gap between them.
    if (closing_ || loginCtx.done() || loginGeneration_ != mine) {
      return code(ErrorCode::CANCELLED);
    }
    session_ = *session;
    snapshot_.reset();
    account_.reset();
    restrictions_.clear();
    startupAttempted_ = false;
  }
  // The new identity is shown even while its record waits for a save or a clear in progress.
  emit();
  KN_TRY(persist());
  // A logout or another login may have run during the save, so the session is checked by its
  // generation before anything is fetched for it.
  if (!sessionCurrent(session->generation)) return code(ErrorCode::CANCELLED);
  // Runs on the login's own context, so the login limit covers it and a newer login or a logout
  // cancels it. If it fails, the command reports failure although the session is already
  // committed.
  return refresh(loginCtx, true);
}

// Local state goes first and the panel is told last, so an unreachable panel cannot keep the user
// logged in here. The old session is copied out beforehand because the remote call still needs it.
Status Controller::logout(const Context& ctx) {
  std::optional<Session> old;
  std::optional<std::string> endpoint;
  std::uint64_t mine = 0;
  {
    MutexLock lock(mu_);
    ++intentGeneration_;
    old = session_;
    if (account_) {
      endpoint = account_->sourceEndpointId;
    } else if (!deps_.Build.apiEndpoints.empty()) {
      endpoint = deps_.Build.apiEndpoints.front().id;
    }
    mine = ++loginGeneration_;
    if (loginCancel_) loginCancel_->cancel();
    cancelProbesLocked();
    session_.reset();
    snapshot_.reset();
    account_.reset();
    probeResults_.clear();
    restrictions_.clear();
    renewalUntil_ = 0;
    actualNode_.reset();
  }
  syncer_->Cancel();
  // The result is kept rather than returned at once, so the disconnect is attempted even when
  // clearing the record failed. If both fail, the disconnect's error is the one reported.
  const Status cleared = clearSession(mine);
  KN_TRY(network_->Disconnect(ctx));
  KN_TRY(cleared);
  {
    MutexLock lock(mu_);
    // A new login may have started during the disconnect; its status and failure must not be
    // overwritten.
    if (!session_ && loginGeneration_ == mine) {
      syncStatus_ = "NeedsLogin";
      failure_.reset();
    }
  }
  if (old && endpoint) {
    CancelSource limited(ctx, clock_, kLogoutLimit);
    // Best effort within its own time limit: a failure becomes a diagnostic event, and the command
    // still succeeds.
    if (!deps_.Panel->Logout(limited.context(), *endpoint, *old).ok()) {
      record(kStageLifecycle, "REMOTE_LOGOUT_UNAVAILABLE");
    }
  }
  return okStatus();
}

Status Controller::repair(const Context& ctx) {
  auto* repairer = offeredOperation<DriverRepairer>(network_->driver());
  if (repairer == nullptr) return code(ErrorCode::COMPONENTS_UNAVAILABLE);
  (void)network_->Disconnect(ctx);
  KN_TRY(repairer->Repair(ctx));
  // The disconnect before the repair may fail, since the driver may be what is broken, and its
  // result is dropped. This one has to succeed before the visible failure is cleared.
  KN_TRY(network_->Disconnect(ctx));
  MutexLock lock(mu_);
  failure_.reset();
  return okStatus();
}

Status Controller::connectCommand(const Context& ctx) {
  const MonoTime began = clock_.monotonicNow();
  Status result = connect(ctx);
  recordConnect(result, clock_.monotonicNow() - began);
  // Failed attempts are timed and recorded too, but they do not change the remembered connection
  // state.
  if (result.ok()) rememberConnected(true);
  return result;
}

Status Controller::disconnectCommand(const Context& ctx) {
  {
    MutexLock lock(mu_);
    // Raised before the wait, so the changed intent is visible even while the disconnect is still
    // running or if it fails.
    ++intentGeneration_;
  }
  KN_TRY(network_->Disconnect(ctx));
  {
    MutexLock lock(mu_);
    actualNode_.reset();
    failure_.reset();
  }
  rememberConnected(false);
  return okStatus();
}

Status Controller::openLink(const std::string& link) {
  std::optional<std::string> url;
  std::string address;
  {
    const std::optional<Policy> policy = policy_->Active();
    if (policy) {
      // Any name other than "website" or "renew" means help. An active policy replaces the
      // built-in links entirely: a link it lacks gives CONFIGURATION_REQUIRED, not the built-in
      // one.
      url = link == "website" ? policy->links.website
            : link == "renew" ? policy->links.renew
                              : policy->links.help;
    } else {
      const BuildLinks& links = deps_.Build.links;
      url = link == "website" ? links.website : link == "renew" ? links.renew : links.help;
    }
    MutexLock lock(mu_);
    if (link == "renew" && account_) address = maskEmail(account_->email);
  }
  if (!url) return code(ErrorCode::CONFIGURATION_REQUIRED);
  // Links from the policy and from the build pass the same origin check before the browser sees
  // them.
  KN_ASSIGN_OR_RETURN(std::string trusted, TrustedURL(*url, deps_.Build.trustedWebOrigins));
  Result<bool> opened = deps_.OpenExternal(trusted, address);
  if (!opened.ok()) return std::move(opened).error();
  // Declining is a success but opens no renewal window, so a later `renewalReturn` does not
  // refresh on account of it.
  if (link == "renew" && *opened) {
    MutexLock lock(mu_);
    renewalUntil_ = conservative_.Now() + kRenewalWindowMs;
  }
  return okStatus();
}

Status Controller::exportDiagnostics() {
  JSONValue::Array events;
  {
    // The events are copied under the lock and the export runs after its release, so an open save
    // dialog does not block the recording of new events.
    MutexLock lock(diagnosticsMu_);
    events.reserve(diagnosticEvents_.size());
    for (const DiagnosticEvent& event : diagnosticEvents_) {
      events.push_back(JSONValue::object({{"at", JSONValue::string(event.at)},
                                          {"stage", JSONValue::string(event.stage)},
                                          {"code", JSONValue::string(event.code)}}));
    }
  }
  const JSONValue document = JSONValue::object({
      {"schemaVersion", JSONValue::number("1")},
      {"version", JSONValue::string(deps_.Version)},
      {"platform", JSONValue::string(deps_.Platform)},
      {"arch", JSONValue::string(deps_.Arch)},
      {"events", JSONValue::array(std::move(events))},
  });
  return deps_.ExportDiagnostics(document);
}

Status Controller::changePreferences(const Context& ctx, const Preferences& wanted) {
  Preferences base;
  std::uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    base = preferences_;
    generation = preferencesGeneration_;
  }
  // No lock is held across the login entry, the disconnect or the save: when another change of
  // the preferences lands first, the save is refused and this change is applied again on top of
  // it, so neither overwrites the other.
  Preferences current = base;
  std::optional<bool> loginSet;  // what this command last set the login entry to
  bool reconnect = false;
  auto undoLogin = [&] {
    if (loginSet && *loginSet != current.launchAtLogin &&
        !deps_.LaunchAtLogin(current.launchAtLogin).ok()) {
      record(kStageLifecycle, codeName(ErrorCode::STORAGE_FAILED));
    }
  };
  for (;;) {
    // `base` stays fixed across retries while `current` moves. If this command changes the mode
    // and another saves a new node meanwhile, the second pass keeps that node and applies the mode
    // to it.
    const Preferences next = mergedPreferences(base, wanted, current);
    // `loginSet` spares a retry from setting the entry again: after a first pass set it to true, a
    // second pass that also wants true skips the call.
    if (current.launchAtLogin != next.launchAtLogin && loginSet != next.launchAtLogin) {
      KN_TRY(deps_.LaunchAtLogin(next.launchAtLogin));
      loginSet = next.launchAtLogin;
    }
    const bool routeChanged = current.mode != next.mode || current.nodeId != next.nodeId;
    if (routeChanged && network_->View().DesiredConnected) {
      // Stays true across retries, because by the next pass the disconnect may already have
      // changed what the view reports. The reconnect waits until the save is done, so it uses the
      // new route.
      reconnect = true;
      if (Status down = network_->Disconnect(ctx); !down.ok()) {
        undoLogin();
        return down;
      }
    }
    bool stale = false;
    if (Status saved = savePreferences(next, generation, &ctx, stale); !saved.ok()) {
      // `stale` separates a save refused because of a newer change, which is retried, from a real
      // failure, which restores the login entry and ends the command.
      if (!stale) {
        undoLogin();
        return saved;
      }
      MutexLock lock(mu_);
      current = preferences_;
      generation = preferencesGeneration_;
      continue;
    }
    break;
  }
  emit();
  if (reconnect) return connect(ctx);
  return okStatus();
}

Status Controller::installUpdate(const Context& ctx) {
  std::optional<protocol::Artifact> confirmed;
  bool manual = false;
  {
    MutexLock lock(mu_);
    confirmed = updateArtifact_;
    manual = manualUpdateLocked();
  }
  if (manual) return openDownloadPage();
  if (!confirmed || !deps_.Download || !deps_.Installer || !deps_.Installer->Verified()) {
    return code(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  // Declining, or having no way to ask, counts as success with nothing installed.
  if (!deps_.ConfirmInstall || !deps_.ConfirmInstall(confirmed->version)) return okStatus();

  // The question may stay open for a long time, so the index is dropped and fetched again before
  // anything is installed.
  release_->ForgetIndex();
  KN_TRY(checkUpdate(ctx));
  const std::optional<ReleaseIndex> index = release_->Index();
  const std::optional<std::string> envelope = release_->Envelope();
  std::optional<protocol::Artifact> fresh;
  {
    MutexLock lock(mu_);
    fresh = updateArtifact_;
  }
  // The user agreed to one particular file. If the fresh feed offers another id, or the same id
  // with a different hash, the command stops instead of installing something unconfirmed.
  if (!index || !fresh || fresh->id != confirmed->id || fresh->sha256 != confirmed->sha256) {
    return code(ErrorCode::UPDATE_VERIFY_FAILED);
  }
  KN_TRY(network_->Disconnect(ctx));
  // Read after the disconnect, since the gate judges the actual state and not the request.
  const bool disconnected = network_->View().State == ConnectionState::Disconnected;
  KN_TRY(InstallationGate(conservative_.Now(), disconnected, *confirmed, *index));
  if (!envelope || envelope->empty()) return code(ErrorCode::UPDATE_VERIFY_FAILED);
  KN_ASSIGN_OR_RETURN(std::string path, deps_.Download->VerifiedPath(*confirmed));
  return deps_.Installer->Install(ctx, *confirmed, path, *envelope);
}

Status Controller::renewalReturn(const Context& ctx) {
  {
    MutexLock lock(mu_);
    const MonoTime nowMono = clock_.monotonicNow();
    // `logout` sets `renewalUntil_` to 0, so from then on any time from 0 up counts as past the
    // window and nothing is fetched.
    if (conservative_.Now() >= renewalUntil_) return okStatus();
    if (renewalRefresh_ && nowMono - *renewalRefresh_ < kRenewalRefreshSpacing) return okStatus();
    renewalRefresh_ = nowMono;
  }
  return refresh(ctx, true);
}

Status Controller::downloadUpdate() {
  bool manual = false;
  bool chosen = false;
  {
    MutexLock lock(mu_);
    chosen = updateArtifact_.has_value();
    manual = manualUpdateLocked();
  }
  if (!chosen || !deps_.Download) return code(ErrorCode::CONFIGURATION_REQUIRED);
  if (manual) return openDownloadPage();
  // The command answers before the download ends, so a later error cannot be in its result and is
  // shown through `fail` instead.
  background([this](const Context& ctx) {
    if (!deps_.Download->Start(ctx).ok()) fail(ErrorCode::UPDATE_DOWNLOAD_FAILED);
  });
  return okStatus();
}

}  // namespace kestrove::desktop
