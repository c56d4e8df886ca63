#include "tools/standin-core/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>

#include "client/base/child_exec.h"
#include "client/base/task_group.h"
#include "client/protocol/core_launcher.h"
#include "tools/standin-core/core_config.h"
#include "tools/standin-core/tunnel_carrier.h"

namespace kestrove::standin {
namespace {

template <std::size_t N>
bool sameArgs(const std::vector<std::string>& args, const std::array<std::string_view, N>& want) {
  return std::equal(args.begin(), args.end(), want.begin(), want.end());
}

// Reads the whole document; false on a read error or when it exceeds the limit.
bool readInput(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) return false;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's argument of SIOCSIFADDR on an IPv6 socket (struct in6_ifreq of <linux/ipv6.h>,
// which does not mix with the C library's headers).
struct In6IfReq {
  in6_addr address;
  std::uint32_t prefixLength;
  int ifindex;
};

// Gives the device an IPv6 address. A machine without IPv6 refuses it; the device then carries
// IPv4 alone, as it would there anyway.
void addIPv6(const ifreq& device, const in6_addr& address, int bits) {
  Fd control(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return;
  ifreq index = device;
  if (ioctl(control.get(), SIOCGIFINDEX, &index) != 0) return;
  In6IfReq request{address, static_cast<std::uint32_t>(bits), index.ifr_ifindex};
  (void)ioctl(control.get(), SIOCSIFADDR, &request);
}

// Creates the TUN device, brings it up with its MTU and gateway addresses. The device lives as
// long as the returned descriptor, so it goes with this process.
bool openTun(const TunInbound& tun, Fd& out) {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, tun.name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd.get(), TUNSETIFF, &req) != 0) return false;

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return false;
  ifreq mtu = req;
  mtu.ifr_mtu = tun.mtu;
  if (ioctl(control.get(), SIOCSIFMTU, &mtu) != 0) return false;
  for (const std::string& gateway : tun.gateway) {
    std::size_t slash = gateway.find('/');
    std::string address = gateway.substr(0, slash);
    int bits = std::stoi(gateway.substr(slash + 1));
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1) continue;
    ifreq addr = req;
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    if (ioctl(control.get(), SIOCSIFADDR, &addr) != 0) return false;
    ifreq mask = req;
    auto* msk = reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask);
    msk->sin_family = AF_INET;
    msk->sin_addr.s_addr = htonl(bits == 0 ? 0 : ~0U << (32 - bits));
    if (ioctl(control.get(), SIOCSIFNETMASK, &mask) != 0) return false;
  }
  ifreq flags = req;
  if (ioctl(control.get(), SIOCGIFFLAGS, &flags) != 0) return false;
  flags.ifr_flags = static_cast<short>(flags.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &flags) != 0) return false;
  // The IPv6 address once the device is up: whoever waits for the device to appear finds it up
  // as soon as it can be.
  for (const std::string& gateway : tun.gateway) {
    const std::size_t slash = gateway.find('/');
    in6_addr v6{};
    if (inet_pton(AF_INET6, gateway.substr(0, slash).c_str(), &v6) != 1) continue;
    addIPv6(req, v6, std::stoi(gateway.substr(slash + 1)));
  }
  out = std::move(fd);
  return true;
}

}  // namespace

int RunStandin(const std::vector<std::string>& args, int inputFd) {
  // Never outlive the program that started us, even one that did not ask for it.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return kExitFailure;

  bool testOnly = sameArgs(args, protocol::kCoreTestArguments);
  if (!testOnly && !sameArgs(args, protocol::kCoreRunArguments)) {
    std::cerr << "usage: xray run [-test] -format json -config stdin:\n";
    return kExitUsage;
  }

  std::string document;
  if (!readInput(inputFd, document)) {
    std::cerr << "configuration: cannot read standard input\n";
    return kExitRefused;
  }
  Result<CoreConfig> config = ReadCoreConfig(document);
  if (!config.ok()) {
    std::cerr << "configuration refused\n";
    return kExitRefused;
  }
  if (testOnly) return kExitAccepted;

  std::vector<Fd> devices;
  std::vector<std::unique_ptr<TunnelCarrier>> carriers;
  for (const TunInbound& tun : config->tun) {
    Fd device;
    if (!openTun(tun, device)) {
      std::cerr << "tun " << tun.name << ": " << std::strerror(errno) << "\n";
      return kExitFailure;
    }
    // What enters the device is carried directly, by sockets pinned to the physical device.
    std::unique_ptr<TunnelCarrier> carrier = TunnelCarrier::start(device.get(), tun.outboundsInterface);
    if (!carrier) {
      std::cerr << "tun " << tun.name << ": cannot carry its traffic\n";
      return kExitFailure;
    }
    carriers.push_back(std::move(carrier));
    devices.push_back(std::move(device));
  }

  TaskGroup tasks;
  std::vector<std::unique_ptr<Socks5Server>> servers;
  for (const SocksInbound& socks : config->socks) {
    auto server = Socks5Server::listen(socks.listen, socks.port, socks.account);
    if (!server.ok()) {
      std::cerr << "socks " << socks.listen << ":" << socks.port << ": "
                << server.error().describe() << "\n";
      return kExitFailure;
    }
    servers.push_back(std::move(server).value());
  }
  for (auto& server : servers) {
    Socks5Server* s = server.get();
    if (!tasks.spawn([s](const Context& ctx) { s->serve(ctx); })) return kExitFailure;
  }

  // Run until killed, or until the parent goes (its pidfd becomes readable).
  Fd parentFd(pidfdOpen(parent));
  if (parentFd.get() < 0) {
    tasks.stop();
    return kExitFailure;
  }
  pollfd p{parentFd.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  tasks.stop();
  carriers.clear();
  return kExitAccepted;
}

}  // namespace kestrove::standin
