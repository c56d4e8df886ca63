// The connection transaction. `NetworkController` drives one attempt at a time through a
// `NetworkDriver` in five steps ("prepare", "protect", "start", "probe", "commit"), publishes the
// resulting `ConnectionState`, reduces every failure to one `ErrorCode`, and undoes whatever a
// failed attempt may have set up. It never touches the system's network itself; the driver does.
//
// Threads: every operation may be called from any thread. One attempt and one disconnect run at a
// time; later callers join the one in progress and get its result. No lock is held across a driver
// call, the change callback or the validity callback, nor while waiting.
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
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/desktop/core/model/records.h"
#include "client/protocol/rules.h"

namespace kestrove::desktop {

enum class ConnectionState : std::uint8_t {
  Disconnected,      // no connection; the initial state
  Preparing,         // an attempt is in its "prepare" step
  Connecting,        // an attempt is in "protect", "start", "probe" or "commit"
  Connected,         // the last attempt committed and nothing has ended it since
  Disconnecting,     // a cleanup is running
  RecoveryRequired,  // a cleanup failed or the driver reported the network was not restored
};

// The state's published text, e.g. "RecoveryRequired".
std::string_view connectionStateName(ConnectionState state);

// What the helper proved about the data path (JSON keys "tcp", "udp", "dns", "ipv6"). A connection
// counts only when TCP and DNS both hold; UDP and IPv6 are reported, never required.
struct NetworkProof {
  bool TCP = false;
  bool UDP = false;
  bool DNS = false;
  bool IPv6 = false;

  bool operator==(const NetworkProof&) const = default;
};

// The published snapshot of the controller, returned by value.
struct NetworkStatus {
  ConnectionState State = ConnectionState::Disconnected;
  // The user's latest intent as far as the controller knows: true from the start of an attempt
  // until a failure, a `Disconnect` or an `ExternalFailure`.
  bool DesiredConnected = false;
  // Raised by every attempt start, every `Disconnect` and every `ExternalFailure`.
  std::uint64_t Generation = 0;
  // The code of the last failure; cleared by a commit and by a passing cleanup of `Disconnect`.
  std::optional<ErrorCode> LastError;
  // The step the latest attempt reached; empty until the first attempt, never cleared after.
  std::string Stage;
  // The proof of the latest passing "probe"; cleared when an attempt starts.
  std::optional<NetworkProof> Proof;
};

// What one attempt asks of the driver, passed through unchanged.
struct Candidate {
  ProxyNode Node;
  std::vector<ProxyNode> Pool;  // fallback nodes, at most 63; may be empty
  bool Automatic = false;       // chosen automatically rather than picked by the user
  std::string Mode;             // "rule" or "global"
  protocol::Rules Rules;
  std::int64_t AuthorizedUntil = 0;  // Unix milliseconds
};

// The connection back end. Every step gets a context that bounds it and should return promptly
// ("CANCELLED") once that context has ended.
class NetworkDriver {
 public:
  virtual ~NetworkDriver() = default;

  // Undoes any session of this client, also when none is known.
  virtual Status Cleanup(const Context& ctx) = 0;
  // Makes the started connection final.
  virtual Status Commit(const Context& ctx, const std::string& ticket) = 0;
  // Validates the candidate and reserves a session; the ticket names it in every later step.
  virtual Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) = 0;
  // Proves the data path.
  virtual Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) = 0;
  // Puts up the protection that holds while the connection changes, until `transactionDeadline`
  // (on the controller's clock).
  virtual Status Protect(const Context& ctx, const std::string& ticket,
                         MonoTime transactionDeadline) = 0;
  // Starts carrying traffic.
  virtual Status Start(const Context& ctx, const std::string& ticket) = 0;
  // Whether the back end is present and proven genuine. Must not block.
  virtual bool Verified() const = 0;
};

// Optional operations. A driver offers one by also deriving from its interface; callers find it
// with `offeredOperation`.

// Run at start-up and in the recovery after a helper failure.
class DriverInitializer {
 public:
  virtual ~DriverInitializer() = default;
  virtual Status Initialize(const Context& ctx) = 0;
};

// Run before a connection while the driver is not verified (may install the back end).
class DriverReadiness {
 public:
  virtual ~DriverReadiness() = default;
  virtual Status EnsureReady(const Context& ctx) = 0;
};

