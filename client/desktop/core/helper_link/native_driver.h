// The desktop client's side of the helper: the `NetworkDriver` that carries the connection steps
// to the helper over its socket, the heartbeat that keeps the helper's session alive, the start-up
// status check, the relay of control requests, the hand-over of a downloaded update, and the
// repair that installs the helper with elevation.
//
// Threads: every operation may be called from any thread. Each exchange opens its own connection,
// so a heartbeat, a connection step, a relayed request and a status check may run at once. The
// driver's lock is never held during an exchange or while calling `failed`. One heartbeat task at
// most runs, on the driver's own task group; one repair at most runs, later callers share its
// result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/random.h"
#include "client/base/result.h"
#include "client/base/signal.h"
#include "client/base/task_group.h"
#include "client/desktop/core/connection/network_controller.h"
#include "client/desktop/core/helper_link/helper_installer.h"
#include "client/desktop/core/helper_link/helper_pipe.h"
#include "client/desktop/core/helper_link/native_manifest.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop {

// What the helper answered a "status".
struct HelperStatus {
  protocol::SessionState state = protocol::SessionState::Disconnected;
  std::string stateName;
  bool ready = false;
  bool owned = false;
};

// The candidate as the helper reads it: the node records, the pool, the rule set.
[[nodiscard]] protocol::Candidate wireCandidate(const Candidate& candidate);
// One node record: the connection fields, "ai" for a node abroad, each optional text only when
// the node has it.
[[nodiscard]] protocol::Node wireNode(const ProxyNode& node);

class NativeDriver final : public NetworkDriver,
                           public DriverInitializer,
                           public DriverReadiness,
                           public DriverRepairer,
                           public DriverAuthorization {
 public:
  struct Options {
    HelperEndpoint endpoint;
    NativeManifest manifest;
    // The application's root and its "resources" directory.
    std::string appRoot;
    std::string resources;
    // Called (without any lock, on the heartbeat's thread or the caller's) when the helper drops
    // the session outside any call; must not block. Null: nothing.
    std::function<void(ErrorCode)> failed;
    // Runs the helper's elevated installation; null: `PkexecInstaller` with its defaults.
    std::shared_ptr<HelperInstaller> installer;
  };

  // `clock` and `random` must outlive the driver.
  NativeDriver(Options options, Clock& clock, RandomSource& random);
  // Stops the heartbeat; no other call may still be running.
  ~NativeDriver() override;
  NativeDriver(const NativeDriver&) = delete;
  NativeDriver& operator=(const NativeDriver&) = delete;

  // ---- NetworkDriver
  Status Cleanup(const Context& ctx) override;
  Status Commit(const Context& ctx, const std::string& ticket) override;
  Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) override;
  Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) override;
  Status Protect(const Context& ctx, const std::string& ticket, MonoTime deadline) override;
  Status Start(const Context& ctx, const std::string& ticket) override;
  bool Verified() const override;

  // ---- Optional operations
  // One "status": verified only when it answered and said "ready". Never fails; a helper in
  // "RecoveryRequired" is reported through `failed`.
  Status Initialize(const Context& ctx) override;
  // `Initialize`, then `Repair` when the helper is still not verified.
  Status EnsureReady(const Context& ctx) override;
  // The elevated installation of the shipped helper (one at a time; joiners share its result).
  Status Repair(const Context& ctx) override;
  // For tests: blocks until `n` callers wait for the installation in progress; false when
  // `realLimit` of real time ran out first.
  bool WaitForRepairJoiners(int n, Duration realLimit) const;
  void SetAuthorizedUntil(std::int64_t unixMs) override;

  // ---- Beyond the connection
  // The helper's state, by one "status" exchange.
  Result<HelperStatus> QueryStatus(const Context& ctx);
  // One relayed HTTPS request. "CONTROL_UNAVAILABLE" for a reply without an answer.
  Result<HTTPResponse> Control(const Context& ctx, const HTTPRequest& request);
  // Hands a downloaded update to the helper. "COMPONENTS_UNAVAILABLE" unless verified.
  Status Install(const Context& ctx, const std::string& artifactId,
                           const std::string& packagePath, const std::string& releaseEnvelope);

  // The ticket of this driver's session, empty when it holds none (for tests and diagnostics).
  std::string ticket() const;

 private:
  struct RepairRun {
    Signal done;
    Status result;
    int joiners = 0;  // under mu_
  };

  Result<protocol::Response> exchange(const Context& ctx, protocol::Action action,
                                      protocol::Request members = {});
  Status ticketStep(const Context& ctx, protocol::Action action,
                              const std::string& ticket);
  void heartbeat(const Context& ctx, const std::string& ticket);
  Status repair(const Context& ctx);
  void setVerified(bool verified);

  const Options options_;
  Clock& clock_;
  HelperPipe pipe_;
  std::shared_ptr<HelperInstaller> installer_;

  mutable Mutex mu_;
  mutable CondVar joined_;  // a caller joined the installation in progress
  bool verified_ KN_GUARDED_BY(mu_) = false;
  std::string ticket_ KN_GUARDED_BY(mu_);
  std::int64_t deadline_ KN_GUARDED_BY(mu_) = 0;
  std::unique_ptr<CancelSource> heartbeatCancel_ KN_GUARDED_BY(mu_);
  bool closing_ KN_GUARDED_BY(mu_) = false;
  std::shared_ptr<RepairRun> installRunning_ KN_GUARDED_BY(mu_);

  // Last: its tasks use everything above and are joined before any of it goes.
  TaskGroup tasks_;
};

}  // namespace kestrove::desktop
