// The network steps for real, each test in network namespaces of its own: the guard, the tunnel's
// take-over of the default routes and DNS, recovery, discovery and the fingerprint.
#include "client/helper/network/network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/rtnetlink.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/physical.h"
#include "client/helper/network/testing/linux_machine.h"
#include "client/base/testing/netlink_messages.h"
#include "client/base/testing/network_namespace.h"
#include "client/helper/network/testing/private_resolver.h"
#include "client/helper/network/testing/test_messages.h"
#include "client/helper/os/common.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

using kestrove::testing::inPrivateNetwork;
using kestrove::testing::ipOk;
using kestrove::testing::TestHost;

constexpr std::string_view kJournalA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kJournalB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::uint16_t kPort = 8080;

// What a test's namespace holds: the real layer with a DNS file of its own.
struct Machine : testing::LinuxMachine {
  explicit Machine(const std::string& dir)
      : LinuxMachine(dir + "/resolv.conf", dir + "/resolv.conf.backup") {}
};

Journal journalFor(std::string_view id, const std::string& physical,
                   std::vector<std::string> bypass = {}) {
  Journal j;
  j.id = std::string(id);
  j.productId = "kestrove-network";
  j.interface.name = physical;
  j.bypass = std::move(bypass);
  j.protection = true;
  return j;
}

// How long a connection that should go through may take (a loaded machine resolves the gateway
// and answers late), and how long one that should not is given before it counts as dropped.
constexpr int kReachableWaitMs = 10000;
constexpr int kDroppedWaitMs = 250;

// Whether a TCP connection to address:port completes within `waitMs`, optionally from a socket
// pinned to `physical`.
bool connects(const std::string& address, const Interface* physical = nullptr,
              int waitMs = kReachableWaitMs) {
  const bool v6 = address.find(':') != std::string::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (physical != nullptr && !bindPhysical(fd.get(), *physical).ok()) return false;
  socklen_t len = 0;
  const sockaddr_storage ss = testing::socketAddress(address, kPort, &len);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, waitMs) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
  return err == 0;
}

// Whether a connection to address:port is blocked: refused, or none completes within the wait a
// dropped one is given.
bool blocked(const std::string& address) { return !connects(address, nullptr, kDroppedWaitMs); }

// A test host at several addresses, listening on kPort on all of them, routed as the default
// gateway of this namespace: "outside" addresses (documentation ranges) and local ones.
struct GatewayHost {
  GatewayHost() : host("kn0", "kn1") {
    host.routeThroughHost();
    for (const char* a : {"198.51.100.2/32", "203.0.113.2/32", "192.168.77.2/32"}) {
      host.hostIp({"address", "add", a, "dev", "kn1"});
    }
    host.hostIp({"address", "add", "2001:db8::2/128", "dev", "kn1", "nodad"});
    host.inside([&] {
      listener.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int off = 0;
      setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      int on = 1;
      setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(kPort);
      a.sin6_addr = in6addr_any;
      EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      EXPECT_EQ(::listen(listener.get(), 64), 0);
    });
  }
  TestHost host;
  UniqueFd listener;
};

TEST(Guard, BlocksOutsideAddressesButNotLocalRangesOrBypass) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    ASSERT_TRUE(connects("198.51.100.2"));
    ASSERT_TRUE(connects("2001:db8::2"));

    const Journal a = journalFor(kJournalA, "kn0", {"203.0.113.2", "not an address"});
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    struct Case {
      const char* address;
      bool reachable;
    };
    constexpr Case kUp[] = {
        {"198.51.100.2", false}, {"2001:db8::2", false}, {"203.0.113.2", true},
        {"10.77.0.2", true},     {"192.168.77.2", true}, {"fd77::2", true},
    };
    for (const Case& c : kUp) {
      SCOPED_TRACE(c.address);
      EXPECT_TRUE(c.reachable ? connects(c.address) : blocked(c.address));
    }
    // Putting the same guard up again replaces it rather than failing or doubling it.
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    EXPECT_TRUE(blocked("198.51.100.2"));

    ASSERT_TRUE(m.network.platformUnprotect(ctx, a).ok());
    EXPECT_TRUE(connects("198.51.100.2"));
    EXPECT_TRUE(connects("2001:db8::2"));
    // A guard that is not there any more is not an error.
    EXPECT_TRUE(m.network.platformUnprotect(ctx, a).ok());
  });
}

