// The test network of the data-path and session tests: a test host in a namespace of its own,
// behind the veth pair kn0 (10.77.0.1, this side's default route) and kn1 (10.77.0.2), holding
// every server's address, and the small servers the tests run there.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/tls_test_server.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/network/probes.h"
#include "client/helper/network/testing/network_namespace.h"
#include "client/helper/network/testing/test_messages.h"

namespace kestrove::helper::testing {

// A socket bound to address:port inside the host (UDP or a listening TCP socket).
inline int hostSocket(TestHost& host, const std::string& address, std::uint16_t port, int type) {
  int fd = -1;
  host.inside([&] {
    const bool v6 = address.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = 0;
    const sockaddr_storage ss = socketAddress(address, port, &len);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len), 0) << address;
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
  });
  return fd;
}

// Answers each datagram with what `reply` makes of it, until destroyed.
class UDPResponder {
 public:
  UDPResponder(int fd, std::function<std::string(const std::string&)> reply)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string out = reply_(std::string(buf, static_cast<std::size_t>(n)));
        sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UDPResponder() {
    std::uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

 private:
  UniqueFd fd_;
  UniqueFd stop_;
  std::function<std::string(const std::string&)> reply_;
  std::thread thread_;
};

// An answer with one record of `type` for a query.
inline std::string dnsReply(const std::string& query, std::uint16_t type, std::string data = "") {
  using namespace std::string_literals;
  if (data.empty()) {
    data = type == kDNSTypeA ? "\x5d\xb8\xd7\x0e"s
                             : "\x26\x06\x28\x00"s + std::string(11, '\0') + "\x01"s;
  }
  return dnsAnswerTo(query, type, data);
}

inline std::string stunReply(const std::string& request) {
  using namespace std::string_literals;
  // Binding Success with one XOR-MAPPED-ADDRESS attribute (12 bytes).
  return "\x01\x01\x00\x0c"s + request.substr(4, 16) +
         "\x00\x20\x00\x08\x00\x01\x21\x12\x5e\x12\xa4\x43"s;
}

// An HTTPS server at address:443 answering every request with `respond`.
inline std::unique_ptr<kestrove::testing::LoopbackTLSServer> httpsServer(
    TestHost& host, const kestrove::testing::TestPKI& pki, const std::string& address,
    std::function<std::string(const kestrove::testing::ReceivedRequest&)> respond) {
  return std::make_unique<kestrove::testing::LoopbackTLSServer>(
      pki,
      [respond](kestrove::testing::TLSConnection& c) {
        std::optional<kestrove::testing::ReceivedRequest> r = c.readRequest();
        if (!r) return;
        c.write(respond(*r));
      },
      kestrove::testing::LoopbackTLSServer::Mode::Serve,
      hostSocket(host, address, 443, SOCK_STREAM));
}

inline std::string httpAnswer(const std::string& status, const std::string& body,
                              const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// This namespace routes everything to the test host, which holds every server's address
// (198.51.100.7 is the session tests' node).
struct ProbeNetwork {
  ProbeNetwork() : host("kn0", "kn1") {
    host.routeThroughHost();
    for (const char* a : {"198.51.100.2/32", "198.51.100.3/32", "198.51.100.4/32",
                          "198.51.100.7/32", "198.51.100.53/32", "172.19.0.2/32"}) {
      host.hostIp({"address", "add", a, "dev", "kn1"});
    }
    host.hostIp({"address", "add", "2001:db8::53/128", "dev", "kn1", "nodad"});
    std::ofstream(dir.file("ca.pem")) << pki.caPEM();
  }
  TestHost host;
  desktop::ScratchDir dir;
  // Also the loopback addresses of the desktop client's test build (its panel and health
  // targets), for the tests that run a panel in this namespace.
  // The product's own IPv6 resolver name too, for the tests that run the helper program with its
  // fixed endpoints.
  kestrove::testing::TestPKI pki{
      "IP:198.51.100.2,IP:198.51.100.4,IP:198.51.100.7,IP:198.51.100.53,DNS:dns6.test,"
      "DNS:panel.test,IP:127.0.0.1,IP:127.0.0.2,DNS:" +
      std::string(kIPv6ResolverHost)};
};

}  // namespace kestrove::helper::testing
