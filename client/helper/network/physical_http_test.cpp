// The probes and the control relay over real sockets, TLS and libcurl, against servers on a test
// host in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/base/testing/scratch_dir.h"
#include "client/base/testing/tls_test_server.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/control.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/network/network.h"
#include "client/helper/network/physical.h"
#include "client/helper/network/probes.h"
#include "client/helper/network/testing/linux_machine.h"
#include "client/helper/network/testing/network_namespace.h"
#include "client/helper/network/testing/probe_network.h"
#include "client/helper/network/testing/test_messages.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

using namespace std::string_literals;
using testing::inPrivateNetwork;
using testing::ipOk;
using testing::TestHost;
using testing::dnsReply;
using testing::hostSocket;
using testing::httpAnswer;
using testing::httpsServer;
using testing::ProbeNetwork;
using testing::routes;
using testing::stunReply;
using testing::UDPResponder;

// The body digest that both health targets in `endpoints()` demand besides status 204; the 204
// answers served in these tests carry an empty body.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The probe targets the two data-path tests share. The health targets and the STUN server are
// address literals, so reaching them needs no lookup; the IPv6 resolver has a host name and takes
// its address from `ipv6ResolverAddress`. The tests' servers must listen on exactly these
// addresses.
ProbeEndpoints endpoints() {
  ProbeEndpoints e;
  e.healthTargets = {
      {.url = "https://198.51.100.4/generate_204", .status = 204, .bodySha256 = std::string(kEmptySha256), .failureDomain = "a"},
      {.url = "https://198.51.100.2/generate_204", .status = 204, .bodySha256 = std::string(kEmptySha256), .failureDomain = "b"},
  };
  e.version = "0.2.1";
  e.stunAddress = "198.51.100.3";
  e.ipv6ResolverURL = "https://dns6.test/dns-query";
  e.ipv6ResolverAddress = "2001:db8::53";
  return e;
}

// Each case starts the servers except the one named by `down`, probes, and compares the error and
// the flags. A dead TCP or DNS path fails the whole probe, while a dead UDP or IPv6 path just
// clears its own flag and the result stays a success.
TEST(DataPath, FourProbesAndEachFailingAlone) {
  inPrivateNetwork([] {
    ProbeNetwork net;
    // The servers' certificates come from the test's own PKI, so its CA has to be added as a trust
    // anchor or verification would refuse them.
    CurlHTTPClient client(net.dir.file("ca.pem"));
    SystemClock clock;
    struct Case {
      const char* name;
      const char* down;  // "" for none
      // Filled by position in the order tcp, udp, dns, ipv6: "dns down" therefore clears the third
      // value, not the second.
      Proof flags;
      // No code means the probe must succeed, even where a flag is expected to be false.
      std::optional<ErrorCode> code;
    };
    const Case kCases[] = {
        {"all up", "", {true, true, true, true}, std::nullopt},
        {"tcp down", "tcp", {false, true, true, true}, ErrorCode::CONNECT_TIMEOUT},
        {"dns down", "dns", {true, true, false, true}, ErrorCode::CONNECT_TIMEOUT},
        {"udp down", "udp", {true, false, true, true}, std::nullopt},
        {"ipv6 down", "ipv6", {true, true, true, false}, std::nullopt},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      const std::string down = c.down;
      // A pointer left null is the service that is down in this case. They live inside the loop
      // body, so one case's servers are destroyed before the next case takes the same addresses.
      std::unique_ptr<kestrove::testing::LoopbackTLSServer> health, doh;
      std::unique_ptr<UDPResponder> dns, stun;
      // The first health target never answers well (404); the second one passes.
      std::unique_ptr<kestrove::testing::LoopbackTLSServer> broken = httpsServer(
          net.host, net.pki, "198.51.100.4", [](const kestrove::testing::ReceivedRequest&) { return httpAnswer("404 Not Found", ""); });
      std::string userAgent;
      // With "tcp" down the 404 target still runs, so the expected CONNECT_TIMEOUT also shows that
      // its wrong answer does not decide the error code.
      if (down != "tcp") {
        health = httpsServer(net.host, net.pki, "198.51.100.2", [&](const kestrove::testing::ReceivedRequest& r) {
          // A missing header gives an empty list, which must not be indexed; the empty string then
          // fails the comparison below instead.
          userAgent = r.values("User-Agent").empty() ? "" : r.values("User-Agent")[0];
          return httpAnswer("204 No Content", "");
        });
      }
      if (down != "dns") {
        // This address is not part of `endpoints()`: the DNS probe finds it without being told by
        // the test.
        dns = std::make_unique<UDPResponder>(hostSocket(net.host, "172.19.0.2", 53, SOCK_DGRAM),
                                             [](const std::string& q) { return dnsReply(q, kDNSTypeA); });
      }
      if (down != "udp") {
        stun = std::make_unique<UDPResponder>(hostSocket(net.host, "198.51.100.3", 3478, SOCK_DGRAM), stunReply);
      }
      if (down != "ipv6") {
        // The DNS query travels as the HTTP request body, so the reply is built from `r.body`, and
        // the AAAA type matches an IPv6 lookup.
        doh = httpsServer(net.host, net.pki, "2001:db8::53", [](const kestrove::testing::ReceivedRequest& r) {
          return httpAnswer("200 OK", dnsReply(r.body, kDNSTypeAAAA), "Content-Type: application/dns-message\r\n");
        });
      }
      // Passed separately because a failed result carries no proof: the flags must be filled in on
      // failure too, so they are checked in each case.
      Proof flags;
      const Result<Proof> got = probeDataPath(Context(), Journal(), endpoints(), client, clock, &flags);
      EXPECT_EQ(failureCode(got), c.code);
      EXPECT_EQ(flags, c.flags);
      // The result may be dereferenced only on success; there it has to agree with the separately
      // reported flags.
      if (got.ok()) {
        EXPECT_EQ(*got, c.flags);
      }
      // With "tcp" down no server records the header, so there is nothing to compare. Otherwise
      // the version "0.2.1" from `endpoints()` must end up in the agent string.
      if (down != "tcp") {
        EXPECT_EQ(userAgent, "quillmere-health/0.2.1");
      }
    }
  });
}