TEST(Guard, TwoGuardsAreIndependent) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    const Journal a = journalFor(kJournalA, "kn0");
    const Journal b = journalFor(kJournalB, "kn0", {"198.51.100.2"});
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    ASSERT_TRUE(m.network.platformProtect(ctx, b).ok());
    EXPECT_TRUE(blocked("198.51.100.2"));  // a blocks what b lets through
    ASSERT_TRUE(m.network.platformUnprotect(ctx, b).ok());
    EXPECT_TRUE(blocked("198.51.100.2"));
    ASSERT_TRUE(m.network.platformUnprotect(ctx, a).ok());
    EXPECT_TRUE(connects("198.51.100.2"));
  });
}

// A kernel that answers nothing: every exchange fails as a socket that cannot be opened does.
struct DeadChannel final : RouteChannel {
  Result<netlink::Answer> exchange(const Context&, const netlink::Request&) override {
    return Error::plain("netlink socket: Protocol not supported");
  }
};

TEST(Guard, UnprotectWithoutProtectionRunsNothing) {
  // No namespace needed: a firewall that cannot be reached would fail the call.
  struct FailingFirewall final : Firewall {
    Status apply(const Context&, std::string_view) override {
      return helper::failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
  } firewall;
  DeadChannel routes;
  ResolvConfDNS dns("/nonexistent/resolv.conf", "/nonexistent/backup");
  ResolvedDNS resolved("unix:path=/nonexistent");
  LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, routes, firewall,
                       DNSForms{.resolved = resolved, .resolvConf = dns, .resolvedRuns = {}});
  Journal j = journalFor(kJournalA, "eth0");
  j.protection = false;
  EXPECT_TRUE(network.platformUnprotect(Context(), j).ok());
  j.protection = true;
  EXPECT_EQ(failureCode(network.platformUnprotect(Context(), j)),
            ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

TEST(Tunnel, TakesTheDefaultRouteAndRecoveryPutsEverythingBack) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    const std::string resolvConf = "nameserver 10.77.0.2\nsearch example.test\n";
    {
      std::ofstream(dir.file("resolv.conf")) << resolvConf;
    }
    ::chmod(dir.file("resolv.conf").c_str(), 0644);
    Machine m(dir.path());
    const Context ctx;

    Result<Interface> physical = m.network.discoverInterface(ctx);
    ASSERT_TRUE(physical.ok());
    EXPECT_EQ(physical->name, "kn0");
    EXPECT_EQ(physical->gateway, "10.77.0.2");
    ASSERT_TRUE(m.network.platformPrepare(ctx, Journal()).ok());

    const std::string before = kestrove::testing::routes();
    const Result<std::string> fingerprint = m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf);
    ASSERT_TRUE(fingerprint.ok());

    // The core's part: the device with its address.
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "ProxyTun", "addrgenmode", "none"});
    ipOk({"address", "add", "172.19.0.1/30", "dev", "ProxyTun"});
    ipOk({"link", "set", "ProxyTun", "up"});
    EXPECT_EQ(failureCode(m.network.platformPrepare(ctx, Journal())),
              ErrorCode::NETWORK_RECOVERY_REQUIRED);  // the name is taken now

    Journal j = journalFor(kJournalA, "kn0");
    j.interface = *physical;
    ASSERT_TRUE(m.network.platformTakeOver(ctx, j).ok());
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j route get 198.51.100.2").find("\"dev\":\"ProxyTun\""),
              std::string::npos);
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j -6 route get 2001:db8::2").find("\"dev\":\"ProxyTun\""),
              std::string::npos);
    // The local network keeps its own route.
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j route get 10.77.0.2").find("\"dev\":\"kn0\""),
              std::string::npos);
    // Nothing reads the tunnel here, so only sockets pinned to the physical device get out.
    EXPECT_TRUE(blocked("198.51.100.2"));
    EXPECT_TRUE(connects("198.51.100.2", &*physical));
    EXPECT_TRUE(connects("2001:db8::2", &*physical));
    EXPECT_NE(kestrove::testing::commandOutput("cat " + dir.file("resolv.conf")).find("nameserver 172.19.0.2"),
              std::string::npos);
    // The session's own changes do not count as a change of the network.
    EXPECT_EQ(m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value(), *fingerprint);

    ASSERT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_FALSE(j.protection);
    ipOk({"link", "del", "ProxyTun"});
    EXPECT_EQ(kestrove::testing::routes(), before);
    EXPECT_EQ(kestrove::testing::commandOutput("cat " + dir.file("resolv.conf")), resolvConf);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("resolv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(::access(dir.file("resolv.conf.backup").c_str(), F_OK), 0);
    EXPECT_TRUE(connects("198.51.100.2"));
    // Recovering again finds nothing to do.
    EXPECT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_EQ(kestrove::testing::routes(), before);
  });
}

