// A `Transport` for tests: records every request it is given and serves canned answers by URL
// path. It keeps the parts of the transport's contract that callers rely on: a context that has
// ended gives "CANCELLED" before anything is sent, a negative `MaxBytes` gives "INVALID_INPUT",
// and a body longer than the request's limit (0: the default 524288) gives "CONTROL_UNAVAILABLE".
// Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/base/url.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop::testing {

class FakeTransport final : public Transport {
 public:
  using Answer = std::variant<HTTPResponse, Error>;

  static HTTPResponse response(std::int64_t status, std::string body,
                               std::map<std::string, std::string> headers = {}) {
    HTTPResponse r;
    r.Status = status;
    r.Body = std::move(body);
    r.Headers = std::move(headers);
    return r;
  }

  // Queues an answer for requests to `path` (the URL's path, query left out). Answers are served
  // in the order given; the last one is served again for every later request.
  void on(const std::string& path, Answer answer) {
    std::lock_guard lock(mu_);
    routes_[path].push_back(std::move(answer));
  }
  void on(const std::string& path, std::int64_t status, std::string body) {
    on(path, response(status, std::move(body)));
  }

  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override {
    if (ctx.done()) return NewAppError(ErrorCode::CANCELLED);
    if (request.MaxBytes < 0) return NewAppError(ErrorCode::INVALID_INPUT);
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    Result<ParsedURL> url = parseURL(request.URL);
    auto route = url.ok() ? routes_.find(url->path) : routes_.end();
    if (route == routes_.end() || route->second.empty()) {
      return Error::wrap(ErrorCode::CONTROL_UNAVAILABLE, Error::plain("no answer for this path"));
    }
    Answer answer = route->second.front();
    if (route->second.size() > 1) route->second.pop_front();
    if (const Error* error = std::get_if<Error>(&answer)) return *error;
    HTTPResponse served = std::get<HTTPResponse>(std::move(answer));
    const std::int64_t limit = request.MaxBytes == 0 ? kDefaultMaxBytes : request.MaxBytes;
    if (served.Body.size() > static_cast<std::uint64_t>(limit)) {
      return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
    }
    return served;
  }

  // Every request that was sent, in order (those refused before sending are not).
  std::vector<HTTPRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // The paths of the requests sent, in order.
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const HTTPRequest& r : requests_) {
      Result<ParsedURL> url = parseURL(r.URL);
      out.push_back(url.ok() ? url->path : r.URL);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> routes_;
  std::vector<HTTPRequest> requests_;
};

}  // namespace kestrove::desktop::testing
