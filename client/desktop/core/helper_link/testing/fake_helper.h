// A helper for tests: a server on a Unix socket in a test's directory that speaks the real wire
// (the shared reading, checks and signing of the hello) and answers each request through a
// handler the test gives, with faults the test can inject at each line. Its key file and socket
// pass the client's checks: both are root's when the test runs as root, and the endpoint names the
// running user otherwise. Header-only test support.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/ed25519.h"
#include "client/base/mutex.h"
#include "client/base/pem.h"
#include "client/base/unique_fd.h"
#include "client/desktop/core/helper_link/helper_pipe.h"
#include "client/protocol/helper_wire.h"
#include "client/protocol/line_framing.h"

namespace kestrove::desktop::testing {

inline constexpr std::string_view kFakeProductId = "kestrove-network";
inline constexpr std::string_view kFakeBuildId =
    "309ad48b4c46f0cc9f151d4e28e612b224c7c7f0047f0ac6e407cbf16a9629f4";

class FakeHelper {
 public:
  using Handler = std::function<protocol::Response(const protocol::Request&)>;
  // Runs on each hello reply after it was signed; may change anything in it.
  using HelloHook = std::function<void(protocol::Response&, const protocol::Request& hello)>;
  // Replaces the bytes of the reply line (line feed included) to the request.
  using LineHook = std::function<std::string(const protocol::Request&, std::string line)>;

  // Serves at "<dir>/helper.sock" with its key at "<dir>/service/server-public.pem".
  explicit FakeHelper(const std::string& dir, std::string productId = std::string(kFakeProductId),
                      std::string buildId = std::string(kFakeBuildId))
      : dir_(dir), productId_(std::move(productId)), buildId_(std::move(buildId)),
        key_(Ed25519PrivateKey::generate().value()) {
    ::mkdir((dir_ + "/service").c_str(), 0755);
    ::chmod((dir_ + "/service").c_str(), 0755);
    writeKey(key_.publicKey());
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_.get(), 16) != 0) {
      ADD_FAILURE() << "fake helper cannot listen at " << path << ": " << std::strerror(errno);
    }
    ::chmod(path.c_str(), 0666);
    stop_.reset(::eventfd(0, EFD_CLOEXEC));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeHelper() { stop(); }

  // Stops accepting and waits for every connection's thread.
  void stop() {
    if (stopped_.exchange(true)) return;
    stopping_.cancel();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      MutexLock lock(mu_);
      workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

  std::string socketPath() const { return dir_ + "/helper.sock"; }
  std::string keyPath() const { return dir_ + "/service/server-public.pem"; }

  // The endpoint a client under test uses to reach this helper.
  HelperEndpoint endpoint() const {
    HelperEndpoint e;
    e.socketPath = socketPath();
    e.keyPath = keyPath();
    e.trustedRoot = dir_;
    e.serviceUid = ::geteuid();
    e.productId = productId_;
    e.buildId = buildId_;
    return e;
  }

  // Writes `key` as the key file the client trusts.
  void writeKey(const Ed25519PublicKey& key) const {
    std::ofstream(keyPath(), std::ios::trunc) << encodePEM("PUBLIC KEY", key.toSPKI());
    ::chmod(keyPath().c_str(), 0644);
  }

  void setHandler(Handler handler) {
    MutexLock lock(mu_);
    handler_ = std::move(handler);
  }
  void setHelloHook(HelloHook hook) {
    MutexLock lock(mu_);
    helloHook_ = std::move(hook);
  }
  void setLineHook(LineHook hook) {
    MutexLock lock(mu_);
    lineHook_ = std::move(hook);
  }

  // A successful reply to `request` with this helper's envelope and the given state.
  protocol::Response reply(const protocol::Request& request, std::string_view state = "Disconnected",
                           bool ready = true, bool owned = false) const {
    protocol::Response r;
    r.id = request.id;
    r.productId = productId_;
    r.buildId = buildId_;
    r.version = "0.2.1";
    r.state = std::string(state);
    r.ready = ready;
    r.owned = owned;
    return r;
  }
  protocol::Response refusal(const protocol::Request& request, std::string_view code) const {
    protocol::Response r = reply(request);
    r.ok = false;
    r.error = std::string(code);
    return r;
  }

  // The request lines (after the hello) seen so far, in arrival order.
  std::vector<protocol::Request> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  // Blocks until `n` request lines have arrived in all; false when `realLimit` ran out first.
  bool waitForRequests(std::size_t n, Duration realLimit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + realLimit;
    MutexLock lock(mu_);
    while (requests_.size() < n) {
      if (!arrived_.waitUntil(lock, until)) return requests_.size() >= n;
    }
    return true;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> names;
    for (const protocol::Request& r : requests()) names.push_back(r.action);
    return names;
  }
  std::size_t connections() const { return connections_.load(); }

  const Ed25519PrivateKey& key() const { return key_; }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      MutexLock lock(mu_);
      workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
    }
  }

  void serve(UniqueFd fd) {
    protocol::SocketStream stream(fd.get(), stopping_.context());
    protocol::LineReader reader(stream, protocol::kServerReadBuffer, protocol::kServerReadLimit);
    Result<std::string> helloLine = reader.readLine(protocol::kHelloLineLimit);
    protocol::Request hello;
    if (!helloLine.ok() || !protocol::decodeRequest(*helloLine, hello).ok() ||
        !protocol::checkHello(hello, productId_).ok()) {
      return;  // the helper closes without a word
    }
    protocol::Response helloReply = reply(hello);
    helloReply.signature =
        protocol::signHelloMessage(key_, *hello.challenge, productId_, buildId_).value();
    HelloHook helloHook;
    Handler handler;
    LineHook lineHook;
    {
      MutexLock lock(mu_);
      helloHook = helloHook_;
      handler = handler_;
      lineHook = lineHook_;
    }
    if (helloHook) helloHook(helloReply, hello);
    if (!stream.writeAll(protocol::encodeResponseLine(helloReply).value()).ok()) return;

    Result<std::string> line = reader.readLine(protocol::kRequestLineLimit);
    protocol::Request request;
    if (!line.ok() || !protocol::decodeRequest(*line, request).ok()) return;
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
      arrived_.notifyAll();
    }
    protocol::Response answer = handler ? handler(request) : reply(request);
    std::string bytes = protocol::encodeResponseLine(answer).value();
    if (lineHook) bytes = lineHook(request, std::move(bytes));
    (void)stream.writeAll(bytes);
  }

  const std::string dir_;
  const std::string productId_;
  const std::string buildId_;
  const Ed25519PrivateKey key_;
  UniqueFd listen_;
  UniqueFd stop_;
  std::atomic<bool> stopped_{false};
  CancelSource stopping_;
  std::atomic<std::size_t> connections_{0};
  std::thread acceptor_;

  mutable Mutex mu_;
  mutable CondVar arrived_;
  Handler handler_ KN_GUARDED_BY(mu_);
  HelloHook helloHook_ KN_GUARDED_BY(mu_);
  LineHook lineHook_ KN_GUARDED_BY(mu_);
  std::vector<protocol::Request> requests_ KN_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ KN_GUARDED_BY(mu_);
};

}  // namespace kestrove::desktop::testing
