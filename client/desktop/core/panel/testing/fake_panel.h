// A `Panel` for tests. Answers are queued per operation (and optionally per endpoint id or, for
// the node list, per descriptor URL); every call is recorded with the context it got. A call can
// be held until the test releases it, can advance the fake clock as a slow request would, and can
// run a test's action while it is inside the panel (to cancel, log out or log in mid-sync).
// Header-only test support; safe to use from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/panel.h"

namespace kestrove::desktop::testing {

enum class PanelOp : std::uint8_t {
  FetchAccount,
  FetchSubscriptionDescriptor,
  FetchNodes,
  Login,
  Logout
};
inline constexpr std::size_t kPanelOpCount = 5;

struct PanelCall {
  PanelOp op = PanelOp::FetchAccount;
  std::string endpointId;  // empty for FetchNodes
  std::string url;         // FetchNodes: the descriptor's URL
  Context ctx;
  // Time left until the context's deadline on entry; nothing without a deadline.
  std::optional<Duration> timeLeft;
};

class FakePanel final : public Panel {
 public:
  explicit FakePanel(FakeClock& clock) : clock_(clock) {}

  // ---- Answers. Served in the order given for the key; the last one is served again for every
  // later call. The key is an endpoint id (a URL for the node list); "" serves any key without
  // answers of its own. No answer at all: "CONTROL_UNAVAILABLE".
  void account(Result<Account> answer, const std::string& key = "") {
    MutexLock lock(mu_);
    accounts_[key].push_back(std::move(answer));
  }
  void descriptor(Result<SubscriptionDescriptor> answer, const std::string& key = "") {
    MutexLock lock(mu_);
    descriptors_[key].push_back(std::move(answer));
  }
  void nodes(Result<std::string> answer, const std::string& key = "") {
    MutexLock lock(mu_);
    nodes_[key].push_back(std::move(answer));
  }

  // ---- Behaviour of an operation, for its every call.

  // Advances the fake clock by `d` before answering.
  void takes(PanelOp op, Duration d) {
    MutexLock lock(mu_);
    script(op).takes = d;
  }
  // Runs `action` inside the call, before it answers (on the calling task).
  void during(PanelOp op, std::function<void()> action) {
    MutexLock lock(mu_);
    script(op).during = std::move(action);
  }
  // Waits for `release`. Unless `ignoreContext`, gives up with "CANCELLED" as soon as the call's
  // context ends, as the transport does.
  void hold(PanelOp op, bool ignoreContext = false) {
    MutexLock lock(mu_);
    script(op).hold = true;
    script(op).ignoreContext = ignoreContext;
  }
  void release(PanelOp op) { released_[index(op)].fire(); }
  void releaseAll() {
    for (Signal& s : released_) s.fire();
  }
  // Fired when the operation is first entered.
  const Signal& entered(PanelOp op) const { return entered_[index(op)]; }

  // ---- What happened.
  std::vector<PanelCall> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  std::vector<PanelCall> calls(PanelOp op) const {
    MutexLock lock(mu_);
    std::vector<PanelCall> out;
    for (const PanelCall& c : calls_) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  std::size_t count(PanelOp op) const { return calls(op).size(); }
  // The endpoint ids of the account requests, in order.
  std::vector<std::string> accountEndpoints() const {
    std::vector<std::string> out;
    for (const PanelCall& c : calls(PanelOp::FetchAccount)) out.push_back(c.endpointId);
    return out;
  }

  // ---- Panel
  Result<Account> FetchAccount(const Context& ctx, std::string_view endpointId,
                               const Session&) override {
    KN_TRY(enter(PanelOp::FetchAccount, ctx, std::string(endpointId), ""));
    MutexLock lock(mu_);
    return serve(accounts_, std::string(endpointId));
  }
  Result<std::string> FetchNodes(const Context& ctx,
                                 const SubscriptionDescriptor& descriptor) override {
    KN_TRY(enter(PanelOp::FetchNodes, ctx, "", descriptor.url));
    MutexLock lock(mu_);
    return serve(nodes_, descriptor.url);
  }
  Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context& ctx,
                                                             std::string_view endpointId,
                                                             const Session&) override {
    KN_TRY(enter(PanelOp::FetchSubscriptionDescriptor, ctx, std::string(endpointId), ""));
    MutexLock lock(mu_);
    return serve(descriptors_, std::string(endpointId));
  }
  Result<Session> Login(const Context& ctx, std::string_view endpointId, std::string_view,
                        std::string_view) override {
    KN_TRY(enter(PanelOp::Login, ctx, std::string(endpointId), ""));
    return NewAppError(ErrorCode::LOGIN_FAILED);
  }
  Status Logout(const Context& ctx, std::string_view endpointId, const Session&) override {
    KN_TRY(enter(PanelOp::Logout, ctx, std::string(endpointId), ""));
    return okStatus();
  }

 private:
  struct Script {
    Duration takes{};
    std::function<void()> during;
    bool hold = false;
    bool ignoreContext = false;
  };

  static std::size_t index(PanelOp op) { return static_cast<std::size_t>(op); }
  Script& script(PanelOp op) KN_REQUIRES(mu_) { return scripts_[index(op)]; }

  // Records the call and plays its script; "CANCELLED" when the context ends (or had ended).
  Status enter(PanelOp op, const Context& ctx, std::string endpointId, std::string url) {
    Script s;
    // Judged before the test can see the call, so a test acting on `entered` never races it.
    const bool endedAtEntry = ctx.done();
    {
      MutexLock lock(mu_);
      PanelCall call{op, std::move(endpointId), std::move(url), ctx, std::nullopt};
      if (std::optional<MonoTime> deadline = ctx.deadline()) {
        call.timeLeft = *deadline - clock_.monotonicNow();
      }
      calls_.push_back(std::move(call));
      s = script(op);
    }
    entered_[index(op)].fire();
    if (endedAtEntry) return NewAppError(ErrorCode::CANCELLED);
    if (s.hold) {
      const Signal& released = released_[index(op)];
      if (s.ignoreContext) {
        released.asContext().wait();
      } else if (!released.wait(ctx)) {
        return NewAppError(ErrorCode::CANCELLED);
      }
    }
    if (s.during) s.during();
    if (s.takes > Duration::zero()) clock_.advance(s.takes);
    if (!s.ignoreContext && ctx.done()) return NewAppError(ErrorCode::CANCELLED);
    return okStatus();
  }

  template <typename T>
  Result<T> serve(std::map<std::string, std::deque<Result<T>>>& answers, const std::string& key)
      KN_REQUIRES(mu_) {
    auto queue = answers.find(key);
    if (queue == answers.end() || queue->second.empty()) queue = answers.find("");
    if (queue == answers.end() || queue->second.empty()) {
      return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
    }
    Result<T> answer = queue->second.front();
    if (queue->second.size() > 1) queue->second.pop_front();
    return answer;
  }

  FakeClock& clock_;
  mutable Mutex mu_;
  std::map<std::string, std::deque<Result<Account>>> accounts_ KN_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Result<SubscriptionDescriptor>>> descriptors_ KN_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Result<std::string>>> nodes_ KN_GUARDED_BY(mu_);
  std::array<Script, kPanelOpCount> scripts_ KN_GUARDED_BY(mu_){};
  std::vector<PanelCall> calls_ KN_GUARDED_BY(mu_);
  std::array<Signal, kPanelOpCount> entered_;
  std::array<Signal, kPanelOpCount> released_;
};

}  // namespace kestrove::desktop::testing
