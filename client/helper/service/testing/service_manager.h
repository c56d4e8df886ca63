// What the service manager gives "helper serve" when it starts it (the unit's invocation id and
// its readiness socket), for tests that run the service themselves: the socket is a datagram
// socket in the test's scratch tree, read as systemd reads its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "client/base/unique_fd.h"

namespace kestrove::helper::testing {

class ServiceManagerSocket {
 public:
  // Binds the socket at `path` (which must not exist yet).
  explicit ServiceManagerSocket(std::string path) : path_(std::move(path)) {
    socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket_ || path_.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      socket_.reset();
    }
  }
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;
  ~ServiceManagerSocket() { ::unlink(path_.c_str()); }

  bool ok() const { return static_cast<bool>(socket_); }
  const std::string& path() const { return path_; }

  // The variables a unit's service process starts with.
  std::vector<std::string> environment() const {
    return {"NOTIFY_SOCKET=" + path_, "INVOCATION_ID=0123456789abcdef0123456789abcdef"};
  }

  // Waits up to `limit` for the service's "READY=1"; every message before it is kept.
  bool awaitReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !socket_) return false;
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      char buffer[4096];
      const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
      if (messages_.back() == "READY=1") return true;
    }
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string path_;
  UniqueFd socket_;
  std::vector<std::string> messages_;
};

}  // namespace kestrove::helper::testing