// Puts the default route on a tunnel device that leads nowhere, so an exchange succeeds only if
// its socket is pinned to `physical`. It then resolves the panel's name, relays a request, and
// checks how a 404, a redirect and an oversized body are treated.
TEST(ControlRelay, GoesOutPinnedWhileTheTunnelHoldsTheDefaultRoute) {
  inPrivateNetwork([] {
    if (!testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";
    ProbeNetwork net;
    // The resolver answers panel.test with 198.51.100.2; the panel listens there.
    auto resolver = httpsServer(net.host, net.pki, "198.51.100.53", [](const kestrove::testing::ReceivedRequest& r) {
      // The record data is the address in network byte order: 0xc6 is 198, 0x33 is 51, 0x64 is 100
      // and 0x02 is 2.
      return httpAnswer("200 OK", dnsReply(r.body, kDNSTypeA, "\xc6\x33\x64\x02"s));
    });
    // Written by the panel's handler and compared after the first relayed request, to see what
    // really arrived at the server.
    std::string seenHost, seenAuthorization;
    auto panel = httpsServer(net.host, net.pki, "198.51.100.2", [&](const kestrove::testing::ReceivedRequest& r) {
      seenHost = r.values("Host").empty() ? "" : r.values("Host")[0];
      seenAuthorization = r.values("Authorization").empty() ? "" : r.values("Authorization")[0];
      // Nothing here serves the redirect's target; the relay has to report a failure instead of
      // going there.
      if (r.target == "/moved") return httpAnswer("302 Found", "", "Location: https://x/\r\n");
      // Exactly 2000 bytes, so the limits 1999 and 2000 below fall on either side of the boundary.
      if (r.target == "/big") return httpAnswer("200 OK", std::string(2000, 'a'));
      // The content type is sent twice, in different letter case and with different values, to
      // show which one the relay keeps.
      return httpAnswer("404 Not Found", "{\"message\":\"none\"}",
                        "Content-Type: application/json\r\ncontent-type: text/html\r\nETag: \"1\"\r\n");
    });

    // The tunnel takes the default route (nobody reads it), so only pinned sockets get out.
    SystemClock clock;
    testing::LinuxMachine machine(net.dir.file("resolv.conf"), net.dir.file("resolv.conf.backup"));
    LinuxNetwork& network = machine.network;
    // Looked up while the default route is still the physical one; the take-over below changes
    // that.
    const Interface physical = network.discoverInterface(Context()).value();
    // No core runs in this test, so the device is created and brought up by hand before the
    // take-over.
    ipOk({"tuntap", "add", "dev", "ProxyTun", "mode", "tun"});
    ipOk({"link", "set", "ProxyTun", "up"});
    Journal j;
    j.id = std::string(48, 'a');
    ASSERT_TRUE(network.platformTakeOver(Context(), j).ok());

    CurlHTTPClient client(net.dir.file("ca.pem"));
    // The resolver URL holds an address, so reaching the resolver needs no lookup of its own. The
    // request URLs below all begin with the one listed control origin.
    const PhysicalSettings settings{.resolverURL = "https://198.51.100.53/dns-query",
                                    .controlOrigins = {"https://panel.test"},
                                    .version = "0.2.1"};
    // Resolving is checked on its own first, so a resolver failure is not mistaken for one of the
    // relay.
    const Result<std::string> address = resolvePhysical(Context(), "panel.test", physical, settings, client);
    ASSERT_TRUE(address.ok()) << address.error().describe();
    EXPECT_EQ(*address, "198.51.100.2");
    ControlRequest r;
    r.url = "https://panel.test/api/v1/user";
    r.headers = std::map<std::string, std::string>{{"authorization", "Bearer t"}};
    const Result<ControlResponse> got = controlRequest(Context(), r, physical, settings, client, clock);
    ASSERT_TRUE(got.ok()) << got.error().describe();
    // An HTTP error status is still an answer: it is passed on with its body rather than turned
    // into an error.
    EXPECT_EQ(got->status, 404);
    EXPECT_EQ(got->body, "{\"message\":\"none\"}");
    // Names come out lower-cased ("ETag" as "etag") and the first of the two content types wins.
    // The maps are compared whole, so an additional header passed through would fail here.
    EXPECT_EQ(got->headers, (std::map<std::string, std::string>{{"content-type", "application/json"},
                                                                 {"etag", "\"1\""}}));
    // The connection goes to the resolved address, yet the server must still see the name from the
    // URL.
    EXPECT_EQ(seenHost, "panel.test");
    EXPECT_EQ(seenAuthorization, "Bearer t");

    r.url = "https://panel.test/moved";
    EXPECT_EQ(failureCode(controlRequest(Context(), r, physical, settings, client, clock)),
              ErrorCode::CONTROL_UNAVAILABLE);
    r.url = "https://panel.test/big";
    // One byte less than the body of "/big", so the answer is refused as a whole rather than cut
    // short.
    r.maxBytes = 1999;
    EXPECT_EQ(failureCode(controlRequest(Context(), r, physical, settings, client, clock)),
              ErrorCode::CONTROL_UNAVAILABLE);
    // The limit is inclusive: a body of exactly `maxBytes` bytes is accepted.
    r.maxBytes = 2000;
    EXPECT_EQ(failureCode(controlRequest(Context(), r, physical, settings, client, clock)), std::nullopt);
  });
}

// The stand-in core, started the way the session machine starts the real one: its session
// document on standard input.
class StandinCore {
 public:
  // Writes the document to a file and has the child open that file as descriptor 0, so no pipe has
  // to be fed while the core runs.
  StandinCore(const std::string& dir, const std::string& document) {
    const std::string input = dir + "/session.json";
    // The temporary stream is closed at the end of this statement, so the document is complete on
    // disk before the child opens it.
    std::ofstream(input) << document;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    // `posix_spawn` takes pointers to non-const characters, hence the casts; the null pointer ends
    // the list.
    char* argv[] = {const_cast<char*>(KN_STANDIN_XRAY), const_cast<char*>("run"),
                    const_cast<char*>("-format"), const_cast<char*>("json"),
                    const_cast<char*>("-config"), const_cast<char*>("stdin:"), nullptr};
    // An empty environment: nothing from the test's own reaches the child.
    char* envp[] = {nullptr};
    EXPECT_EQ(posix_spawn(&pid_, KN_STANDIN_XRAY, &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps, so the process has ended when the destructor returns; the tunnel test depends
  // on that before it compares the routes. The guard matters because `kill` with -1 would signal
  // every process it is permitted to.
  ~StandinCore() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Waits (up to 5 s) for the tunnel device, as the helper does after "start".
  bool waitForDevice() {
    for (int i = 0; i < 500; ++i) {
      if (deviceUp("ProxyTun")) return true;
      // The core ended early, so waiting on is pointless. This call has also reaped it, and the id
      // is reset because the kernel may give it to another process, which the destructor would
      // then kill.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a core with a real tunnel device, takes over the routes, and follows one TCP connection
// from end to end before the four probes. At the end it undoes everything and compares routes and
// resolver file with the start.
TEST(StandinTunnel, CarriesTheMachinesTrafficAndLeavesPhysically) {
  inPrivateNetwork([] {
    if (!testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";
    if (!testing::nftablesAvailable()) GTEST_SKIP() << "nftables is not usable in this kernel";
    ProbeNetwork net;
    SystemClock clock;
    // The same text is expected in the file after recovery, at the end of the test.
    std::ofstream(net.dir.file("resolv.conf")) << "nameserver 10.77.0.2\n";
    testing::LinuxMachine machine(net.dir.file("resolv.conf"), net.dir.file("resolv.conf.backup"));
    LinuxNetwork& network = machine.network;
    const Interface physical = network.discoverInterface(Context()).value();
    // Taken before the core creates its device, so the final comparison covers both the device's
    // routes and those of the take-over.
    const std::string before = routes();

    auto core = std::make_unique<StandinCore>(net.dir.path(),
                     R"({"log":{"loglevel":"none"},"inbounds":[{"protocol":"tun","tag":"tun",)"
                     R"("settings":{"name":"ProxyTun","mtu":1500,)"
                     R"("gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],)"
                     R"("dns":["172.19.0.2"],"autoOutboundsInterface":"kn0"}}],)"
                     R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})");
    ASSERT_TRUE(core->waitForDevice());
    Journal j;
    j.id = std::string(48, 'd');
    // Take-over and recovery receive nothing but the context and the journal, so the physical
    // interface is recorded here.
    j.interface = physical;
    ASSERT_TRUE(network.platformTakeOver(Context(), j).ok());

    // A plain connection: it leaves this side from the tunnel's address and reaches the host from
    // the physical one, so the core re-made it with a socket of its own on the physical device.
    UniqueFd listener(hostSocket(net.host, "198.51.100.2", 8080, SOCK_STREAM));
    // Neither bound to an address nor pinned to a device: the routes alone decide which way it
    // leaves.
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    inet_pton(AF_INET, "198.51.100.2", &to.sin_addr);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Connecting made the kernel choose a source address; the tunnel's address here shows that the
    // route led into the tunnel.
    getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &local.sin_addr, text, sizeof text), "172.19.0.1");
    sockaddr_in peer{};
    // `accept` reads the buffer size from `len` and overwrites it, so it is set again after its
    // use above.
    len = sizeof peer;
    UniqueFd accepted(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_TRUE(accepted);
    EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text), "10.77.0.1");
    ASSERT_EQ(::send(client.get(), "ping", 4, 0), 4);
    char got[4] = {};
    // TCP may deliver the four bytes in pieces; MSG_WAITALL waits until they are all there.
    ASSERT_EQ(::recv(accepted.get(), got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    // The four probes through the tunnel all pass, the IPv6 one too (its resolver is off the
    // physical link, so only the tunnel's default route leads there).
    auto doh6 = httpsServer(net.host, net.pki, "2001:db8::53", [](const kestrove::testing::ReceivedRequest& r) {
      return httpAnswer("200 OK", dnsReply(r.body, kDNSTypeAAAA), "Content-Type: application/dns-message\r\n");
    });
    auto health = httpsServer(net.host, net.pki, "198.51.100.2", [](const kestrove::testing::ReceivedRequest&) {
      return httpAnswer("204 No Content", "");
    });
    UDPResponder dns(hostSocket(net.host, "172.19.0.2", 53, SOCK_DGRAM),
                     [](const std::string& q) { return dnsReply(q, kDNSTypeA); });
    UDPResponder stun(hostSocket(net.host, "198.51.100.3", 3478, SOCK_DGRAM), stunReply);
    CurlHTTPClient curl(net.dir.file("ca.pem"));
    ProbeEndpoints e = endpoints();
    e.healthTargets.erase(e.healthTargets.begin());
    Proof flags;
    const Result<Proof> proof = probeDataPath(Context(), j, e, curl, clock, &flags);
    EXPECT_EQ(failureCode(proof), std::nullopt);
    EXPECT_EQ(flags, (Proof{.tcp = true, .udp = true, .dns = true, .ipv6 = true}));

    // The undo: recovery, then the core goes and its device with it; everything is as before.
    ASSERT_TRUE(network.platformRecover(Context(), j).ok());
    // The core must be gone before the routes are read, since `before` was recorded without its
    // device.
    core.reset();
    EXPECT_EQ(routes(), before);
    std::ifstream conf(net.dir.file("resolv.conf"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(conf), {}), "nameserver 10.77.0.2\n");
  });
}

}  // namespace
}  // namespace kestrove::helper
