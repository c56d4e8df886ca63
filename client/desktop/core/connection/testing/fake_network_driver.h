// A `NetworkDriver` for tests. It keeps the state a real back end would (the reserved session,
// whether the machine's network has been changed, whether it was committed), records every call
// with the context it got, and can fail, slow down (on the fake clock) or hold any step until the
// test releases it. Header-only: it is test support, not part of the library.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/network_controller.h"

namespace kestrove::desktop {

enum class DriverStep : std::uint8_t { Prepare, Protect, Start, Probe, Commit, Cleanup };
inline constexpr std::size_t kDriverStepCount = 6;

// What one call of a step saw.
struct DriverCall {
  DriverStep step = DriverStep::Prepare;
  Context ctx;
  bool endedAtEntry = false;
  // Time left until the context's deadline, on entry; nothing without a deadline.
  std::optional<Duration> timeLeft;
  std::string ticket;
  std::optional<MonoTime> transactionDeadline;  // "protect" only
};

class FakeNetworkDriver final : public NetworkDriver,
                                public DriverInitializer,
                                public DriverReadiness,
                                public DriverRepairer,
                                public DriverAuthorization {
 public:
  explicit FakeNetworkDriver(FakeClock& clock) : clock_(clock) {}

  // ---- Scripting: set before the step runs (or while an earlier step is held).

  // The step answers `error` (its effect on the fake's state does not happen).
  void fail(DriverStep step, Error error) {
    MutexLock lock(mu_);
    script(step).error = std::move(error);
  }
  // The step advances the fake clock by `d` before it answers, as a slow back end would.
  void takes(DriverStep step, Duration d) {
    MutexLock lock(mu_);
    script(step).takes = d;
  }
  // The step waits for `release`. Unless `ignoreContext`, it gives up with "CANCELLED" as soon as
  // its context ends; with it, it waits for the release alone and then answers as scripted.
  void hold(DriverStep step, bool ignoreContext = false) {
    MutexLock lock(mu_);
    script(step).hold = true;
    script(step).ignoreContext = ignoreContext;
  }
  void release(DriverStep step) { released_[index(step)].fire(); }
  // Forgets the step's script: it answers at once and succeeds.
  void clear(DriverStep step) {
    MutexLock lock(mu_);
    script(step) = Script{};
  }
  // Releases every step, so a test that stops early never leaves a call waiting.
  void releaseAll() {
    for (Signal& released : released_) released.fire();
  }
  // Fired when the step is first entered.
  const Signal& entered(DriverStep step) const { return entered_[index(step)]; }

  void setProof(NetworkProof proof) {
    MutexLock lock(mu_);
    proof_ = proof;
  }
  void setVerified(bool verified) {
    MutexLock lock(mu_);
    verified_ = verified;
  }

  // ---- Observations.

  int calls(DriverStep step) const {
    MutexLock lock(mu_);
    int n = 0;
    for (const DriverCall& call : history_) n += call.step == step ? 1 : 0;
    return n;
  }
  std::optional<DriverCall> last(DriverStep step) const {
    MutexLock lock(mu_);
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
      if (it->step == step) return *it;
    }
    return std::nullopt;
  }
  std::vector<DriverStep> steps() const {
    MutexLock lock(mu_);
    std::vector<DriverStep> out;
    for (const DriverCall& call : history_) out.push_back(call.step);
    return out;
  }
  // True from a passing "protect" until a passing cleanup.
  bool networkChanged() const {
    MutexLock lock(mu_);
    return networkChanged_;
  }
  // True from a passing "commit" until a passing cleanup.
  bool committed() const {
    MutexLock lock(mu_);
    return committed_;
  }
  int optionalCalls() const {
    MutexLock lock(mu_);
    return optionalCalls_;
  }

  // ---- NetworkDriver.

