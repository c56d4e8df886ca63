// The client controller: the one object that owns the user's session, the committed authorisation
// snapshot, the account, the sticky restrictions and the preferences, decides what may happen
// next, and publishes what the web interface shows.
//
// The start-up code builds every service and hands them over in one `ControllerDeps` record:
//
//   std::unique_ptr<ClientController> controller = NewClientController(std::move(deps));
//   auto unsubscribe = controller->Subscribe([&](const AppView& view) { bridge.emit(view); });
//   Status started = controller->Start(ctx);           // once, when the application has started
//   CommandResult answer = controller->Command(ctx, commandBytes);   // every user command
//   controller->NetworkChanged(ctx, true);             // the network-change monitor
//   controller->Suspend(ctx); controller->Resume(ctx); // sleep and wake
//   controller->NativeFailure(ctx, code);              // the helper reported a failure
//   Status stopped = controller->Stop(thirtySeconds);  // the quit gate; may be called again
//
// Threads: every operation may be called from any thread and several at once; commands that wait
// do so within the caller's context. Listeners run on the controller's publishing task, one after
// the other, with one view per burst of changes; a listener must not call back into `Subscribe`'s
// unsubscribe function of itself while it runs, and should return promptly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/error_code.h"
#include "client/base/json_value.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/desktop/core/app/app_view.h"
#include "client/desktop/core/app/expiry_reminders.h"
#include "client/desktop/core/connection/network_controller.h"
#include "client/desktop/core/connection/probe.h"
#include "client/desktop/core/http/transport.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/panel/subscription.h"
#include "client/desktop/core/policy/resource_coordinator.h"
#include "client/desktop/core/storage/secure_store.h"
#include "client/desktop/core/storage/storage.h"
#include "client/desktop/core/telemetry/telemetry.h"
#include "client/desktop/core/update/artifact_download.h"
#include "client/protocol/envelope.h"
#include "client/protocol/release.h"

namespace kestrove::desktop {

// Hands a verified update to the helper for installation ("stage-update").
class Installer {
 public:
  virtual ~Installer() = default;
  // `path` is the verified download, `envelope` the release feed's text as received.
  virtual Status Install(const Context& ctx, const protocol::Artifact& artifact,
                         const std::string& path, const std::string& envelope) = 0;
  // The helper is installed and proven genuine. Must not block.
  virtual bool Verified() const = 0;
};

// Parses a downloaded subscription body (the sync's parse step).
using ParseFunc = std::function<Result<ParsedNodes>(
    const Context&, std::shared_ptr<const std::string>, const SubscriptionDescriptor&)>;
// Opens `url` in the default browser, passing the account address the shell may show; false when
// the user declined or nothing was opened.
using OpenExternalFunc = std::function<Result<bool>(const std::string& url,
                                                    const std::string& accountEmail)>;
// Hands the diagnostics document to the user (a save dialog); a cancelled dialog is success.
using ExportDiagnosticsFunc = std::function<Status(const JSONValue& document)>;
// Turns starting at login on or off.
using LaunchAtLoginFunc = std::function<Status(bool enabled)>;
// Whether the system runs a file that needs this minimum version.
using OSCompatibleFunc = std::function<bool(std::string_view minimumOS)>;
// Asks the user whether to install this version now.
using ConfirmInstallFunc = std::function<bool(const std::string& version)>;
// The network self-check's rows (text-keyed objects) for a diagnostics report.
using SelfCheckFunc =
    std::function<std::vector<JSONValue>(const Context&, const std::vector<ProxyNode>&)>;

// Every service and shell callback the controller uses, copied into it. "Required" members must
// be set; the others may be left empty, with the effect noted.
struct ControllerDeps {
  BuildConfig Build;
  std::string Version;   // empty: "0.1.0"
  std::string Platform;  // empty: "linux"
  std::string Arch;      // empty: "x64"
  std::shared_ptr<::kestrove::desktop::Panel> Panel;                                  // required
  std::shared_ptr<SessionStore> Secure;                           // required
  std::shared_ptr<ValueStore<::kestrove::desktop::Preferences>> Preferences;  // required
  std::shared_ptr<ValueStore<protocol::PolicyRecord>> PolicyStore;            // required
  std::shared_ptr<ValueStore<protocol::PolicyRecord>> ReleaseStore;           // required
  std::shared_ptr<Transport> HTTP;                                // required: policy and update GETs
  ParseFunc Parse;                                                // required for full syncs
  ProbeFunc Probe;                                                // required
  bool Demo = false;
  std::shared_ptr<::kestrove::desktop::NetworkDriver> NetworkDriver;                  // empty: never connects
  std::shared_ptr<DownloadManager> Download;                      // empty: no update downloads
  std::shared_ptr<ResourceCoordinator> Resources;                 // empty: an empty rule set
  std::shared_ptr<ExpiryReminders> Reminders;                     // empty: no reminders
  std::shared_ptr<::kestrove::desktop::Installer> Installer;      // empty: no installation
  OpenExternalFunc OpenExternal;                                  // required
  ExportDiagnosticsFunc ExportDiagnostics;                        // required
  LaunchAtLoginFunc LaunchAtLogin;                                // required
  OSCompatibleFunc OSCompatible;                                  // required
  ConfirmInstallFunc ConfirmInstall;                              // empty: installs nothing
  std::shared_ptr<::kestrove::desktop::Telemetry> Telemetry;      // empty: no events or reports
  SelfCheckFunc SelfCheck;                                        // empty: the state row only
  // The clock of every time in the controller and of the components it builds. Required; it
  // must outlive the controller.
  ::kestrove::Clock* Clock = nullptr;
  // The source of the schedule's jitter and the sync's back-off; null: the system's.
  RandomSource* Random = nullptr;
};

class ClientController {
 public:
  using Listener = std::function<void(const AppView&)>;