TEST(Tunnel, RecoveryLeavesAnotherProductsDeviceAlone) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "dev", "ProxyTun", "alias", "someone else"});
    ipOk({"link", "set", "ProxyTun", "up"});
    ipOk({"route", "add", "198.51.100.0/24", "dev", "ProxyTun"});
    const std::string before = kestrove::testing::routes();
    Journal j = journalFor(kJournalA, "kn0");
    ASSERT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_EQ(kestrove::testing::routes(), before);
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j link show dev ProxyTun").find("\"ifalias\":\"someone else\""),
              std::string::npos);
  });
}

// Two uplinks, each a test host with a default route through it: kna0 (10.78.0.0/24) at
// `metricA`, knb0 (10.79.0.0/24) at `metricB`.
struct TwoUplinks {
  TwoUplinks(const char* metricA, const char* metricB) {
    ipOk({"address", "add", "10.78.0.1/24", "dev", "kna0"});
    ipOk({"address", "add", "10.79.0.1/24", "dev", "knb0"});
    ipOk({"route", "add", "default", "via", "10.78.0.2", "dev", "kna0", "metric", metricA});
    ipOk({"route", "add", "default", "via", "10.79.0.2", "dev", "knb0", "metric", metricB});
  }
  TestHost a{"kna0", "kna1"};
  TestHost b{"knb0", "knb1"};
};

TEST(Tunnel, DiscoveryTakesTheLowestMetricOutsideTheTunnel) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    TwoUplinks uplinks("200", "50");
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "ProxyTun", "up"});
    ipOk({"route", "add", "default", "dev", "ProxyTun", "metric", "1"});
    ScratchDir dir;
    Machine m(dir.path());
    Result<Interface> found = m.network.discoverInterface(Context());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->name, "knb0");
    EXPECT_EQ(found->gateway, "10.79.0.2");
    EXPECT_EQ(found->addresses, std::vector<std::string>{"10.79.0.1"});
    EXPECT_GT(found->index, 0);
  });
}

TEST(Tunnel, FingerprintIgnoresOrderAndTheTunnel) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    TwoUplinks uplinks("100", "600");
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    const std::string first = m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value();
    // The same routes made in the other order, and the tunnel's own default routes.
    ipOk({"route", "del", "default", "via", "10.78.0.2", "dev", "kna0", "metric", "100"});
    ipOk({"route", "add", "default", "via", "10.78.0.2", "dev", "kna0", "metric", "100"});
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "ProxyTun", "up"});
    ipOk({"route", "add", "default", "dev", "ProxyTun", "table", "7813"});
    ipOk({"route", "add", "default", "dev", "ProxyTun", "metric", "5"});
    EXPECT_EQ(m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value(), first);
    ipOk({"route", "del", "default", "via", "10.79.0.2", "dev", "knb0", "metric", "600"});
    EXPECT_NE(m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value(), first);
  });
}

