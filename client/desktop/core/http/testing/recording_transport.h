// A `Transport` for tests that records every request, answers from a queue (then with a fallback
// answer), and lets a test act while a request is in flight: `onRequest` runs on the requesting
// thread before the answer is chosen and may block on the request's context, record events, end a
// context, or answer itself. Tests wait for requests with `waitForRequests`, never with sleeps.
// Safe to use from several threads; set `onRequest` before the first request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop::testing {

class RecordingTransport final : public Transport {
 public:
  using Answer = std::variant<HTTPResponse, Error>;
  using Hook = std::function<std::optional<Answer>(const Context&, const HTTPRequest&)>;

  static HTTPResponse status(std::int64_t code, std::string body = {}) {
    HTTPResponse r;
    r.Status = code;
    r.Body = std::move(body);
    return r;
  }

  explicit RecordingTransport(Answer fallback = status(204)) : fallback_(std::move(fallback)) {}

  // Answers for the next requests, in order.
  void push(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  void setFallback(Answer answer) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(answer);
  }

  Hook onRequest;

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    arrived_.notify_all();
    std::optional<Answer> answer;
    if (onRequest) answer = onRequest(ctx, request);
    if (!answer) {
      std::lock_guard lock(mu_);
      if (answers_.empty()) {
        answer = fallback_;
      } else {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (const Error* error = std::get_if<Error>(&*answer)) return *error;
    return std::get<HTTPResponse>(std::move(*answer));
  }

  std::vector<HTTPRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Blocks until at least `n` requests have arrived. The real-time bound only keeps a broken test
  // from hanging; it is never what a test waits for.
  bool waitForRequests(std::size_t n) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::deque<Answer> answers_;
  Answer fallback_;
  std::vector<HTTPRequest> requests_;
};

}  // namespace kestrove::desktop::testing
