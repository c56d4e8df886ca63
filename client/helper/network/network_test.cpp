// The network steps for real, each test in network namespaces of its own: the guard, the tunnel's
// take-over of the default routes and DNS, recovery, discovery and the fingerprint.
#include "client/helper/network/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/physical.h"
#include "client/helper/network/testing/network_namespace.h"
#include "client/helper/network/testing/test_messages.h"
#include "client/helper/os/common.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

using testing::inPrivateNetwork;
using testing::ipOk;
using testing::TestHost;

constexpr std::string_view kJournalA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kJournalB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::uint16_t kPort = 8080;

// What a test's namespace holds: the programs, a DNS file of its own, the layer over them.
struct Machine {
  explicit Machine(const std::string& dir)
      : tools(clock, safeEnvironment(childDirectories(dir, dir + "/xray"))),
        dns(dir + "/resolv.conf", dir + "/resolv.conf.backup"),
        network(LinuxNetworkOptions{.productId = "kestrove-network"}, tools, dns) {}
  SystemClock clock;
  SystemNetworkTools tools;
  ResolvConfDNS dns;
  LinuxNetwork network;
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

// Whether a TCP connection to address:port completes within 250 ms, optionally from a socket
// pinned to `physical`.
bool connects(const std::string& address, const Interface* physical = nullptr) {
  const bool v6 = address.find(':') != std::string::npos;
  UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (physical != nullptr && !bindPhysical(fd.get(), *physical).ok()) return false;
  socklen_t len = 0;
  const sockaddr_storage ss = testing::socketAddress(address, kPort, &len);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 250) != 1) return false;
  int err = 0;
  socklen_t errLen = sizeof err;
  getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen);
  return err == 0;
}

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

void requireKernel() {
  if (!testing::nftablesAvailable()) GTEST_SKIP() << "nftables is not usable in this kernel";
  if (!testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";
}

TEST(Guard, BlocksOutsideAddressesButNotLocalRangesOrBypass) {
  inPrivateNetwork([] {
    requireKernel();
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
      EXPECT_EQ(connects(c.address), c.reachable);
    }
    // Putting the same guard up again replaces it rather than failing or doubling it.
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    EXPECT_FALSE(connects("198.51.100.2"));

    ASSERT_TRUE(m.network.platformUnprotect(ctx, a).ok());
    EXPECT_TRUE(connects("198.51.100.2"));
    EXPECT_TRUE(connects("2001:db8::2"));
    // A guard that is not there any more is not an error.
    EXPECT_TRUE(m.network.platformUnprotect(ctx, a).ok());
  });
}

TEST(Guard, TwoGuardsAreIndependent) {
  inPrivateNetwork([] {
    requireKernel();
    GatewayHost gw;
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    const Journal a = journalFor(kJournalA, "kn0");
    const Journal b = journalFor(kJournalB, "kn0", {"198.51.100.2"});
    ASSERT_TRUE(m.network.platformProtect(ctx, a).ok());
    ASSERT_TRUE(m.network.platformProtect(ctx, b).ok());
    EXPECT_FALSE(connects("198.51.100.2"));  // a blocks what b lets through
    ASSERT_TRUE(m.network.platformUnprotect(ctx, b).ok());
    EXPECT_FALSE(connects("198.51.100.2"));
    ASSERT_TRUE(m.network.platformUnprotect(ctx, a).ok());
    EXPECT_TRUE(connects("198.51.100.2"));
  });
}

