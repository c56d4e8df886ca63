// What a session reaches on the test network (probe_network.h), and what must be exactly as it was
// once a session is undone. Shared by the session tests on the real layer and the end-to-end
// tests of the helper program, which all run as root in a network namespace of their own.
//
//   SessionServers servers;               // the test host and its servers
//   const MachineState before = MachineState::now(resolvConfPath);
//   ... a session ...
//   expectSame(MachineState::now(resolvConfPath), before);
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "client/base/mutex.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/network/testing/network_namespace.h"
#include "client/helper/network/testing/probe_network.h"
#include "client/helper/session/testing/system_session.h"

namespace kestrove::helper::testing {

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string nftTables() { return commandOutput("/usr/sbin/nft list tables 2>&1"); }
inline std::string nftRuleset() { return commandOutput("/usr/sbin/nft list ruleset 2>&1"); }

// Whether a TCP connection to address:port (either family) gets through within 1 s; `device`
// pins the socket; `localAddress` receives the address it left from.
inline bool connects(const std::string& address, std::uint16_t port, const std::string& device = "",
                     std::string* localAddress = nullptr) {
  socklen_t toLength = 0;
  const sockaddr_storage to = socketAddress(address, port, &toLength);
  UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!device.empty() &&
      setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                 static_cast<socklen_t>(device.size())) != 0) {
    return false;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), toLength) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  int error = 0;
  socklen_t len = sizeof error;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return false;
  if (localAddress != nullptr) {
    sockaddr_storage local{};
    len = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = local.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    inet_ntop(local.ss_family, bytes, text, sizeof text);
    *localAddress = text;
  }
  return true;
}

// Whether the process is alive (an exited one that nobody reaped yet is not).
inline bool processRuns(pid_t pid) {
  if (pid <= 0) return false;
  UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle) return false;
  pollfd exited{handle.get(), POLLIN, 0};
  return ::poll(&exited, 1, 0) == 0;
}

// Everything of the namespace a session changes, as the system prints it: routes and rules, the
// links and their addresses, the resolver file, the nftables tables and the whole ruleset, the
// tunnel device.
struct MachineState {
  std::string routes;
  std::string links;
  std::string addresses;
  std::string resolvConf;
  std::string tables;
  std::string ruleset;
  bool tunnel = false;

  static MachineState now(const std::string& resolvConfPath) {
    return MachineState{testing::routes(),
                        commandOutput("/usr/bin/ip -j link show"),
                        commandOutput("/usr/bin/ip -j address show"),
                        readText(resolvConfPath),
                        nftTables(),
                        nftRuleset(),
                        if_nametoindex("ProxyTun") != 0};
  }
};

inline void expectSame(const MachineState& got, const MachineState& want) {
  EXPECT_EQ(got.routes, want.routes);
  EXPECT_EQ(got.links, want.links);
  EXPECT_EQ(got.addresses, want.addresses);
  EXPECT_EQ(got.resolvConf, want.resolvConf);
  EXPECT_EQ(got.tables, want.tables);
  EXPECT_EQ(got.ruleset, want.ruleset);
  EXPECT_EQ(got.tunnel, want.tunnel);
}

// The stand-in core answers no DNS: it sends the tunnel's queries on to the tunnel's resolver
// address by the physical device, where the guard blocks the tunnel's own networks (a real core
// answers them itself, or asks through the node). This namespace sends those datagrams to the
// node's address instead, the only one beyond the local ranges that the guard lets through, as
// a real core's would go; the session servers answer DNS there. The queries that enter the tunnel
// are left alone.
inline void sendTunnelDNSToTheNode() {
  const std::string nft = "/usr/sbin/nft";
  EXPECT_EQ(runCommand({nft, "add", "table", "ip", "kn_tunnel_dns"}), 0);
  EXPECT_EQ(runCommand({nft, "add", "chain", "ip", "kn_tunnel_dns", "output",
                        "{ type nat hook output priority -100; }"}),
            0);
  EXPECT_EQ(runCommand({nft, "add", "rule", "ip", "kn_tunnel_dns", "output", "oifname", "kn0", "ip",
                        "daddr", "172.19.0.2", "udp", "dport", "53", "dnat", "to",
                        std::string(kTestNode)}),
            0);
}