  // Stops every task the controller started and waits for them. Call `Stop` first: destruction
  // does not undo a connection.
  virtual ~ClientController() = default;

  // Runs one user command (a JSON object of at most 16384 bytes) and answers with the view built
  // after it. Never fails itself: every failure is inside the result, and also becomes the
  // visible failure.
  virtual CommandResult Command(const Context& ctx, std::string_view command) = 0;

  // The current view, built afresh.
  virtual AppView View() = 0;
  // Registers `listener` for every published view; the returned function removes it again.
  virtual std::function<void()> Subscribe(Listener listener) = 0;
  // The session's e-mail address, or empty when logged out (for the telemetry identity).
  virtual std::string SessionEmail() = 0;

  // Restores what was stored, brings the connection into a known state, starts the one-second
  // tick and connects when auto-connect is on. Once per controller: "CANCELLED" when already
  // started, when stopping, or when `ctx` or the controller's lifetime ended during start-up.
  virtual Status Start(const Context& ctx) = 0;
  // Cancels everything, disconnects, pauses the download, stops the rule resources, flushes
  // telemetry (within 2 s) and saves the session record. The first failing step's error ends it
  // ("NETWORK_RECOVERY_REQUIRED" when the network could not be restored); from the first call on,
  // only the commands "state", "disconnect" and "repair" still run. May be called again.
  virtual Status Stop(const Context& ctx) = 0;
  // The network changed (`refreshAll` true) or the rule set did: disconnect, then reconnect when
  // the user was connected and still may be. Concurrent calls share one recovery.
  virtual Status NetworkChanged(const Context& ctx, bool refreshAll) = 0;
  // The machine goes to sleep: disconnect, remember whether the user was connected, save.
  virtual Status Suspend(const Context& ctx) = 0;
  // The machine woke: refresh, and reconnect when nothing changed the user's intent meanwhile.
  virtual Status Resume(const Context& ctx) = 0;
  // The helper reported a failure outside any call: show it, disconnect, re-initialise the driver
  // and reconnect when the user wanted a connection.
  virtual Status NativeFailure(const Context& ctx, ErrorCode code) = 0;
};

// Builds the controller (and around it the endpoint pool, the policy service, the release feed,
// the connection state machine and the sync coordinator) and starts its publishing task. Never
// fails; a missing required member aborts the program, since it is a fault of the start-up code.
std::unique_ptr<ClientController> NewClientController(ControllerDeps deps);

}  // namespace kestrove::desktop