// Run by the "repair" command.
class DriverRepairer {
 public:
  virtual ~DriverRepairer() = default;
  virtual Status Repair(const Context& ctx) = 0;
};

// Told the authorisation deadline on every controller tick. Must not block.
class DriverAuthorization {
 public:
  virtual ~DriverAuthorization() = default;
  virtual void SetAuthorizedUntil(std::int64_t unixMs) = 0;
};

// The optional operation `Op` (one of the four interfaces above) of `driver`, or null when the
// driver does not offer it.
template <typename Op>
Op* offeredOperation(NetworkDriver& driver) {
  return dynamic_cast<Op*>(&driver);
}

// The back end of a build without one: never verified, every step fails with
// "COMPONENTS_UNAVAILABLE", cleanup succeeds and does nothing. Offers no optional operation.
class UnavailableDriver final : public NetworkDriver {
 public:
  Status Cleanup(const Context& ctx) override;
  Status Commit(const Context& ctx, const std::string& ticket) override;
  Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) override;
  Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) override;
  Status Protect(const Context& ctx, const std::string& ticket, MonoTime deadline) override;
  Status Start(const Context& ctx, const std::string& ticket) override;
  bool Verified() const override { return false; }
};

// The time limits of the transaction.
struct NetworkLimits {
  Duration preparationLimit = seconds(10);  // the "prepare" step
  Duration attemptLimit = seconds(12);      // "protect" to "commit" together
  Duration transactionLimit = seconds(15);  // distance of the deadline handed to "protect"
  Duration cleanupLimit = seconds(3);       // cleanup after a failed attempt
  Duration disconnectLimit = seconds(5);    // cleanup of a `Disconnect`
};

class NetworkController {
 public:
  // `driver` may be null (an `UnavailableDriver` is used); `changed` is called after every
  // published change, from whichever thread made it, and must not block (null: nothing). `clock`
  // must outlive the controller. `joined`, when given, is called (without any lock) each time a
  // caller joins an attempt or a disconnect already in progress, just before it starts waiting;
  // tests use it to order races.
  NetworkController(std::shared_ptr<NetworkDriver> driver, std::function<void()> changed,
                    Clock& clock, NetworkLimits limits = {}, std::function<void()> joined = {});
  // No operation may still be running.
  ~NetworkController();
  NetworkController(const NetworkController&) = delete;
  NetworkController& operator=(const NetworkController&) = delete;

  // Runs one attempt with `candidate`, or joins the attempt in progress (this call's candidate and
  // validity callback are then ignored). `valid` is asked before and after every step; absent
  // means always true. Succeeds only when the state has become "Connected"; otherwise the error
  // carries the final code.
  Status Connect(const Context& ctx, const Candidate& candidate, std::function<bool()> valid = {});

  // Ends any attempt or connection. `ctx` bounds only the wait for another `Disconnect` already in
  // progress. Succeeds, or fails with "NETWORK_RECOVERY_REQUIRED" (or "CANCELLED" when a joined
  // wait is abandoned).
  Status Disconnect(const Context& ctx = Context::background());

  // The driver or the helper reported, outside any call, that the connection is gone.
  void ExternalFailure(ErrorCode code);

  // A copy of the status.
  NetworkStatus View() const;

  // The driver in use (never null), for `Verified` and the optional operations.
  NetworkDriver& driver() const { return *driver_; }

 private:
  struct Future;
  struct Attempt;

  Status transaction(Attempt& attempt, const Candidate& candidate);
  Status steps(Attempt& attempt, const Candidate& candidate);
  Status failed(Attempt& attempt, const Error& error);
  Status valid(const Context& ctx, Attempt& attempt);
  // Waits for an operation in progress: its result, or "CANCELLED" when `ctx` ends first.
  Status join(const Context& ctx, const std::shared_ptr<Future>& future);
  Status disconnectCleanup();
  void setState(ConnectionState state);
  void setStage(std::string_view stage);
  void notify() const;

  const std::shared_ptr<NetworkDriver> driver_;
  const std::function<void()> changed_;
  Clock& clock_;
  const NetworkLimits limits_;
  const std::function<void()> joined_;

  mutable Mutex mu_;
  NetworkStatus status_ KN_GUARDED_BY(mu_);
  std::shared_ptr<Future> running_ KN_GUARDED_BY(mu_);
  std::shared_ptr<Future> stopping_ KN_GUARDED_BY(mu_);
  std::shared_ptr<CancelSource> abort_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop
