// For tests: a `ProbeFunc` whose answers are set per node id and which takes its time on a fake
// clock, so probe orders and budgets can be checked deterministically.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/probe.h"

namespace kestrove::desktop::testing {

class FakeProber {
 public:
  struct Answer {
    Duration delay{};  // taken on the clock before answering; a delay of zero answers at once
    bool healthy = true;
    std::optional<ErrorCode> error{};  // answered instead of a result
    double latencyMs = 42;
  };

  // `clock` may be null when no answer has a delay.
  explicit FakeProber(Clock* clock = nullptr) : clock_(clock) {}

  void set(const std::string& id, Answer answer) {
    MutexLock lock(mu_);
    answers_[id] = answer;
  }

  // The probe function; it keeps this prober alive through a shared pointer, so hand it around
  // freely but keep the prober in a shared_ptr too.
  static ProbeFunc func(std::shared_ptr<FakeProber> prober) {
    return [prober](const Context& ctx, const ProxyNode& node) { return prober->probe(ctx, node); };
  }

  // Ids in the order the probes started.
  std::vector<std::string> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  // How much time each probe's context had left when the probe started (by id).
  std::optional<Duration> remainingAtStart(const std::string& id) const {
    MutexLock lock(mu_);
    auto it = remaining_.find(id);
    if (it == remaining_.end()) return std::nullopt;
    return it->second;
  }

  // Blocks (real time, at most `timeout`) until `n` probes in all are waiting on the clock.
  bool waitSleeping(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (sleeping_ < n) {
      if (!changed_.waitUntil(lock, until)) return sleeping_ >= n;
    }
    return true;
  }
  // Blocks until no probe is running any more.
  bool waitIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    MutexLock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running_ > 0) {
      if (!changed_.waitUntil(lock, until)) return running_ == 0;
    }
    return true;
  }

 private:
  Result<ProbeResult> probe(const Context& ctx, const ProxyNode& node) {
    Answer answer;
    {
      MutexLock lock(mu_);
      calls_.push_back(node.id);
      ++running_;
      if (auto it = answers_.find(node.id); it != answers_.end()) answer = it->second;
      if (clock_ != nullptr) {
        if (auto deadline = ctx.deadline()) remaining_[node.id] = *deadline - clock_->monotonicNow();
      }
    }
    Result<ProbeResult> result = answerAfterDelay(ctx, answer);
    MutexLock lock(mu_);
    --running_;
    changed_.notifyAll();
    return result;
  }

  Result<ProbeResult> answerAfterDelay(const Context& ctx, const Answer& answer) {
    if (answer.delay > Duration::zero() && clock_ != nullptr) {
      auto woke = std::make_shared<Signal>();
      TimerHandle timer =
          clock_->schedule(clock_->monotonicNow() + answer.delay, [woke] { woke->fire(); });
      {
        MutexLock lock(mu_);
        ++sleeping_;
        changed_.notifyAll();
      }
      const bool elapsed = waitEither(woke->asContext(), ctx);
      timer.cancel();
      if (!elapsed) return NewAppError(ErrorCode::CANCELLED);
    }
    if (answer.error) return NewAppError(*answer.error);
    if (!answer.healthy) return ProbeResult{};
    return ProbeResult{true, answer.latencyMs};
  }

  Clock* const clock_;
  mutable Mutex mu_;
  CondVar changed_;
  std::map<std::string, Answer> answers_ KN_GUARDED_BY(mu_);
  std::vector<std::string> calls_ KN_GUARDED_BY(mu_);
  std::map<std::string, Duration> remaining_ KN_GUARDED_BY(mu_);
  std::size_t sleeping_ KN_GUARDED_BY(mu_) = 0;
  std::size_t running_ KN_GUARDED_BY(mu_) = 0;
};

}  // namespace kestrove::desktop::testing
