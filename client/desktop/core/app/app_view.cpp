// The application view: its JSON texts, the masked address, and how the controller builds it.
#include "client/desktop/core/app/app_view.h"

#include <unordered_map>

#include "client/base/text.h"
#include "client/desktop/core/app/controller_impl.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {

// Builds the record the page shows and turns it, alone or inside a command answer, into JSON
// through the field lists of its types. View reads the policy, network status, storage mode,
// download and rules before it takes mu_, then copies the controller's own state under that lock,
// so this part is one consistent picture. Policy operations are joined to snapshot nodes by id. An
// absent account or snapshot leaves its part of the view at the defaults.
Result<std::string> EncodeAppView(const AppView& view) { return EncodeJSON(view); }

Result<std::string> EncodeCommandResult(const CommandResult& result) { return EncodeJSON(result); }

std::string maskEmail(std::string_view email) {
  const std::size_t at = email.find('@');
  const std::string_view local = email.substr(0, at);
  const std::string_view domain =
      at == std::string_view::npos ? std::string_view() : email.substr(at + 1);
  std::size_t end = 0;
  // The offset moves by whole decoded code points, so a character of several bytes counts once and
  // is not cut in the middle. The size test ends the loop early for a local part shorter than two.
  for (int taken = 0; taken < 2 && end < local.size(); ++taken) {
    end += decodeRune(local, end).length;
  }
  std::string masked(local.substr(0, end));
  masked += "***@";
  masked += domain;
  return masked;
}

namespace {

// The first node operation of the policy for each node id.
std::unordered_map<std::string_view, const NodeOperation*> operationsById(
    const std::optional<Policy>& policy) {
  // Keys and values point into the policy's own operations, so the policy must outlive the map and
  // stay unchanged. View keeps its copy in a const local for as long as it uses the map.
  std::unordered_map<std::string_view, const NodeOperation*> operations;
  if (!policy) return operations;
  operations.reserve(policy->nodeOperations.size());
  for (const NodeOperation& operation : policy->nodeOperations) {
    // emplace leaves an existing key alone, which is why the first operation wins for a repeated
    // id.
    operations.emplace(operation.nodeId, &operation);
  }
  return operations;
}

}  // namespace

AppView Controller::View() {
  // Other components first, without the controller's lock.
  const std::optional<Policy> policy = policy_->Active();
  const NetworkStatus status = network_->View();
  AppView view;
  view.storage = deps_.Secure->Mode();
  if (deps_.Download) view.download = deps_.Download->View();
  view.rules = deps_.Resources ? deps_.Resources->Status() : std::string(kRulesMissing);
  const bool reportAvailable = deps_.Telemetry && deps_.Telemetry->Enabled();
  const auto operations = operationsById(policy);

  MutexLock lock(mu_);
  // One reading serves the renewal test, the account restriction and the reported time, so these
  // three agree.
  const std::int64_t nowMs = conservative_.Now();
  const std::optional<ErrorCode> gate = gateLocked();
  view.brand = deps_.Build.name;
  view.version = deps_.Version;
  view.environment = deps_.Build.environment;
  view.demo = deps_.Demo;
  view.loggedIn = session_.has_value();
  view.connection = std::string(connectionStateName(status.State));
  view.selectedNode = preferences_.nodeId;
  view.actualNode = actualNode_;
  view.sync = syncStatus_;
  view.preferences = preferences_;
  view.helperReady = network_->driver().Verified();
  if (policy) {
    view.policy = "已验证策略 v" + std::to_string(policy->policyVersion);
    if (policy->ui.announcement) view.announcement = policy->ui.announcement->text;
    view.showTrafficSummary = policy->ui.showTrafficSummary;
    // With a policy all three links are reported as openable; without one, only those the build
    // defines.
    view.links = ViewLinks{true, true, true};
  } else {
    view.policy = kPolicyBuiltIn;
    view.showTrafficSummary = true;
    const BuildLinks& links = deps_.Build.links;
    view.links = ViewLinks{links.website.has_value(), links.renew.has_value(),
                           links.help.has_value()};
  }
  view.update = updateStatus_;
  view.manualUpdate = manualUpdateLocked();
  view.pendingRenewal = nowMs < renewalUntil_;
  view.report = report_;
  view.reportAvailable = reportAvailable;
  view.now = nowMs;

  // A recorded failure takes precedence over the gate. The gate's code is shown only with a
  // session and after the first sync attempt has ended, so a start still under way is not shown as
  // an error.
  if (failure_) {
    view.error = std::string(codeName(*failure_));
  } else if (session_ && startupAttempted_ && gate) {
    view.error = std::string(codeName(*gate));
  }

  if (account_) {
    AccountView account;
    account.email = maskEmail(account_->email);
    account.planName = account_->planName;
    account.expiryKind = account_->expiryKind;
    account.expiresAt = account_->expiresAt;
    account.quotaKind = account_->quotaKind;
    account.usedBytes = account_->usedBytes;
    account.quotaBytes = account_->quotaBytes;
    account.observedAt = account_->observedAt;
    // Later assignments override earlier ones: a restriction's message replaces the status even
    // when serviceAllowed is "yes".
    account.status = "权益待验证";
    if (account_->serviceAllowed == "yes") account.status = "套餐可用";
    if (std::optional<ErrorCode> restriction = Restriction(nowMs, *account_)) {
      account.status = std::string(UserMessage(*restriction));
    }
    view.account = std::move(account);
  }

  if (snapshot_) {
    view.lastSync = snapshot_->fullSyncCompletedAt;
    view.usableUntil = snapshot_->usableUntil;
    view.nodes.reserve(snapshot_->nodes.size());
    for (const ProxyNode& node : snapshot_->nodes) {
      const auto found = operations.find(node.id);
      const NodeOperation* operation = found == operations.end() ? nullptr : found->second;
      // A hidden node is still listed while it is the actual node, so the one in use does not
      // vanish from the page.
      if (operation != nullptr && operation->hiddenFromList && actualNode_ != node.id) continue;
      NodeView& row = view.nodes.emplace_back();
      row.id = node.id;
      row.name = node.name;
      row.group = node.group;
      row.region = node.region;
      row.protocol = node.protocol;
      row.reason = node.incompatibility;
      const bool disabled = operation != nullptr && operation->disabledForConnection;
      row.compatible = node.compatible && node.tcp && node.udp && !disabled;
      if (operation != nullptr && operation->group) row.group = *operation->group;
      if (disabled) row.reason = std::string(kNodeDisabledReason);
      row.probe = "untested";
      const auto probed = probeResults_.find(node.id);
      // A result counts only while its fingerprint equals the node's present one. After a change
      // of connection settings the row stays "untested" without a latency.
      if (probed != probeResults_.end() &&
          probed->second.fingerprint == node.connectionFingerprint) {
        row.probe = probed->second.state;
        row.latency = probed->second.latency;
      }
    }
  }
  return view;
}

// The caller holds mu_. Without an artifact the first test fails, so the optional is not read.
bool Controller::manualUpdateLocked() const {
  return updateArtifact_.has_value() && updateArtifact_->signatureIdentity == "unsigned" &&
         deps_.Platform != "linux";
}

}  // namespace kestrove::desktop
