// The one `Transport` for tests. It records every request it sends and chooses each answer in
// this order:
//   1. `onRequest`, when set, runs on the requesting thread and may answer itself (it may also
//      block on the request's context, record events or end a context, then leave the choice to
//      the steps below by returning nothing);
//   2. a route: answers queued with `on` for the request's origin and path ("https://a.test/x"),
//      else for its path alone ("/x"); a route serves its answers in order and then repeats its
//      last one;
//   3. answers queued with `push`, each served once, in order;
//   4. the fallback answer (`setFallback`, or the constructor's);
//   5. otherwise "CONTROL_UNAVAILABLE" ("no answer for this request").
// It keeps the parts of the transport's contract that callers rely on: a context that has ended
// gives "CANCELLED" before anything is sent, a negative `MaxBytes` gives "INVALID_INPUT" before
// anything is sent, and a body longer than the request's limit (0: the default 524288) gives
// "CONTROL_UNAVAILABLE". Tests wait for requests with `waitForRequests`, never with sleeps.
// Safe to use from several threads; set `onRequest` before the first request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/context.h"
#include "client/base/mutex.h"
#include "client/base/result.h"
#include "client/base/url.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop::testing {

class FakeTransport final : public Transport {
 public:
  using Answer = std::variant<HTTPResponse, Error>;
  using Hook = std::function<std::optional<Answer>(const Context&, const HTTPRequest&)>;

  static HTTPResponse response(std::int64_t status, std::string body = {},
                               std::map<std::string, std::string> headers = {}) {
    HTTPResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers = std::move(headers);
    return r;
  }

  FakeTransport() = default;
  explicit FakeTransport(Answer fallback) : fallback_(std::move(fallback)) {}

  // Queues an answer for requests to `route`: a path ("/api/v1/user/info") or an origin and path
  // ("https://panel.test/api/v1/user/info"); the query is never part of it.
  void on(const std::string& route, Answer answer) {
    MutexLock lock(mu_);
    routes_[route].push_back(std::move(answer));
  }
  void on(const std::string& route, std::int64_t status, std::string body) {
    on(route, response(status, std::move(body)));
  }
  // An answer for the next request that no route serves.
  void push(Answer answer) {
    MutexLock lock(mu_);
    queued_.push_back(std::move(answer));
  }
  void setFallback(Answer answer) {
    MutexLock lock(mu_);
    fallback_ = std::move(answer);
  }

  Hook onRequest;

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override {
    if (ctx.done()) return NewAppError(ErrorCode::CANCELLED);
    if (request.MaxBytes < 0) return NewAppError(ErrorCode::INVALID_INPUT);
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
    }
    arrived_.notifyAll();
    std::optional<Answer> answer;
    if (onRequest) answer = onRequest(ctx, request);
    if (!answer) answer = chosen(request);
    if (!answer) {
      return Error::wrap(ErrorCode::CONTROL_UNAVAILABLE, Error::plain("no answer for this request"));
    }
    if (const Error* error = std::get_if<Error>(&*answer)) return *error;
    HTTPResponse served = std::get<HTTPResponse>(std::move(*answer));
    const std::int64_t limit = request.MaxBytes == 0 ? kDefaultMaxBytes : request.MaxBytes;
    if (served.Body.size() > static_cast<std::uint64_t>(limit)) return bodyOverLimitError();
    return served;
  }

  // Every request that was sent, in order (those refused before sending are not).
  std::vector<HTTPRequest> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  std::size_t requestCount() const {
    MutexLock lock(mu_);
    return requests_.size();
  }
  // The paths of the requests sent, in order.
  std::vector<std::string> paths() const {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const HTTPRequest& r : requests_) {
      Result<ParsedURL> url = parseURL(r.URL);
      out.push_back(url.ok() ? url->path : r.URL);
    }
    return out;
  }
  // Blocks until at least `n` requests have arrived. The real-time bound only keeps a broken test
  // from hanging; it is never what a test waits for.
  bool waitForRequests(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    MutexLock lock(mu_);
    while (requests_.size() < n) {
      if (!arrived_.waitUntil(lock, deadline) && requests_.size() < n) return false;
    }
    return true;
  }

 private:
  std::optional<Answer> chosen(const HTTPRequest& request) {
    MutexLock lock(mu_);
    if (Result<ParsedURL> url = parseURL(request.URL); url.ok()) {
      for (const std::string& key : {url->scheme + "://" + url->host + url->path, url->path}) {
        auto route = routes_.find(key);
        if (route == routes_.end() || route->second.empty()) continue;
        Answer answer = route->second.front();
        if (route->second.size() > 1) route->second.pop_front();
        return answer;
      }
    }
    if (!queued_.empty()) {
      Answer answer = std::move(queued_.front());
      queued_.pop_front();
      return answer;
    }
    return fallback_;
  }

  mutable Mutex mu_;
  mutable CondVar arrived_;
  std::map<std::string, std::deque<Answer>> routes_ KN_GUARDED_BY(mu_);
  std::deque<Answer> queued_ KN_GUARDED_BY(mu_);
  std::optional<Answer> fallback_ KN_GUARDED_BY(mu_);
  std::vector<HTTPRequest> requests_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop::testing