  Status Cleanup(const Context& ctx) override {
    KN_TRY(enter(DriverStep::Cleanup, ctx, "", std::nullopt));
    MutexLock lock(mu_);
    session_.reset();
    networkChanged_ = false;
    committed_ = false;
    return okStatus();
  }
  Status Commit(const Context& ctx, const std::string& ticket) override {
    KN_TRY(enter(DriverStep::Commit, ctx, ticket, std::nullopt));
    MutexLock lock(mu_);
    committed_ = true;
    return okStatus();
  }
  Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) override {
    {
      MutexLock lock(mu_);
      lastCandidate_ = candidate;
    }
    KN_TRY(enter(DriverStep::Prepare, ctx, "", std::nullopt));
    MutexLock lock(mu_);
    session_ = "ticket-" + std::to_string(++tickets_);
    return *session_;
  }
  Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) override {
    KN_TRY(enter(DriverStep::Probe, ctx, ticket, std::nullopt));
    MutexLock lock(mu_);
    return proof_;
  }
  Status Protect(const Context& ctx, const std::string& ticket, MonoTime deadline) override {
    KN_TRY(enter(DriverStep::Protect, ctx, ticket, deadline));
    MutexLock lock(mu_);
    networkChanged_ = true;
    return okStatus();
  }
  Status Start(const Context& ctx, const std::string& ticket) override {
    return enter(DriverStep::Start, ctx, ticket, std::nullopt);
  }
  bool Verified() const override {
    MutexLock lock(mu_);
    return verified_;
  }

  // ---- Optional operations: counted, each with the error it answers (none: success).

  Status Initialize(const Context&) override { return countOptional(Optional::Initialize); }
  Status EnsureReady(const Context&) override { return countOptional(Optional::EnsureReady); }
  Status Repair(const Context&) override { return countOptional(Optional::Repair); }
  void SetAuthorizedUntil(std::int64_t unixMs) override {
    MutexLock lock(mu_);
    ++optionalCalls_;
    authorizedUntil_ = unixMs;
  }

  enum class Optional : std::uint8_t { Initialize, EnsureReady, Repair };
  void failOptional(Optional op, std::optional<Error> error) {
    MutexLock lock(mu_);
    optionalErrors_[static_cast<std::size_t>(op)] = std::move(error);
  }
  int optionalCount(Optional op) const {
    MutexLock lock(mu_);
    return optionalCounts_[static_cast<std::size_t>(op)];
  }
  // The candidate of the last "prepare"; nothing before the first.
  std::optional<Candidate> lastCandidate() const {
    MutexLock lock(mu_);
    return lastCandidate_;
  }
  // The last deadline `SetAuthorizedUntil` was given; nothing before the first call.
  std::optional<std::int64_t> authorizedUntil() const {
    MutexLock lock(mu_);
    return authorizedUntil_;
  }

 private:
  struct Script {
    std::optional<Error> error;
    Duration takes = Duration::zero();
    bool hold = false;
    bool ignoreContext = false;
  };

  static std::size_t index(DriverStep step) { return static_cast<std::size_t>(step); }
  Script& script(DriverStep step) KN_REQUIRES(mu_) { return scripts_[index(step)]; }

  Status enter(DriverStep step, const Context& ctx, const std::string& ticket,
               std::optional<MonoTime> deadline) {
    Script plan;
    {
      MutexLock lock(mu_);
      DriverCall call;
      call.step = step;
      call.ctx = ctx;
      call.endedAtEntry = ctx.done();
      if (auto end = ctx.deadline()) call.timeLeft = *end - clock_.monotonicNow();
      call.ticket = ticket;
      call.transactionDeadline = deadline;
      history_.push_back(std::move(call));
      plan = script(step);
    }
    entered_[index(step)].fire();
    if (plan.takes > Duration::zero()) clock_.advance(plan.takes);
    if (plan.hold) released_[index(step)].wait(plan.ignoreContext ? Context::background() : ctx);
    // A real back end cannot answer once its context has ended.
    if (!plan.ignoreContext && ctx.done()) return NewAppError(ErrorCode::CANCELLED);
    if (plan.error) return *plan.error;
    return okStatus();
  }

  Status countOptional(Optional op) {
    MutexLock lock(mu_);
    ++optionalCalls_;
    ++optionalCounts_[static_cast<std::size_t>(op)];
    if (const std::optional<Error>& error = optionalErrors_[static_cast<std::size_t>(op)]) {
      return *error;
    }
    return okStatus();
  }

  FakeClock& clock_;
  std::array<Signal, kDriverStepCount> entered_;
  std::array<Signal, kDriverStepCount> released_;

  mutable Mutex mu_;
  std::array<Script, kDriverStepCount> scripts_ KN_GUARDED_BY(mu_);
  std::vector<DriverCall> history_ KN_GUARDED_BY(mu_);
  std::optional<Candidate> lastCandidate_ KN_GUARDED_BY(mu_);
  NetworkProof proof_ KN_GUARDED_BY(mu_){true, true, true, false};
  bool verified_ KN_GUARDED_BY(mu_) = true;
  std::optional<std::string> session_ KN_GUARDED_BY(mu_);
  int tickets_ KN_GUARDED_BY(mu_) = 0;
  bool networkChanged_ KN_GUARDED_BY(mu_) = false;
  bool committed_ KN_GUARDED_BY(mu_) = false;
  int optionalCalls_ KN_GUARDED_BY(mu_) = 0;
  std::array<int, 3> optionalCounts_ KN_GUARDED_BY(mu_){};
  std::array<std::optional<Error>, 3> optionalErrors_ KN_GUARDED_BY(mu_){};
  std::optional<std::int64_t> authorizedUntil_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop
