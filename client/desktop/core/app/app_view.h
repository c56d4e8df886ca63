// The application view: everything the web interface shows, in one record, and the answer to a
// user command that carries it. The controller builds a fresh view after every change and hands
// it to its subscribers; the bridge writes it as the page's state event and inside every command
// answer. Members appear in their JSON order with their JSON keys as names; every key is always
// written, with null where a value is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/update/artifact_download.h"

namespace kestrove::desktop {

struct AccountView {
  std::string email;  // masked: two code points of the local part, "***@", the domain
  std::string planName;
  std::string expiryKind;
  std::optional<std::string> expiresAt;
  std::string quotaKind;
  std::optional<std::string> usedBytes;
  std::optional<std::string> quotaBytes;
  std::string observedAt;
  std::string status;  // "权益待验证", "套餐可用" or the restriction's user message

  friend bool operator==(const AccountView&, const AccountView&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("email", &AccountView::email),
        jsonField("planName", &AccountView::planName),
        jsonField("expiryKind", &AccountView::expiryKind),
        jsonField("expiresAt", &AccountView::expiresAt, kNullable),
        jsonField("quotaKind", &AccountView::quotaKind),
        jsonField("usedBytes", &AccountView::usedBytes, kNullable),
        jsonField("quotaBytes", &AccountView::quotaBytes, kNullable),
        jsonField("observedAt", &AccountView::observedAt),
        jsonField("status", &AccountView::status),
    };
  }
};

struct NodeView {
  std::string id;
  std::string name;
  std::string group;
  std::optional<std::string> region;
  std::string protocol;
  bool compatible = false;
  std::optional<std::string> reason;
  std::optional<double> latency;  // milliseconds
  std::string probe;              // "untested", "testing", "healthy", "timeout"

  friend bool operator==(const NodeView&, const NodeView&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("id", &NodeView::id),
        jsonField("name", &NodeView::name),
        jsonField("group", &NodeView::group),
        jsonField("region", &NodeView::region, kNullable),
        jsonField("protocol", &NodeView::protocol),
        jsonField("compatible", &NodeView::compatible),
        jsonField("reason", &NodeView::reason, kNullable),
        jsonField("latency", &NodeView::latency, kNullable),
        jsonField("probe", &NodeView::probe),
    };
  }
};

struct ReportView {
  std::string status = "idle";  // "idle", "sending", "sent", "failed"
  std::optional<std::string> code;

  friend bool operator==(const ReportView&, const ReportView&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("status", &ReportView::status),
        jsonField("code", &ReportView::code, kNullable),
    };
  }
};

// Which links can be opened.
struct ViewLinks {
  bool website = false;
  bool renew = false;
  bool help = false;

  friend bool operator==(const ViewLinks&, const ViewLinks&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("website", &ViewLinks::website),
        jsonField("renew", &ViewLinks::renew),
        jsonField("help", &ViewLinks::help),
    };
  }
};

struct AppView {
  std::string brand;
  std::string version;
  std::string environment;
  bool demo = false;
  bool loggedIn = false;
  std::optional<AccountView> account;
  std::string connection;  // "Disconnected", "Preparing", "Connecting", "Connected", ...
  std::optional<std::string> selectedNode;
  std::optional<std::string> actualNode;
  std::string sync;
  std::optional<std::int64_t> lastSync;
  std::optional<std::int64_t> usableUntil;
  std::optional<std::string> error;
  std::vector<NodeView> nodes;
  Preferences preferences = Preferences::Defaults();
  std::string storage;
  bool helperReady = false;
  std::string policy;
  std::optional<std::string> announcement;
  std::string update;
  bool manualUpdate = false;
  bool pendingRenewal = false;
  DownloadView download;
  std::string rules;
  bool showTrafficSummary = true;
  ViewLinks links;
  ReportView report;
  bool reportAvailable = false;
  std::int64_t now = 0;

  friend bool operator==(const AppView&, const AppView&) = default;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("brand", &AppView::brand),
        jsonField("version", &AppView::version),
        jsonField("environment", &AppView::environment),
        jsonField("demo", &AppView::demo),
        jsonField("loggedIn", &AppView::loggedIn),
        jsonField("account", &AppView::account, kNullable),
        jsonField("connection", &AppView::connection),
        jsonField("selectedNode", &AppView::selectedNode, kNullable),
        jsonField("actualNode", &AppView::actualNode, kNullable),
        jsonField("sync", &AppView::sync),
        jsonField("lastSync", &AppView::lastSync, kNullable),
        jsonField("usableUntil", &AppView::usableUntil, kNullable),
        jsonField("error", &AppView::error, kNullable),
        jsonField("nodes", &AppView::nodes),
        jsonField("preferences", &AppView::preferences),
        jsonField("storage", &AppView::storage),
        jsonField("helperReady", &AppView::helperReady),
        jsonField("policy", &AppView::policy),
        jsonField("announcement", &AppView::announcement, kNullable),
        jsonField("update", &AppView::update),
        jsonField("manualUpdate", &AppView::manualUpdate),
        jsonField("pendingRenewal", &AppView::pendingRenewal),
        jsonField("download", &AppView::download),
        jsonField("rules", &AppView::rules),
        jsonField("showTrafficSummary", &AppView::showTrafficSummary),
        jsonField("links", &AppView::links),
        jsonField("report", &AppView::report),
        jsonField("reportAvailable", &AppView::reportAvailable),
        jsonField("now", &AppView::now),
    };
  }
};

// The answer to every user command. "error" is written only for a failure.
struct CommandResult {
  bool ok = false;
  AppView state;
  std::optional<ErrorCode> error;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("ok", &CommandResult::ok),
        jsonField("state", &CommandResult::state),
        jsonField("error", &CommandResult::error, kOmitEmpty),
    };
  }
};

// The JSON texts the bridge hands to the page (keys in the order above).
Result<std::string> EncodeAppView(const AppView& view);
Result<std::string> EncodeCommandResult(const CommandResult& result);

// The account address as the view shows it: the first two code points of the part before the
// first "@" (fewer when it is shorter), then "***@", then the part after it.
std::string maskEmail(std::string_view email);

}  // namespace kestrove::desktop