TEST(Tunnel, FingerprintReadsTheResolversOfTheSessionsDNSForm) {
  // A resolver service that starts (or stops) during a session is not a change of the network
  // the session was made for: the fingerprint reads the form the journal names.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    std::ofstream(dir.file("resolv.conf")) << "nameserver 10.77.0.2\n";
    std::ofstream(dir.file("uplink.conf")) << "nameserver 10.77.0.53\n";
    KernelRouteChannel routes;
    NftablesFirewall firewall;
    ResolvConfDNS conf(dir.file("resolv.conf"), dir.file("resolv.conf.backup"));
    ResolvedDNS resolved("unix:path=/nonexistent", dir.file("uplink.conf"));
    bool resolvedRuns = false;
    LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, routes, firewall,
                         DNSForms{.resolved = resolved, .resolvConf = conf,
                                  .resolvedRuns = [&] { return resolvedRuns; }});
    const Context ctx;
    const std::string byFile = network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value();
    const std::string byService = network.platformNetworkFingerprint(ctx, kDNSFormResolved).value();
    EXPECT_NE(byFile, byService);
    resolvedRuns = true;
    EXPECT_EQ(network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value(), byFile);
    // A journal that names no form is read as a session started now would be.
    EXPECT_EQ(network.platformNetworkFingerprint(ctx, "").value(), byService);
    resolvedRuns = false;
    EXPECT_EQ(network.platformNetworkFingerprint(ctx, kDNSFormResolved).value(), byService);
  });
}

TEST(Tunnel, NoDefaultRouteIsNoInterface) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "ProxyTun", "up"});
    ipOk({"route", "add", "default", "dev", "ProxyTun"});
    ScratchDir dir;
    Machine m(dir.path());
    EXPECT_EQ(failureCode(m.network.discoverInterface(Context())),
              ErrorCode::NETWORK_RECOVERY_REQUIRED);
  });
}

// The tunnel device as the core makes it: up, with its IPv4 address.
void makeTunnel() {
  ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
  ipOk({"link", "set", "ProxyTun", "addrgenmode", "none"});
  ipOk({"address", "add", "172.19.0.1/30", "dev", "ProxyTun"});
  ipOk({"link", "set", "ProxyTun", "up"});
}

// A whole session's changes and their undo on this namespace's routing, through `network`:
// connected, the outside goes by the tunnel; undone, the routing is exactly as before.
void takeOverAndRecover(LinuxNetwork& network, const std::string& dir) {
  const Context ctx;
  Result<Interface> physical = network.discoverInterface(ctx);
  ASSERT_TRUE(physical.ok());
  ASSERT_TRUE(network.platformPrepare(ctx, Journal()).ok());
  const std::string before = kestrove::testing::routes();
  makeTunnel();
  Journal j = journalFor(kJournalA, "kn0");
  j.interface = *physical;
  j.dnsForm = std::string(kDNSFormResolvConf);
  ASSERT_TRUE(network.platformProtect(ctx, j).ok());
  ASSERT_TRUE(network.platformTakeOver(ctx, j).ok());
  EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j route get 198.51.100.2").find("\"dev\":\"ProxyTun\""),
            std::string::npos);
  ASSERT_TRUE(network.platformRecover(ctx, j).ok());
  EXPECT_FALSE(j.protection);
  ipOk({"link", "del", "ProxyTun"});
  EXPECT_EQ(kestrove::testing::routes(), before);
  EXPECT_NE(::access((dir + "/resolv.conf.backup").c_str(), F_OK), 0);
  // And again: nothing left to do is success.
  EXPECT_TRUE(network.platformRecover(ctx, j).ok());
}

TEST(NoIPv6, AMachineWithIPv6SwitchedOffConnectsAndUndoes) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ASSERT_EQ(kestrove::testing::runCommand({"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}), 0);
    ScratchDir dir;
    Machine m(dir.path());
    takeOverAndRecover(m.network, dir.path());
  });
}

