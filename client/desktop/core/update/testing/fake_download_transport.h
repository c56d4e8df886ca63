// A download transport for tests: each `Open` is answered by the test's handler, which sees the
// address, offset and entity tag asked for; bodies are in memory and can break after some bytes
// or hold until the reader's context ends (for pause and cancel).
#pragma once

#include <algorithm>
#include <map>
#include <span>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/desktop/core/update/download_transport.h"

namespace kestrove::desktop::testing {

struct OpenCall {
  std::string url;
  std::int64_t offset = 0;
  std::optional<std::string> etag;
};

// An answer of the fake transport.
struct FakeAnswer {
  std::int64_t status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  // After this many body bytes: the connection breaks ("UPDATE_DOWNLOAD_FAILED").
  std::optional<std::size_t> breakAfter;
  // After this many body bytes: nothing more until the reader's context ends.
  std::optional<std::size_t> holdAfter;
};

class FakeBody final : public DownloadBody {
 public:
  FakeBody(FakeAnswer answer, std::function<void()> onHold)
      : answer_(std::move(answer)), onHold_(std::move(onHold)) {}

  Result<std::size_t> Read(const Context& ctx, std::span<char> buffer) override {
    if (closed_) return std::size_t{0};
    if (answer_.holdAfter && pos_ >= *answer_.holdAfter) {
      if (onHold_) onHold_();
      ctx.wait();
      return ErrorCode::CANCELLED;
    }
    if (answer_.breakAfter && pos_ >= *answer_.breakAfter) {
      return ErrorCode::UPDATE_DOWNLOAD_FAILED;
    }
    std::size_t end = answer_.body.size();
    if (answer_.breakAfter) end = std::min(end, *answer_.breakAfter);
    if (answer_.holdAfter) end = std::min(end, *answer_.holdAfter);
    const std::size_t n = std::min(buffer.size(), end - pos_);
    std::memcpy(buffer.data(), answer_.body.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  FakeAnswer answer_;
  std::function<void()> onHold_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

class FakeDownloadTransport final : public DownloadTransport {
 public:
  using Handler = std::function<Result<FakeAnswer>(const OpenCall&)>;

  explicit FakeDownloadTransport(Handler handler) : handler_(std::move(handler)) {}

  Result<DownloadResponse> Open(const Context& ctx, const std::string& url, std::int64_t offset,
                                const std::optional<std::string>& etag) override {
    OpenCall call{url, offset, etag};
    Handler handler;
    {
      MutexLock lock(mu_);
      calls_.push_back(call);
      handler = handler_;
    }
    if (ctx.done()) return ErrorCode::CANCELLED;
    Result<FakeAnswer> answer = handler(call);
    if (!answer.ok()) return std::move(answer).error();
    DownloadResponse response;
    response.Status = answer->status;
    response.Headers = answer->headers;
    response.Body = std::make_unique<FakeBody>(std::move(answer).value(), [this] {
      MutexLock lock(mu_);
      ++holds_;
      cv_.notifyAll();
    });
    return response;
  }

  void setHandler(Handler handler) {
    MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  std::vector<OpenCall> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  // Waits until `n` bodies in all have reached their hold point.
  void waitForHolds(int n) {
    MutexLock lock(mu_);
    while (holds_ < n) cv_.wait(lock);
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  Handler handler_ KN_GUARDED_BY(mu_);
  std::vector<OpenCall> calls_ KN_GUARDED_BY(mu_);
  int holds_ KN_GUARDED_BY(mu_) = 0;
};

}  // namespace kestrove::desktop::testing
