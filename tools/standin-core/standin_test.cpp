// The stand-in core as its callers start it: through the launcher, with the fixed arguments and
// the document on standard input.
#include "tools/standin-core/standin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/json_writer.h"
#include "client/base/testing/network_namespace.h"
#include "client/protocol/core_launcher.h"
#include "client/protocol/outbound.h"
#include "client/base/testing/process_gone.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::standin {
namespace {

namespace fs = std::filesystem;
using protocol::CoreLaunch;
using protocol::CoreMode;

const std::string kCore = KN_STANDIN_XRAY;
// Run in place of the core by the parent-death test, which hands it the core's path and a FIFO for
// the core's pid.
const std::string kParent = KN_STANDIN_PARENT;
// These credentials go both into the compiled document and into the SOCKS5 login, so the two sides
// match unless a test alters one.
const std::string kUser = "8b1e0c5d2f9a4b7c8d0e1f2a3b4c5d6e";
const std::string kPassword = "Zm4oEiByFlW2oAE3GFDdH6ovZBOvn7N";

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so two
// objects cannot close the same number.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Without this check a self-move would close the descriptor and then store the closed number
    // again.
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Socket() {
    // 0 is a valid descriptor, so only negative values count as empty.
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads back the port the kernel chose for a socket bound to port 0. IPv4 only; if getsockname
// fails, the zeroed address yields 0.
std::uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// sin_port stays 0 from the initialisation, so the kernel picks a free port; callers learn it
// through boundPort().
Socket loopbackListener() {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(s.get(), 8), 0);
  return s;
}

// A port that was free a moment ago, as the probe runner picks one.
std::uint16_t freePort() {
  // The listener closes on return, which leaves the number for the core to bind, or with nobody
  // listening for the refused-destination test.
  Socket s = loopbackListener();
  return boundPort(s.get());
}

Socket connectLoopback(std::uint16_t port) {
  Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // An empty Socket tells waitListening() that nothing accepts yet; the unconnected descriptor is
  // closed by its owner.
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Socket();
  // Bounds each read to 10 seconds, so a core that stays silent fails the test instead of hanging
  // it.
  timeval tv{10, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// One send() must take the whole string; a short count is reported as failure. MSG_NOSIGNAL turns
// a write to a closed connection into an error rather than a SIGPIPE that would end the test
// program.
bool sendAll(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Loops because TCP may deliver a reply in pieces. On end of stream, error or timeout it returns
// the shorter string received so far, so a comparison with the expected bytes fails.
std::string recvExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until end of stream, an error or the receive timeout, so it suits only exchanges in which
// the other side closes the connection.
std::string recvAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// The probe document exactly as the client builds it.
std::string probeDocument(std::uint16_t port) {
  protocol::OutboundNode node;
  // The broken-document case searches the encoded text for this protocol name in quotes, so a
  // change here must be made there too.
  node.protocol = "trojan";
  node.host = "node.example";
  node.port = 443;
  node.credential = "secret";
  node.transport = "tcp";
  node.security = "tls";
  node.sni = "node.example";
  node.compatible = node.tcp = node.udp = true;
  auto doc = protocol::CompileProbe(port, kUser, kPassword, node);
  EXPECT_TRUE(doc.ok());
  auto bytes = EncodeJSON(*doc);
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

// The mode selects the fixed command line and the document becomes the child's standard input, so
// each call is an independent run.
Result<std::unique_ptr<ChildProcess>> startCore(CoreMode mode, std::string document) {
  return ChildProcess::start(CoreLaunch(kCore, mode, {"LANG=C"}, std::move(document)));
}

// Waits at most 20 seconds. On a timeout the returned -1 values match no status a test expects, so
// the caller's own checks fail as well.
ExitStatus waitExit(ChildProcess& child) {
  SystemClock clock;
  CancelSource bound(Context::background(), clock, std::chrono::seconds(20));
  auto status = child.wait(bound.context());
  EXPECT_TRUE(status.ok()) << "the core did not exit";
  return status.ok() ? *status : ExitStatus{-1, -1};
}

// Polls the port until it accepts, as the probe runner does, noticing a core that exits.
bool waitListening(ChildProcess& core, std::uint16_t port) {
  SystemClock clock;
  // 400 attempts with pauses of 25 ms give the core about 10 seconds to start.
  for (int attempt = 0; attempt < 400; ++attempt) {
    // The trial connection lives only for this statement; the core sees a client that connects and
    // leaves without sending a byte.
    if (Socket s = connectLoopback(port); s.get() >= 0) return true;
    CancelSource pause(Context::background(), clock, std::chrono::milliseconds(25));
    // The wait doubles as the sleep: it succeeds only if the core exits within the pause, and
    // otherwise fails when the pause context ends.
    if (core.wait(pause.context()).ok()) return false;  // exited: it will never listen
  }
  return false;
}

TEST(StandinCore, TestModeAcceptsAGoodDocumentAndRefusesABrokenOne) {
  struct Case {
    const char* name;
    std::string document;
    int code;
  };
  // In test mode the core returns before it opens a listener, so this fixed port need not be free.
  std::string good = probeDocument(20808);
  std::string broken = good;
  // 8 is the length of the name with its two quotes. The result is still valid JSON, so the
  // refusal comes from the protocol and not from the syntax. If the name were absent, replace()
  // would throw on npos.
  broken.replace(broken.find("\"trojan\""), 8, "\"quic-magic\"");
  ASSERT_NE(broken, good);
  const Case cases[] = {
      {"good", good, kExitAccepted},
      {"unknown protocol", broken, kExitRefused},
      {"truncated", good.substr(0, good.size() / 2), kExitRefused},
      {"empty", "", kExitRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = startCore(CoreMode::Test, c.document);
    ASSERT_TRUE(core.ok()) << core.error().describe();
    ExitStatus status = waitExit(**core);
    // Signal 0 shows that the core exited by itself, which makes the code below meaningful.
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(status.code, c.code);
  }
}

// The command line is part of the contract: anything but the two fixed forms is refused, so a
// caller that puts "-test" elsewhere is caught.
TEST(StandinCore, RefusesOtherCommandLines) {
  // The core compares its arguments one by one, in order and number. These lines cover a misplaced
  // flag, swapped pairs, a file instead of standard input, a line cut short and no arguments at
  // all.
  const std::vector<std::vector<std::string>> lines = {
      {"run", "-format", "json", "-config", "stdin:", "-test"},
      {"run", "-config", "stdin:", "-format", "json"},
      {"run", "-format", "json", "-config", "/tmp/config.json"},
      {"run"},
      {},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(::testing::Message() << args.size() << " arguments");
    // The document is valid, so only the replaced arguments can cause the refusal. They are
    // checked before standard input is read, hence kExitUsage and not kExitRefused.
    LaunchSpec spec = CoreLaunch(kCore, CoreMode::Test, {"LANG=C"}, probeDocument(20808));
    spec.arguments = args;
    auto core = ChildProcess::start(std::move(spec));
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(waitExit(**core).code, kExitUsage);
  }
}

// A loopback HTTP server that answers one request.
class OneShotHTTP {
 public:
  // Members are initialised in declaration order, so listener_ is bound before port_ is read from
  // it. The thread starts in the body, when firstLine_, which it writes, already exists.
  OneShotHTTP() : listener_(loopbackListener()), port_(boundPort(listener_.get())) {
    thread_ = std::thread([this] {
      Socket client(accept(listener_.get(), nullptr, nullptr));
      if (client.get() < 0) return;
      std::string request;
      char buf[1024];
      // The request may arrive in several pieces; the blank line marks the end of its headers.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(client.get(), buf, sizeof buf, 0);
        if (r <= 0) return;
        request.append(buf, static_cast<std::size_t>(r));
      }
      firstLine_ = request.substr(0, request.find("\r\n"));
      sendAll(client.get(),
              "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    });
  }
  ~OneShotHTTP() {
    // Wakes a thread still blocked in accept() when no client ever came, for instance after an
    // assertion left the test early; the join below would otherwise wait forever.
    shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // The request line the server saw, once it has answered.
  std::string firstLine() {
    // Joining first orders the thread's write of firstLine_ before this read. The joinable() test
    // allows repeated calls and leaves nothing for the destructor to join.
    if (thread_.joinable()) thread_.join();
    return firstLine_;
  }

 private:
  Socket listener_;
  std::uint16_t port_;
  std::thread thread_;
  std::string firstLine_;
};

// The SOCKS5 greeting: version 5, a count of one, and that one method.
std::string methodRequest(std::uint8_t method) {
  return std::string("\x05\x01", 2) + char(method);
}

// The username and password message: version 1, then each string behind a one-byte length. Neither
// may exceed 255 bytes; the 32 characters of kUser give the length byte 0x20.
std::string authRequest(const std::string& user, const std::string& pass) {
  return std::string(1, '\x01') + char(user.size()) + user + char(pass.size()) + pass;
}

std::string connectByName(const std::string& host, std::uint16_t port) {
  // The explicit length 4 keeps the zero byte in the string, which would otherwise end there. The
  // bytes are version, CONNECT, reserved and address type "domain name". The port follows with its
  // high byte first: 8080 is sent as 0x1f 0x90.
  return std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) +
         char(port & 0xff);
}

// Gives each test its own running core. A failed assertion in SetUp() keeps the test body from
// running, so the bodies may assume that the port accepts.
class ProbeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    auto core = startCore(CoreMode::Run, probeDocument(port_));
    ASSERT_TRUE(core.ok()) << core.error().describe();
    core_ = std::move(core).value();
    ASSERT_TRUE(waitListening(*core_, port_));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> core_;
};

TEST_F(ProbeCore, ServesAConnectToALoopbackServer) {
  OneShotHTTP http;
  Socket s = connectLoopback(port_);
  ASSERT_GE(s.get(), 0);
  ASSERT_TRUE(sendAll(s.get(), methodRequest(0x02)));
  EXPECT_EQ(recvExactly(s.get(), 2), std::string("\x05\x02", 2));
  ASSERT_TRUE(sendAll(s.get(), authRequest(kUser, kPassword)));
  EXPECT_EQ(recvExactly(s.get(), 2), std::string("\x01\x00", 2));
  // By domain name, also for an address literal, as the probe runner asks.
  ASSERT_TRUE(sendAll(s.get(), connectByName("127.0.0.1", http.port())));
  // Version, success, reserved and address type 1 (IPv4). That type fixes the rest at 4 + 2 bytes,
  // which must be consumed before the HTTP response starts.
  std::string reply = recvExactly(s.get(), 4);
  ASSERT_EQ(reply, std::string("\x05\x00\x00\x01", 4));
  recvExactly(s.get(), 6);  // bound IPv4 address and port
  ASSERT_TRUE(sendAll(s.get(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string response = recvAll(s.get());
  EXPECT_EQ(http.firstLine(), "GET /health HTTP/1.1");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\nhello")) << response;
  // The core must outlive the end of a connection it has served.
  EXPECT_FALSE(core_->exited().has_value());
}

TEST_F(ProbeCore, RefusesWrongCredentialsAndOtherMethods) {
  struct Case {
    const char* name;
    std::string user;
    std::string pass;
  };
  // The 16-character prefix would pass a comparison that stopped at the length of the shorter
  // string.
  const Case cases[] = {{"wrong password", kUser, kPassword + "x"},
                        {"wrong user", "someone", kPassword},
                        {"prefix of the password", kUser, kPassword.substr(0, 16)}};
  // Each case needs a new connection, because the core closes one whose login fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = connectLoopback(port_);
    ASSERT_TRUE(sendAll(s.get(), methodRequest(0x02)));
    EXPECT_EQ(recvExactly(s.get(), 2), std::string("\x05\x02", 2));
    ASSERT_TRUE(sendAll(s.get(), authRequest(c.user, c.pass)));
    EXPECT_EQ(recvExactly(s.get(), 2), std::string("\x01\x01", 2));
    EXPECT_EQ(recvAll(s.get()), "");  // and the connection is closed
  }
  // Only username and password is offered: a client without it gets "no acceptable method".
  Socket s = connectLoopback(port_);
  ASSERT_TRUE(sendAll(s.get(), methodRequest(0x00)));
  EXPECT_EQ(recvExactly(s.get(), 2), std::string("\x05\xff", 2));
}

TEST_F(ProbeCore, ReportsARefusedDestination) {
  std::uint16_t closed = freePort();
  Socket s = connectLoopback(port_);
  ASSERT_TRUE(sendAll(s.get(), methodRequest(0x02)));
  recvExactly(s.get(), 2);
  ASSERT_TRUE(sendAll(s.get(), authRequest(kUser, kPassword)));
  recvExactly(s.get(), 2);
  ASSERT_TRUE(sendAll(s.get(), connectByName("127.0.0.1", closed)));
  std::string reply = recvExactly(s.get(), 2);
  EXPECT_EQ(reply, std::string("\x05\x05", 2));  // connection refused
}

// Killing the program that started the core ends the core too.
TEST(StandinCore, EndsWhenItsParentIsKilled) {
  ScratchDir scratch;
  const fs::path dir = scratch.path();
  const fs::path fifo = dir / "core.pid";
  // Opening a FIFO for reading blocks until a writer opens it, so the pid can be awaited without
  // polling.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::uint16_t port = freePort();
  auto parent = ChildProcess::start(
      {kParent, {kCore, fifo.string()}, {"LANG=C"}, dir.string(), probeDocument(port)});
  ASSERT_TRUE(parent.ok()) << parent.error().describe();
  pid_t core = 0;
  {
    std::ifstream in(fifo);
    in >> core;
  }
  // The pid stays 0 if nothing could be read, and kill() with 0 would address the test's own
  // process group.
  ASSERT_GT(core, 0);
  // Signal 0 only asks whether the process exists. Seeing it alive here proves that its later
  // disappearance follows from the parent's death.
  EXPECT_EQ(kill(core, 0), 0);
  (*parent)->kill();
  EXPECT_TRUE(kestrove::testing::waitGone(core));
  parent->reset();
}

// Returns only standard output. A command that fails to start or prints nothing gives an empty
// string, so callers must look for expected text in the result.
std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// A session document creates its TUN device; run inside a network namespace of the test's own.
TEST(StandinCore, CreatesTheTunnelDeviceOfASessionDocument) {
  if (geteuid() != 0 || std::system("unshare --net true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs a network namespace (root)";
  }
  const std::string session =
      R"({"inbounds":[{"protocol":"tun","tag":"tun","settings":{"name":"ProxyTun","mtu":1400,)"
      R"("gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["172.19.0.2"]}}],)"
      R"("outbounds":[{"protocol":"freedom","tag":"direct"}],"log":{"loglevel":"none"}})";
  // Without a fork option unshare replaces itself with the core, so the child's pid is the core's
  // own and leads to its namespace below.
  std::vector<std::string> args = {"--net", "--", kCore};
  for (auto a : protocol::kCoreRunArguments) args.emplace_back(a);
  auto core = ChildProcess::start({"/usr/bin/unshare", args, {"LANG=C"}, "/", session});
  ASSERT_TRUE(core.ok()) << core.error().describe();
  pid_t pid = (*core)->pid();

  // The helper waits for the adapter to appear; so does this test.
  SystemClock clock;
  std::string devices;
  for (int attempt = 0; attempt < 400; ++attempt) {
    // This view follows the namespace of that process. Until unshare has switched, it lists the
    // devices of the original namespace, and the loop simply tries again.
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/dev");
    devices.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (devices.find("ProxyTun:") != std::string::npos) break;
    CancelSource pause(Context::background(), clock, std::chrono::milliseconds(25));
    ASSERT_FALSE((*core)->wait(pause.context()).ok()) << "the core exited";
  }
  ASSERT_NE(devices.find("ProxyTun:"), std::string::npos);
  std::string ns = "nsenter --net=/proc/" + std::to_string(pid) + "/ns/net ";
  std::string link = commandOutput(ns + "ip -o link show dev ProxyTun");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  // The comma makes this match the UP flag itself and not the end of LOWER_UP.
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  // Only IPv4 is checked here, since the core carries on without IPv6 where the machine refuses
  // it. The /30 comes back from the netmask the core computed: 32 - 30 = 2 host bits,
  // 255.255.255.252.
  std::string addr = commandOutput(ns + "ip -o -4 addr show dev ProxyTun");
  EXPECT_NE(addr.find("inet 172.19.0.1/30"), std::string::npos) << addr;
  EXPECT_FALSE((*core)->exited().has_value());
}

// A socket of either family bound to address:port; SO_RCVTIMEO bounds every read of it.
Socket boundSocket(const std::string& address, std::uint16_t port, int type) {
  // The socket is AF_INET6 for both types, so the address must be an IPv6 literal.
  Socket s(socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
  EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << address;
  // Datagram sockets have no listening state, and listen() would fail on them.
  if (type == SOCK_STREAM) {
    EXPECT_EQ(listen(s.get(), 4), 0);
  }
  timeval tv{5, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// Gives the compressed lower-case form of inet_ntop, so the literals compared with it must be
// written the same way.
std::string addressText(const sockaddr_in6& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address.sin6_addr, text, sizeof text);
  return text;
}

// Whether the device has that IPv6 address (the stand-in gives it the last, once the device is
// up).
bool hasIPv6(const std::string& device, const std::string& address) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (const ifaddrs* a = all; a != nullptr && !found; a = a->ifa_next) {
    // An interface entry may have no address, so the null check must come before the family is
    // read.
    found = a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6 && device == a->ifa_name &&
            addressText(*reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)) == address;
  }
  freeifaddrs(all);
  return found;
}

// The tunnel carries IPv6 too: a TCP connection and a UDP datagram routed into the device reach a
// host behind the physical device from the stand-in's own sockets there, and their answers come
// back through the device. Run inside a network namespace of the test's own.
TEST(StandinCore, CarriesIPv6ThroughTheTunnel) {
  kestrove::testing::inPrivateNetwork([] {
    if (!kestrove::testing::tunAvailable()) GTEST_SKIP() << "/dev/net/tun is not available";
    const std::string kOutside = "fd78::53";  // off the physical link: only the tunnel leads there
    kestrove::testing::TestHost host("kn0", "kn1");
    host.routeThroughHost();
    // With nodad the address can be bound at once, without the delay of duplicate address
    // detection.
    host.hostIp({"address", "add", kOutside + "/128", "dev", "kn1", "nodad"});
    Socket listener, datagrams;
    // A socket stays in the namespace where it was created, so these two receive on the host's
    // side although the test uses them from this side.
    host.inside([&] {
      listener = boundSocket(kOutside, 8080, SOCK_STREAM);
      datagrams = boundSocket(kOutside, 5353, SOCK_DGRAM);
    });

    // Naming kn0 keeps the core's own outgoing sockets on the physical device. Otherwise they
    // would follow the route added below back into the tunnel.
    const std::string session =
        R"({"inbounds":[{"protocol":"tun","tag":"tun","settings":{"name":"ProxyTun","mtu":1400,)"
        R"("gateway":["172.19.0.1/30","fdfe:dcba:9876::1/126"],"dns":["172.19.0.2"],)"
        R"("autoOutboundsInterface":"kn0"}}],)"
        R"("outbounds":[{"protocol":"freedom","tag":"direct"}],"log":{"loglevel":"none"}})";
    auto core = startCore(CoreMode::Run, session);
    ASSERT_TRUE(core.ok()) << core.error().describe();
    SystemClock clock;
    // Waits for the address and not just the device: the core adds it as the last step of setting
    // the device up.
    for (int attempt = 0; attempt < 400 && !hasIPv6("ProxyTun", "fdfe:dcba:9876::1"); ++attempt) {
      CancelSource pause(Context::background(), clock, std::chrono::milliseconds(25));
      ASSERT_FALSE((*core)->wait(pause.context()).ok()) << "the core exited";
    }
    ASSERT_TRUE(hasIPv6("ProxyTun", "fdfe:dcba:9876::1"));
    kestrove::testing::ipOk({"-6", "route", "add", kOutside + "/128", "dev", "ProxyTun"});

    // TCP: from the tunnel's address on this side, from the physical device's on the host's.
    Socket client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // On Linux the send timeout also bounds connect(), so a tunnel that drops the handshake fails
    // here after 5 seconds.
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(8080);
    inet_pton(AF_INET6, kOutside.c_str(), &to.sin6_addr);
    ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0)
        << std::strerror(errno);
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &len);
    EXPECT_EQ(addressText(local), "fdfe:dcba:9876::1");
    sockaddr_in6 peer{};
    len = sizeof peer;
    Socket accepted(accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &len));
    ASSERT_GE(accepted.get(), 0) << "nothing arrived at the host";
    // The host sees a different source from the client's tunnel address, so the connection was
    // made anew by the core.
    EXPECT_EQ(addressText(peer), "fd77::1");
    ASSERT_TRUE(sendAll(client.get(), "ping"));
    EXPECT_EQ(recvExactly(accepted.get(), 4), "ping");
    ASSERT_TRUE(sendAll(accepted.get(), "pong"));
    EXPECT_EQ(recvExactly(client.get(), 4), "pong");

    // UDP the same way.
    Socket udp(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    setsockopt(udp.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    to.sin6_port = htons(5353);
    // Connecting a UDP socket fixes its peer, so the kernel delivers only datagrams from kOutside
    // port 5353. The answer is therefore received only if it leaves the tunnel with that source.
    ASSERT_EQ(connect(udp.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(sendAll(udp.get(), "hello"));
    char buf[64];
    sockaddr_in6 from{};
    len = sizeof from;
    const ssize_t got = recvfrom(datagrams.get(), buf, sizeof buf, 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(got, 5) << "no datagram arrived at the host";
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(addressText(from), "fd77::1");
    // Answers the source the host saw, which is the core's socket; the core has to map it back to
    // the client.
    ASSERT_EQ(sendto(datagrams.get(), "back", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
    EXPECT_EQ(recv(udp.get(), buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "back");
    EXPECT_FALSE((*core)->exited().has_value());
  });
}

}  // namespace
}  // namespace kestrove::standin