// The kernel of a machine booted with "ipv6.disable=1", as far as its answers go: IPv6 policy
// rules are an unknown family (EAFNOSUPPORT), IPv6 routes cannot be made (EOPNOTSUPP: no
// handler), and a dump of IPv6 routes falls back to the dump of every family. The namespace has
// IPv6 switched off besides, so that its devices carry none, as on such a kernel.
struct KernelWithoutIPv6 final : RouteChannel {
  Result<netlink::Answer> exchange(const Context& ctx, const netlink::Request& request) override {
    const bool v6 = !request.fixed().empty() && request.fixed()[0] == AF_INET6;
    if (!v6) return real.exchange(ctx, request);
    switch (request.type()) {
      case RTM_GETRULE:
      case RTM_NEWRULE:
      case RTM_DELRULE:
        return netlink::refusal(EAFNOSUPPORT);
      case RTM_GETROUTE: {
        rtmsg any{};
        return real.exchange(ctx, netlink::Request(RTM_GETROUTE, NLM_F_DUMP, any));
      }
      default:
        return netlink::refusal(EOPNOTSUPP);
    }
  }
  KernelRouteChannel real;
};

TEST(NoIPv6, AKernelWithoutIPv6ConnectsAndUndoes) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ASSERT_EQ(kestrove::testing::runCommand({"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}), 0);
    ScratchDir dir;
    KernelWithoutIPv6 kernel;
    NftablesFirewall firewall;
    ResolvConfDNS dns(dir.file("resolv.conf"), dir.file("resolv.conf.backup"));
    ResolvedDNS resolved("unix:path=/nonexistent");
    LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, kernel, firewall,
                         DNSForms{.resolved = resolved, .resolvConf = dns, .resolvedRuns = {}});
    takeOverAndRecover(network, dir.path());
    EXPECT_TRUE(network.platformNetworkFingerprint(Context(), kDNSFormResolvConf).ok());
  });
}

TEST(IPv6, ATunnelWithoutIPv6BlocksTheIPv6ThatThePhysicalLinkRoutes) {
  // The physical link came up with IPv6 and a default route; devices made later (the tunnel
  // among them) get IPv6 switched off, as where a network manager enables IPv6 per device.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ASSERT_EQ(kestrove::testing::runCommand(
                  {"/usr/sbin/sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}),
              0);
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    const std::string routeTo = "/usr/bin/ip -j -6 route get 2001:db8::2";
    ASSERT_NE(kestrove::testing::commandOutput(routeTo).find("\"dev\":\"kn0\""),
              std::string::npos);
    Result<Interface> physical = m.network.discoverInterface(ctx);
    ASSERT_TRUE(physical.ok());
    const std::string before = kestrove::testing::routes();
    makeTunnel();
    ASSERT_EQ(kestrove::testing::commandOutput("cat /proc/sys/net/ipv6/conf/ProxyTun/disable_ipv6"),
              "1\n");
    Journal j = journalFor(kJournalA, "kn0");
    j.interface = *physical;
    j.dnsForm = std::string(kDNSFormResolvConf);
    ASSERT_TRUE(m.network.platformTakeOver(ctx, j).ok());

    // IPv4 goes into the tunnel; IPv6 goes nowhere rather than out by the physical link.
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j route get 198.51.100.2")
                  .find("\"dev\":\"ProxyTun\""),
              std::string::npos);
    EXPECT_EQ(kestrove::testing::commandOutput(routeTo).find("\"dev\":\"kn0\""),
              std::string::npos);
    EXPECT_TRUE(blocked("2001:db8::2"));
    // The local network keeps its route, and the core's sockets on the physical link get out.
    EXPECT_NE(kestrove::testing::commandOutput("/usr/bin/ip -j -6 route get fd77::2")
                  .find("\"dev\":\"kn0\""),
              std::string::npos);
    EXPECT_TRUE(connects("2001:db8::2", &*physical));
    EXPECT_TRUE(connects("198.51.100.2", &*physical));
    // The session's own changes are not a change of the network.
    const std::string connected =
        m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value();

    ASSERT_TRUE(m.network.platformRecover(ctx, j).ok());
    ipOk({"link", "del", "ProxyTun"});
    EXPECT_EQ(kestrove::testing::routes(), before);
    EXPECT_EQ(m.network.platformNetworkFingerprint(ctx, kDNSFormResolvConf).value(), connected);
    EXPECT_TRUE(connects("2001:db8::2"));
  });
}

