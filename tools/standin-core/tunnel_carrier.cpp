#include "tools/standin-core/tunnel_carrier.h"

#include <arpa/inet.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

namespace kestrove::standin {
namespace {

thread_local const std::string* tPin = nullptr;

// slirp's virtual network: the guest it serves and the gateway it pretends to be.
constexpr std::uint32_t kNetwork = 0x0a000200;  // 10.0.2.0/24
constexpr std::uint32_t kNetmask = 0xffffff00;
constexpr std::uint32_t kGateway = 0x0a000202;  // 10.0.2.2
constexpr std::uint32_t kGuest = 0x0a00020f;    // 10.0.2.15
constexpr std::array<std::uint8_t, 6> kGuestMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr std::size_t kEthernet = 14;
// Its IPv6 side: prefix fec0::/64, the gateway fec0::2, the guest fec0::15.
using Address6 = std::array<std::uint8_t, 16>;
constexpr Address6 kPrefix6 = {0xfe, 0xc0};
constexpr Address6 kGateway6 = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
constexpr Address6 kGuest6 = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x15};
constexpr std::size_t kIPv6Header = 40;
constexpr std::uint8_t kICMPv6 = 58;
constexpr std::uint8_t kNeighborSolicitation = 135;
constexpr std::uint8_t kNeighborAdvertisement = 136;

std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xff);
}
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v & 0xffff));
}

// RFC 1624: the checksum at `sum` after one 32-bit word changed from `from` to `to`.
void adjustChecksum(std::uint8_t* sum, std::uint32_t from, std::uint32_t to) {
  std::uint32_t c = static_cast<std::uint16_t>(~get16(sum));
  c += static_cast<std::uint16_t>(~(from >> 16)) + static_cast<std::uint16_t>(~(from & 0xffff));
  c += (to >> 16) + (to & 0xffff);
  while (c >> 16) c = (c & 0xffff) + (c >> 16);
  put16(sum, static_cast<std::uint16_t>(~c));
}

// Replaces the IPv4 address at byte `offset` (12: source, 16: destination) and mends the header
// and TCP/UDP checksums. False for what is not a well-formed IPv4 packet.
bool rewriteAddress(std::uint8_t* ip, std::size_t length, std::size_t offset, std::uint32_t to) {
  if (length < 20 || (ip[0] >> 4) != 4) return false;
  const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  if (header < 20 || header > length) return false;
  const std::uint32_t from = get32(ip + offset);
  put32(ip + offset, to);
  adjustChecksum(ip + 10, from, to);
  const bool firstFragment = (get16(ip + 6) & 0x1fff) == 0;
  const std::uint8_t protocol = ip[9];
  if (firstFragment && protocol == IPPROTO_TCP && length >= header + 18) {
    adjustChecksum(ip + header + 16, from, to);
  } else if (firstFragment && protocol == IPPROTO_UDP && length >= header + 8) {
    if (get16(ip + header + 6) != 0) adjustChecksum(ip + header + 6, from, to);
  }
  return true;
}

// The offset of the checksum that covers the IPv6 addresses (TCP, UDP or ICMPv6 right after
// the fixed header), or 0 when there is none to mend.
std::size_t checksum6(const std::uint8_t* ip, std::size_t length) {
  switch (ip[6]) {
    case IPPROTO_TCP:
      return length >= kIPv6Header + 20 ? kIPv6Header + 16 : 0;
    case IPPROTO_UDP:
      return length >= kIPv6Header + 8 ? kIPv6Header + 6 : 0;
    case kICMPv6:
      return length >= kIPv6Header + 4 ? kIPv6Header + 2 : 0;
    default:
      return 0;
  }
}

// Replaces the IPv6 address at byte `offset` (8: source, 24: destination) and mends the checksum
// of what follows the header (IPv6 itself has none).
void rewriteAddress6(std::uint8_t* ip, std::size_t length, std::size_t offset,
                     const Address6& to) {
  const std::size_t sum = checksum6(ip, length);
  for (std::size_t word = 0; word < 16; word += 4) {
    const std::uint32_t from = get32(ip + offset + word);
    const std::uint32_t next = get32(to.data() + word);
    put32(ip + offset + word, next);
    if (sum != 0) adjustChecksum(ip + sum, from, next);
  }
}

// A well-formed IPv6 packet: the version, and a payload length that matches what was read.
bool wellFormed6(const std::uint8_t* ip, std::size_t length) {
  return length >= kIPv6Header && (ip[0] >> 4) == 6 &&
         get16(ip + 4) == length - kIPv6Header;
}