TEST(Guard, UnprotectWithoutProtectionRunsNothing) {
  // No namespace needed: a program that cannot be run would fail the call.
  struct FailingTools final : NetworkTools {
    Result<std::string> ip(const Context&, const std::vector<std::string>&) override {
      return helper::failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
    Status nft(const Context&, std::string_view) override {
      return helper::failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
    }
  } tools;
  ResolvConfDNS dns("/nonexistent/resolv.conf", "/nonexistent/backup");
  LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, tools, dns);
  Journal j = journalFor(kJournalA, "eth0");
  j.protection = false;
  EXPECT_TRUE(network.platformUnprotect(Context(), j).ok());
  j.protection = true;
  EXPECT_EQ(failureCode(network.platformUnprotect(Context(), j)),
            ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

TEST(Tunnel, TakesTheDefaultRouteAndRecoveryPutsEverythingBack) {
  inPrivateNetwork([] {
    requireKernel();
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

    const std::string before = testing::routes();
    const Result<std::string> fingerprint = m.network.platformNetworkFingerprint(ctx);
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
    EXPECT_NE(testing::commandOutput("/usr/bin/ip -j route get 198.51.100.2").find("\"dev\":\"ProxyTun\""),
              std::string::npos);
    EXPECT_NE(testing::commandOutput("/usr/bin/ip -j -6 route get 2001:db8::2").find("\"dev\":\"ProxyTun\""),
              std::string::npos);
    // The local network keeps its own route.
    EXPECT_NE(testing::commandOutput("/usr/bin/ip -j route get 10.77.0.2").find("\"dev\":\"kn0\""),
              std::string::npos);
    // Nothing reads the tunnel here, so only sockets pinned to the physical device get out.
    EXPECT_FALSE(connects("198.51.100.2"));
    EXPECT_TRUE(connects("198.51.100.2", &*physical));
    EXPECT_TRUE(connects("2001:db8::2", &*physical));
    EXPECT_NE(testing::commandOutput("cat " + dir.file("resolv.conf")).find("nameserver 172.19.0.2"),
              std::string::npos);
    // The session's own changes do not count as a change of the network.
    EXPECT_EQ(m.network.platformNetworkFingerprint(ctx).value(), *fingerprint);

    ASSERT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_FALSE(j.protection);
    ipOk({"link", "del", "ProxyTun"});
    EXPECT_EQ(testing::routes(), before);
    EXPECT_EQ(testing::commandOutput("cat " + dir.file("resolv.conf")), resolvConf);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("resolv.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(::access(dir.file("resolv.conf.backup").c_str(), F_OK), 0);
    EXPECT_TRUE(connects("198.51.100.2"));
    // Recovering again finds nothing to do.
    EXPECT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_EQ(testing::routes(), before);
  });
}

TEST(Tunnel, RecoveryLeavesAnotherProductsDeviceAlone) {
  inPrivateNetwork([] {
    requireKernel();
    ScratchDir dir;
    Machine m(dir.path());
    const Context ctx;
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "dev", "ProxyTun", "alias", "someone else"});
    ipOk({"link", "set", "ProxyTun", "up"});
    ipOk({"route", "add", "198.51.100.0/24", "dev", "ProxyTun"});
    const std::string before = testing::routes();
    Journal j = journalFor(kJournalA, "kn0");
    ASSERT_TRUE(m.network.platformRecover(ctx, j).ok());
    EXPECT_EQ(testing::routes(), before);
    EXPECT_NE(testing::commandOutput("/usr/bin/ip -j link show dev ProxyTun").find("\"ifalias\":\"someone else\""),
              std::string::npos);
  });
}

TEST(Tunnel, DiscoveryTakesTheLowestMetricOutsideTheTunnel) {
  inPrivateNetwork([] {
    requireKernel();
    TestHost a("kna0", "kna1");
    TestHost b("knb0", "knb1");
    ipOk({"address", "add", "10.78.0.1/24", "dev", "kna0"});
    ipOk({"address", "add", "10.79.0.1/24", "dev", "knb0"});
    ipOk({"route", "add", "default", "via", "10.78.0.2", "dev", "kna0", "metric", "200"});
    ipOk({"route", "add", "default", "via", "10.79.0.2", "dev", "knb0", "metric", "50"});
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

// Canned answers, for the parts that only read what the programs say.
struct CannedTools final : NetworkTools {
  std::map<std::string, std::string> answers;
  Result<std::string> ip(const Context&, const std::vector<std::string>& args) override {
    std::string key;
    for (const std::string& a : args) key += a + " ";
    auto it = answers.find(key);
    if (it == answers.end()) return std::string("[]");
    return it->second;
  }
  Status nft(const Context&, std::string_view) override { return okStatus(); }
};

TEST(Tunnel, FingerprintIgnoresOrderAndTheTunnel) {
  ScratchDir dir;
  ResolvConfDNS dns(dir.file("resolv.conf"), dir.file("backup"));
  CannedTools tools;
  LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, tools, dns);
  const std::string key = "-4 route show table all default ";
  tools.answers[key] =
      R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":100,"flags":[]},)"
      R"({"dst":"default","gateway":"10.1.0.1","dev":"wlan0","metric":600,"flags":[]}])";
  const std::string first = network.platformNetworkFingerprint(Context()).value();
  tools.answers[key] =
      R"([{"table":"7813","dev":"ProxyTun","dst":"default"},)"
      R"({"flags":[],"metric":600,"dev":"wlan0","gateway":"10.1.0.1","dst":"default"},)"
      R"({"metric":100,"dst":"default","dev":"eth0","gateway":"10.0.0.1","flags":[]}])";
  EXPECT_EQ(network.platformNetworkFingerprint(Context()).value(), first);
  tools.answers[key] = R"([{"dst":"default","gateway":"10.0.0.1","dev":"eth0","metric":100}])";
  EXPECT_NE(network.platformNetworkFingerprint(Context()).value(), first);
  tools.answers[key] = "{not json";
  EXPECT_EQ(failureCode(network.platformNetworkFingerprint(Context())),
            ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST(Tunnel, NoDefaultRouteIsNoInterface) {
  ScratchDir dir;
  ResolvConfDNS dns(dir.file("resolv.conf"), dir.file("backup"));
  CannedTools tools;
  LinuxNetwork network(LinuxNetworkOptions{.productId = "kestrove-network"}, tools, dns);
  tools.answers["-4 route show table main default "] =
      R"([{"dst":"default","dev":"ProxyTun"}])";
  EXPECT_EQ(failureCode(network.discoverInterface(Context())),
            ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

}  // namespace
}  // namespace kestrove::helper