// The kernel's answers, except that the first `interruptions` link dumps come back as the kernel
// sends a dump that a concurrent change interrupted: every message and the end of the dump
// marked NLM_F_DUMP_INTR, and the tunnel device (the device the change was about) missing. The
// datagram goes through the exchange's own reading of the kernel's framing.
struct InterruptedLinkDumps final : RouteChannel {
  Result<netlink::Answer> exchange(const Context& ctx, const netlink::Request& request) override {
    if (request.type() != RTM_GETLINK || interruptions == 0) return real.exchange(ctx, request);
    --interruptions;
    ++interrupted;
    KN_ASSIGN_OR_RETURN(netlink::Answer whole, real.exchange(ctx, request));
    constexpr std::uint32_t kSequence = 41;
    constexpr std::uint16_t kFlags = NLM_F_MULTI | NLM_F_DUMP_INTR;
    std::vector<std::uint8_t> datagram;
    netlink::MessageWalker walker(whole.messages);
    for (;;) {
      KN_ASSIGN_OR_RETURN(std::optional<netlink::Message> m, walker.next());
      if (!m) break;
      const std::vector<std::uint8_t> one = kestrove::testing::netlinkMessage(m->type, kFlags, kSequence, m->body);
      Result<std::vector<LinkInfo>> link = parseLinkMessages(one);
      if (link.ok() && !link->empty() && link->front().name == "ProxyTun") continue;
      datagram.insert(datagram.end(), one.begin(), one.end());
    }
    const std::uint8_t done[4] = {0, 0, 0, 0};
    const std::vector<std::uint8_t> end = kestrove::testing::netlinkMessage(NLMSG_DONE, kFlags, kSequence, done);
    datagram.insert(datagram.end(), end.begin(), end.end());
    netlink::AnswerReader reader(kSequence, netlink::kAnswerLimit);
    KN_ASSIGN_OR_RETURN(const bool complete, reader.take(datagram));
    if (!complete) return Error::plain("the dump did not end");
    return std::move(reader.answer());
  }
  int interruptions = 0;
  int interrupted = 0;
  KernelRouteChannel real;
};

TEST(Tunnel, AnInterruptedLinkDumpIsAskedAgainBeforeTheUndoJudgesTheDevice) {
  // A dump that missed the tunnel device would make the undo skip resolved's revert and still
  // report success, leaving the machine's DNS on a tunnel that is being taken down.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    testing::PrivateResolver resolver(dir.path(), KN_STANDIN_RESOLVED);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Context ctx;
    InterruptedLinkDumps routes;
    NftablesFirewall firewall;
    ResolvConfDNS conf(dir.file("resolv.conf"), dir.file("resolv.conf.backup"));
    ResolvedDNS resolved(resolver.address());
    LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, routes, firewall,
                         DNSForms{.resolved = resolved, .resolvConf = conf,
                                  .resolvedRuns = [] { return true; }});
    makeTunnel();
    Journal j = journalFor(kJournalA, "kn0");
    j.interface = network.discoverInterface(ctx).value();
    j.dnsForm = std::string(kDNSFormResolved);
    ASSERT_TRUE(network.platformTakeOver(ctx, j).ok());
    ASSERT_NE(resolver.state(), "");

    struct Case {
      const char* name;
      int interruptions;
      bool undone;
    };
    constexpr Case kCases[] = {
        {"one interrupted dump, then a whole one", 1, true},
        {"every dump interrupted", 1000, false},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(network.platformTakeOver(ctx, j).ok());
      routes.interruptions = c.interruptions;
      routes.interrupted = 0;
      Journal undo = j;
      const Status recovered = network.platformRecover(ctx, undo);
      if (c.undone) {
        EXPECT_TRUE(recovered.ok()) << recovered.error().describe();
        EXPECT_EQ(routes.interrupted, 1);
        EXPECT_EQ(resolver.state(), "");
      } else {
        // Never a success that did not look at the device.
        EXPECT_EQ(failureCode(recovered), ErrorCode::NETWORK_RECOVERY_REQUIRED);
        EXPECT_EQ(routes.interrupted, netlink::kDumpAttempts);
        EXPECT_NE(resolver.state(), "");
      }
    }
    routes.interruptions = 0;
    ASSERT_TRUE(network.platformRecover(ctx, j).ok());
    EXPECT_EQ(resolver.state(), "");
  });
}