// What the health target answers. `hold` keeps every later request waiting (the probe stays in
// flight) until `release`; `waitForRequest` waits for one to arrive after the `hold`.
class HealthTarget {
 public:
  ~HealthTarget() { release(); }
  void answer(std::string response) {
    MutexLock lock(mu_);
    response_ = std::move(response);
  }
  void hold() {
    MutexLock lock(mu_);
    held_ = true;
    requests_ = 0;
  }
  void release() {
    MutexLock lock(mu_);
    held_ = false;
    changed_.notifyAll();
  }
  // Waits up to `limit` for a request to have arrived.
  bool waitForRequest(std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (requests_ == 0) {
      if (!changed_.waitUntil(lock, deadline)) return requests_ != 0;
    }
    return true;
  }
  std::string respond() {
    MutexLock lock(mu_);
    ++requests_;
    changed_.notifyAll();
    while (held_) changed_.wait(lock);
    return response_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  std::string response_ KN_GUARDED_BY(mu_) = httpAnswer("204 No Content", "");
  bool held_ KN_GUARDED_BY(mu_) = false;
  int requests_ KN_GUARDED_BY(mu_) = 0;
};

// The test network with what a session reaches: the health target, the STUN server and the
// tunnel's resolver (see `sendTunnelDNSToTheNode`) at the node's address, the IPv6 resolver
// behind the test host (reached through the tunnel, which the stand-in core carries out
// physically), the DNS-over-HTTPS resolver, a panel, and listeners for plain connections at the
// node's address, at another one and at the IPv6 resolver's.
struct SessionServers {
  SessionServers() {
    using kestrove::testing::ReceivedRequest;
    using namespace std::string_literals;
    health = httpsServer(net.host, net.pki, std::string(kTestNode),
                         [target = healthTarget](const ReceivedRequest&) {
                           return target->respond();
                         });
    net.host.hostIp(
        {"address", "add", std::string(kTestIPv6Resolver) + "/128", "dev", "kn1", "nodad"});
    doh6 = httpsServer(net.host, net.pki, std::string(kTestIPv6Resolver),
                       [](const ReceivedRequest& r) {
                         return httpAnswer("200 OK", dnsReply(r.body, kDNSTypeAAAA));
                       });
    sendTunnelDNSToTheNode();
    dns = std::make_unique<UDPResponder>(
        hostSocket(net.host, std::string(kTestNode), 53, SOCK_DGRAM),
        [](const std::string& q) { return dnsReply(q, kDNSTypeA); });
    stun = std::make_unique<UDPResponder>(
        hostSocket(net.host, std::string(kTestNode), 3478, SOCK_DGRAM), stunReply);
    resolver = httpsServer(net.host, net.pki, std::string(kTestResolver),
                           [](const ReceivedRequest& r) {
                             return httpAnswer("200 OK",
                                               dnsReply(r.body, kDNSTypeA, "\xc6\x33\x64\x02"s));
                           });
    panel = httpsServer(net.host, net.pki, "198.51.100.2", [](const ReceivedRequest&) {
      return httpAnswer("200 OK", "{\"data\":1}", "Content-Type: application/json\r\n");
    });
    nodeListener.reset(hostSocket(net.host, std::string(kTestNode), 8080, SOCK_STREAM));
    otherListener.reset(hostSocket(net.host, "198.51.100.2", 8080, SOCK_STREAM));
    ipv6Listener.reset(hostSocket(net.host, std::string(kTestIPv6Resolver), 8080, SOCK_STREAM));
  }
  // The servers go before the network they live in.
  ~SessionServers() {
    healthTarget->release();
    health.reset();
    doh6.reset();
    resolver.reset();
    panel.reset();
    dns.reset();
    stun.reset();
  }

  ProbeNetwork net;
  std::shared_ptr<HealthTarget> healthTarget = std::make_shared<HealthTarget>();
  std::unique_ptr<kestrove::testing::LoopbackTLSServer> health, doh6, resolver, panel;
  std::unique_ptr<UDPResponder> dns, stun;
  UniqueFd nodeListener, otherListener, ipv6Listener;
};

}  // namespace kestrove::helper::testing
