// The stand-in core's SOCKS5 listener: username and password authentication (the only method it
// offers), CONNECT only, and each accepted request connected directly to its destination. No
// proxy protocol is spoken towards any node.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/base/context.h"
#include "client/base/result.h"

namespace kestrove::standin {

struct Socks5Account {
  std::string user;
  std::string password;
};

class Socks5Server {
 public:
  // Binds and listens on `address` (an IPv4 or IPv6 literal) at `port`. A port of 0 takes any
  // free port (see `port()`).
  [[nodiscard]] static Result<std::unique_ptr<Socks5Server>> listen(const std::string& address,
                                                                    std::uint16_t port,
                                                                    Socks5Account account);
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  std::uint16_t port() const { return port_; }

  // Accepts and serves connections until `ctx` ends; then closes every connection it holds.
  void serve(const Context& ctx);

 private:
  Socks5Server(int fd, std::uint16_t port, Socks5Account account)
      : fd_(fd), port_(port), account_(std::move(account)) {}

  int fd_;
  std::uint16_t port_;
  Socks5Account account_;
};

}  // namespace kestrove::standin