// A datagram to address:53 from a fresh socket: whether the machine let it out (a packet the
// guard drops on its way out fails the send with EPERM at once).
bool sendsQuery(const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  socklen_t len = 0;
  const sockaddr_storage ss = testing::socketAddress(address, 53, &len);
  const char query[] = "query";
  return ::sendto(fd.get(), query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(sizeof query);
}

TEST(Guard, BlocksTheTunnelsOwnAddressesOnThePhysicalInterface) {
  // The tunnel device has gone (the core died) while resolv.conf still names its resolver: the
  // queries follow the default route out by the physical interface unless the guard stops them.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    struct Case {
      const char* address;
      const char* onHost;
    };
    constexpr Case kTunnelAddresses[] = {
        {"172.19.0.2", "172.19.0.2/32"},
        {"172.19.0.1", "172.19.0.1/32"},
        {"fdfe:dcba:9876::2", "fdfe:dcba:9876::2/128"},
    };
    for (const Case& c : kTunnelAddresses) {
      gw.host.hostIp({"address", "add", c.onHost, "dev", "kn1", "nodad"});
    }
    const Journal a = journalFor(kJournalA, "kn0");
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    for (const Case& c : kTunnelAddresses) {
      SCOPED_TRACE(c.address);
      EXPECT_FALSE(sendsQuery(c.address));
      EXPECT_TRUE(blocked(c.address));
    }
    // Other local ranges stay open.
    EXPECT_TRUE(sendsQuery("10.77.0.2"));
    ASSERT_TRUE(m.network.platformUnprotect(ctx, a).ok());
    for (const Case& c : kTunnelAddresses) {
      SCOPED_TRACE(c.address);
      EXPECT_TRUE(connects(c.address));
    }
  });
}

TEST(Guard, TunnelAddressesOnTheBypassListStayOpen) {
  Journal j = journalFor(kJournalA, "kn0", {"172.19.0.2"});
  const std::vector<std::string> prefixes = guardPrefixes(j);
  for (const char* expected : {"172.19.0.0/31", "172.19.0.3/32", "fdfe:dcba:9876::/126"}) {
    SCOPED_TRACE(expected);
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), expected), prefixes.end());
  }
  EXPECT_EQ(std::find(prefixes.begin(), prefixes.end(), "172.19.0.0/30"), prefixes.end());
}

TEST(DNSForm, RecoveryUndoesTheFormTheSessionUsedNotTheOneThatRunsNow) {
  // A session made while resolved was not running (resolv.conf form), recovered by a helper that
  // finds resolved running: resolv.conf must come back, not be left naming the dead resolver.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    const std::string original = "nameserver 10.77.0.2\n";
    std::ofstream(dir.file("resolv.conf")) << original;
    Machine made(dir.path());
    const Context ctx;
    makeTunnel();
    Journal j = journalFor(kJournalA, "kn0");
    j.interface = made.network.discoverInterface(ctx).value();
    j.dnsForm = made.network.dnsForm();
    EXPECT_EQ(j.dnsForm, kDNSFormResolvConf);
    ASSERT_TRUE(made.network.platformTakeOver(ctx, j).ok());
    ipOk({"link", "del", "ProxyTun"});  // the core died with the helper

    testing::LinuxMachine recovering(dir.file("resolv.conf"), dir.file("resolv.conf.backup"),
                                     "kestrove-network", [] { return true; });
    EXPECT_EQ(recovering.network.dnsForm(), kDNSFormResolved);
    ASSERT_TRUE(recovering.network.platformRecover(ctx, j).ok());
    std::ifstream in(dir.file("resolv.conf"));
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), original);
  });
}