bool same6(const std::uint8_t* a, const Address6& b) {
  return std::memcmp(a, b.data(), b.size()) == 0;
}

// The one's-complement sum of an ICMPv6 message with its pseudo-header.
std::uint16_t icmp6Checksum(const std::uint8_t* ip, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 8; i < kIPv6Header; i += 2) sum += get16(ip + i);  // the two addresses
  const std::size_t payload = length - kIPv6Header;
  sum += static_cast<std::uint32_t>(payload) + kICMPv6;
  for (std::size_t i = kIPv6Header; i + 1 < length; i += 2) sum += get16(ip + i);
  if (payload % 2 != 0) sum += static_cast<std::uint32_t>(ip[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Timer {
  SlirpTimerCb cb;
  void* opaque;
  std::int64_t expireMs = -1;  // -1: not armed
};

class SlirpCarrier final : public TunnelCarrier {
 public:
  SlirpCarrier(int tunFd, std::string physical)
      : tun_(tunFd), physical_(std::move(physical)), stop_(eventfd(0, EFD_CLOEXEC)) {}

  bool begin() {
    if (stop_ < 0) return false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  ~SlirpCarrier() override {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }

 private:
  void loop() {
    tPin = physical_.empty() ? nullptr : &physical_;
    SlirpConfig config{};
    config.version = 3;
    config.in_enabled = true;
    config.vnetwork.s_addr = htonl(kNetwork);
    config.vnetmask.s_addr = htonl(kNetmask);
    config.vhost.s_addr = htonl(kGateway);
    config.vdhcp_start.s_addr = htonl(kGuest);
    config.vnameserver.s_addr = htonl(kGateway + 1);
    config.in6_enabled = true;
    std::memcpy(&config.vprefix_addr6, kPrefix6.data(), kPrefix6.size());
    config.vprefix_len = 64;
    std::memcpy(&config.vhost6, kGateway6.data(), kGateway6.size());
    std::memcpy(&config.vnameserver6, kGateway6.data(), kGateway6.size());
    config.vnameserver6.s6_addr[15] = 0x03;
    config.disable_host_loopback = true;
    config.disable_dns = true;
    config.if_mtu = 1500;
    config.if_mru = 1500;
    SlirpCb callbacks{};
    callbacks.send_packet = [](const void* buf, size_t len, void* opaque) -> ssize_t {
      static_cast<SlirpCarrier*>(opaque)->fromSlirp(static_cast<const std::uint8_t*>(buf), len);
      return static_cast<ssize_t>(len);
    };
    callbacks.guest_error = [](const char*, void*) {};
    callbacks.clock_get_ns = [](void*) -> int64_t { return nowNs(); };
    callbacks.timer_new = [](SlirpTimerCb cb, void* cbOpaque, void* opaque) -> void* {
      auto* self = static_cast<SlirpCarrier*>(opaque);
      self->timers_.push_back(Timer{cb, cbOpaque});
      return &self->timers_.back();
    };
    callbacks.timer_free = [](void* timer, void* opaque) {
      static_cast<SlirpCarrier*>(opaque)->timers_.remove_if(
          [timer](const Timer& t) { return &t == timer; });
    };
    callbacks.timer_mod = [](void* timer, int64_t expireMs, void*) {
      static_cast<Timer*>(timer)->expireMs = expireMs;
    };
    callbacks.register_poll_fd = [](int, void*) {};
    callbacks.unregister_poll_fd = [](int, void*) {};
    callbacks.notify = [](void*) {};
    slirp_ = slirp_new(&config, &callbacks, this);
    if (slirp_ == nullptr) return;

    std::vector<std::uint8_t> packet(kEthernet + 65536);
    for (;;) {
      fds_.clear();
      fds_.push_back({tun_, POLLIN, 0});
      fds_.push_back({stop_, POLLIN, 0});
      std::uint32_t timeout = 1000;
      slirp_pollfds_fill(
          slirp_, &timeout,
          [](int fd, int events, void* opaque) -> int {
            auto* self = static_cast<SlirpCarrier*>(opaque);
            short e = 0;
            if (events & SLIRP_POLL_IN) e |= POLLIN;
            if (events & SLIRP_POLL_OUT) e |= POLLOUT;
            if (events & SLIRP_POLL_PRI) e |= POLLPRI;
            self->fds_.push_back({fd, e, 0});
            return static_cast<int>(self->fds_.size() - 1);
          },
          this);
      const std::int64_t nowMs = nowNs() / 1000000;
      for (const Timer& t : timers_) {
        if (t.expireMs >= 0) {
          timeout = static_cast<std::uint32_t>(
              std::clamp<std::int64_t>(t.expireMs - nowMs, 0, static_cast<std::int64_t>(timeout)));
        }
      }
      const int ready = ::poll(fds_.data(), fds_.size(), static_cast<int>(timeout));
      if (ready < 0 && errno != EINTR) break;
      if (fds_[1].revents != 0) break;
      if (ready > 0 && (fds_[0].revents & POLLIN) != 0) {
        for (int burst = 0; burst < 64; ++burst) {
          const ssize_t n = ::read(tun_, packet.data() + kEthernet, packet.size() - kEthernet);
          if (n <= 0) break;
          toSlirp(packet.data(), static_cast<std::size_t>(n));
        }
      }
      slirp_pollfds_poll(
          slirp_, ready < 0 ? 1 : 0,
          [](int idx, void* opaque) -> int {
            auto* self = static_cast<SlirpCarrier*>(opaque);
            const short r = self->fds_[static_cast<std::size_t>(idx)].revents;
            int out = 0;
            if (r & POLLIN) out |= SLIRP_POLL_IN;
            if (r & POLLOUT) out |= SLIRP_POLL_OUT;
            if (r & POLLPRI) out |= SLIRP_POLL_PRI;
            if (r & POLLERR) out |= SLIRP_POLL_ERR;
            if (r & POLLHUP) out |= SLIRP_POLL_HUP;
            return out;
          },
          this);
      const std::int64_t afterMs = nowNs() / 1000000;
      for (Timer& t : timers_) {
        if (t.expireMs >= 0 && t.expireMs <= afterMs) {
          t.expireMs = -1;
          t.cb(t.opaque);
        }
      }
    }
    slirp_cleanup(slirp_);
  }

  // `frame` has kEthernet bytes of room before the IP packet of `length` bytes.
  void toSlirp(std::uint8_t* frame, std::size_t length) {
    std::uint8_t* ip = frame + kEthernet;
    if (length < 1) return;
    std::uint16_t type = 0;
    if ((ip[0] >> 4) == 4) {
      if (length < 20) return;
      deviceAddress_ = get32(ip + 12);
      if (!rewriteAddress(ip, length, 12, kGuest)) return;
      type = 0x0800;
    } else {
      // IPv6: the connections and datagrams of the device. What the system says on the link
      // itself (router and neighbour messages, multicast listener reports, anything from or to a
      // link-local or multicast address) has no destination outside and is not carried; neither
      // is its source taken as the device's address.
      if (!wellFormed6(ip, length) || (ip[6] != IPPROTO_TCP && ip[6] != IPPROTO_UDP)) return;
      if (ip[24] == 0xff || (ip[24] == 0xfe && (ip[25] & 0xc0) == 0x80)) return;
      if (ip[8] == 0xfe && (ip[9] & 0xc0) == 0x80) return;
      std::memcpy(deviceAddress6_.data(), ip + 8, deviceAddress6_.size());
      rewriteAddress6(ip, length, 8, kGuest6);
      type = 0x86dd;
    }
    std::memset(frame, 0xff, 6);
    std::memcpy(frame + 6, kGuestMac.data(), 6);
    put16(frame + 12, type);
    slirp_input(slirp_, frame, static_cast<int>(kEthernet + length));
  }

  void fromSlirp(const std::uint8_t* frame, std::size_t length) {
    if (length < kEthernet) return;
    const std::uint16_t type = get16(frame + 12);
    if (type == 0x0806 && length >= kEthernet + 28 && get16(frame + kEthernet + 6) == 1) {
      answerArp(frame);
      return;
    }
    if (type == 0x86dd) {
      fromSlirp6(frame, length);
      return;
    }
    if (type != 0x0800 || deviceAddress_ == 0) return;
    std::vector<std::uint8_t> ip(frame + kEthernet, frame + length);
    if (!rewriteAddress(ip.data(), ip.size(), 16, deviceAddress_)) return;
    (void)!::write(tun_, ip.data(), ip.size());
  }

  // What slirp sends the guest over IPv6 goes to the device; its neighbour questions for the
  // guest are answered here; the rest (its router advertisements) stays on its virtual link.
  void fromSlirp6(const std::uint8_t* frame, std::size_t length) {
    const std::uint8_t* packet = frame + kEthernet;
    const std::size_t size = length - kEthernet;
    if (!wellFormed6(packet, size)) return;
    if (packet[6] == kICMPv6 && size >= kIPv6Header + 24 &&
        packet[kIPv6Header] == kNeighborSolicitation && same6(packet + kIPv6Header + 8, kGuest6)) {
      answerNeighborSolicitation(frame);
      return;
    }
    if (!same6(packet + 24, kGuest6) || deviceAddress6_ == Address6{}) return;
    std::vector<std::uint8_t> ip(packet, packet + size);
    rewriteAddress6(ip.data(), ip.size(), 24, deviceAddress6_);
    (void)!::write(tun_, ip.data(), ip.size());
  }

  // The neighbour advertisement of the guest (RFC 4861, 4.4) to slirp's solicitation, with the
  // guest's link-layer address, so that slirp can send to it.
  void answerNeighborSolicitation(const std::uint8_t* request) {
    const std::uint8_t* question = request + kEthernet;
    constexpr std::size_t kAdvertisement = 32;  // flags, target and one link-layer option
    std::array<std::uint8_t, kEthernet + kIPv6Header + kAdvertisement> reply{};
    std::memcpy(reply.data(), request + 6, 6);
    std::memcpy(reply.data() + 6, kGuestMac.data(), 6);
    put16(reply.data() + 12, 0x86dd);
    std::uint8_t* ip = reply.data() + kEthernet;
    ip[0] = 0x60;
    put16(ip + 4, kAdvertisement);
    ip[6] = kICMPv6;
    ip[7] = 255;  // neighbour discovery is only believed from the link itself
    std::memcpy(ip + 8, kGuest6.data(), kGuest6.size());
    std::uint8_t* icmp = ip + kIPv6Header;
    icmp[0] = kNeighborAdvertisement;
    if (Address6 source{}; std::memcmp(question + 8, source.data(), source.size()) == 0) {
      // Asked from the unspecified address: the answer goes to all nodes, not solicited.
      ip[24] = 0xff;
      ip[25] = 0x02;
      ip[39] = 0x01;
      icmp[4] = 0x20;  // override
    } else {
      std::memcpy(ip + 24, question + 8, 16);
      icmp[4] = 0x60;  // solicited, override
    }
    std::memcpy(icmp + 8, kGuest6.data(), kGuest6.size());
    icmp[24] = 2;  // target link-layer address, 8 bytes
    icmp[25] = 1;
    std::memcpy(icmp + 26, kGuestMac.data(), kGuestMac.size());
    put16(icmp + 2, icmp6Checksum(ip, kIPv6Header + kAdvertisement));
    slirp_input(slirp_, reply.data(), static_cast<int>(reply.size()));
  }

  // slirp asks who holds the guest address: the guest does.
  void answerArp(const std::uint8_t* request) {
    const std::uint8_t* arp = request + kEthernet;
    if (get32(arp + 24) != kGuest) return;
    std::array<std::uint8_t, kEthernet + 28> reply{};
    std::memcpy(reply.data(), request + 6, 6);
    std::memcpy(reply.data() + 6, kGuestMac.data(), 6);
    put16(reply.data() + 12, 0x0806);
    std::uint8_t* r = reply.data() + kEthernet;
    put16(r, 1);          // Ethernet
    put16(r + 2, 0x0800);  // IPv4
    r[4] = 6;
    r[5] = 4;
    put16(r + 6, 2);  // reply
    std::memcpy(r + 8, kGuestMac.data(), 6);
    put32(r + 14, kGuest);
    std::memcpy(r + 18, arp + 8, 6);
    std::memcpy(r + 24, arp + 14, 4);
    slirp_input(slirp_, reply.data(), static_cast<int>(reply.size()));
  }

  int tun_;
  std::string physical_;
  int stop_;
  std::thread thread_;
  Slirp* slirp_ = nullptr;
  std::list<Timer> timers_;
  std::vector<pollfd> fds_;
  std::uint32_t deviceAddress_ = 0;
  Address6 deviceAddress6_{};
};

}  // namespace

std::unique_ptr<TunnelCarrier> TunnelCarrier::start(int tunFd, std::string physical) {
  auto carrier = std::make_unique<SlirpCarrier>(tunFd, std::move(physical));
  if (!carrier->begin()) return nullptr;
  return carrier;
}

const std::string* socketPinForThisThread() {
  return tPin;
}

}  // namespace kestrove::standin