// The D-Bus form against a stand-in resolver on a private bus, in a namespace with the tunnel
// device: the settings the session gives the device, the undo by the journal's form when the
// recovering helper would choose the other one, and the refusals.
TEST(DNSForm, ResolvedFormSetsTheTunnelsLinkAndRecoveryRevertsIt) {
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    GatewayHost gw;
    ScratchDir dir;
    testing::PrivateResolver resolver(dir.path(), KN_STANDIN_RESOLVED);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string original = "nameserver 10.77.0.2\n";
    std::ofstream(dir.file("resolv.conf")) << original;
    const Context ctx;
    KernelRouteChannel routes;
    NftablesFirewall firewall;
    ResolvConfDNS conf(dir.file("resolv.conf"), dir.file("resolv.conf.backup"));
    ResolvedDNS resolved(resolver.address());
    bool resolvedRuns = true;
    LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, routes, firewall,
                         DNSForms{.resolved = resolved, .resolvConf = conf,
                                  .resolvedRuns = [&] { return resolvedRuns; }});
    makeTunnel();
    const std::string index = std::to_string(if_nametoindex("ProxyTun"));
    Journal j = journalFor(kJournalA, "kn0");
    j.interface = network.discoverInterface(ctx).value();
    j.dnsForm = network.dnsForm();
    EXPECT_EQ(j.dnsForm, kDNSFormResolved);
    ASSERT_TRUE(network.platformTakeOver(ctx, j).ok());
    EXPECT_EQ(resolver.state(), index + " dns=172.19.0.2 domains=~. default-route=yes\n");
    EXPECT_EQ(kestrove::testing::commandOutput("cat " + dir.file("resolv.conf")), original);

    // The recovering helper finds no resolver running and would take the file form.
    resolvedRuns = false;
    ASSERT_TRUE(network.platformRecover(ctx, j).ok());
    EXPECT_EQ(resolver.state(), "");
    EXPECT_EQ(kestrove::testing::commandOutput("cat " + dir.file("resolv.conf")), original);

    // The service's refusals: a link it does not know is no undo left to do, but no change.
    EXPECT_EQ(failureCode(resolved.point(ctx, TunnelLink{"ProxyTun", 99999})),
              ErrorCode::NETWORK_RECOVERY_REQUIRED);
    EXPECT_TRUE(resolved.restore(ctx, TunnelLink{"ProxyTun", 99999}).ok());
    EXPECT_EQ(failureCode(resolved.point(ctx, TunnelLink{"lo", 1})),
              ErrorCode::NETWORK_RECOVERY_REQUIRED);
    ResolvedDNS noBus("unix:path=" + dir.file("nobus"));
    EXPECT_EQ(failureCode(noBus.point(ctx, TunnelLink{"ProxyTun", 5})),
              ErrorCode::NETWORK_RECOVERY_REQUIRED);
    // A device that is not ours (or gone) is never asked about.
    EXPECT_TRUE(noBus.restore(ctx, std::nullopt).ok());
  });
}

TEST(DNSForm, ALinkTheResolverHasNotLearnedYetIsAskedAgainWithinTheLimit) {
  // The service learns a new device a moment after the kernel made it; the session points DNS at
  // the tunnel right after the core made the device.
  inPrivateNetwork([] {
    KN_SKIP_WITHOUT_TUN_AND_NFTABLES();
    ScratchDir dir;
    testing::PrivateResolver resolver(dir.path(), KN_STANDIN_RESOLVED, /*learnDelayMs=*/1000);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ResolvedDNS resolved(resolver.address());
    makeTunnel();
    const TunnelLink tun{"ProxyTun", if_nametoindex("ProxyTun")};
    const Status pointed = resolved.point(Context(), tun);
    ASSERT_TRUE(pointed.ok()) << pointed.error().describe();
    EXPECT_GT(resolver.unknownLinkRefusals(), 0);
    EXPECT_EQ(resolver.state(),
              std::to_string(tun.index) + " dns=172.19.0.2 domains=~. default-route=yes\n");
    ASSERT_TRUE(resolved.restore(Context(), tun).ok());
    EXPECT_EQ(resolver.state(), "");
  });
}

}  // namespace
}  // namespace kestrove::helper
