// Carries what enters the TUN device: libslirp, a user-mode TCP/IP stack made for exactly this
// (it ends the device's TCP connections and UDP flows itself and makes one ordinary socket per
// flow towards the real destination), behind a small adapter:
//
// - libslirp speaks Ethernet to a "guest"; the TUN device carries bare IP packets. Packets from
//   the device get an Ethernet header and their source rewritten to the guest address slirp
//   expects; slirp's frames lose the header and get the device's address back (checksums
//   adjusted); slirp's ARP questions for the guest are answered here.
// - Every socket slirp makes is pinned to the physical device (SO_BINDTODEVICE), so the flows
//   leave by it and never loop into the tunnel that carries them.
// - IPv6 the same way: the device's source becomes slirp's IPv6 guest address and back, and
//   slirp's neighbour solicitations for the guest are answered here. Only TCP and UDP to
//   destinations beyond the device's own link are carried.
// - DNS is not answered here: datagrams to the tunnel's resolver address go on to that address
//   like any others.
#pragma once

#include <memory>
#include <string>

namespace kestrove::standin {

class TunnelCarrier {
 public:
  // Carries the packets of `tunFd` (an IFF_TUN | IFF_NO_PI device, which the carrier does not
  // own) on a thread of its own until destroyed. `physical`: the device to pin sockets to; ""
  // leaves them to the routing.
  static std::unique_ptr<TunnelCarrier> start(int tunFd, std::string physical);
  virtual ~TunnelCarrier() = default;
};

// Set on the carrier's thread while libslirp runs, so that the sockets it makes (and only those)
// are pinned to the physical device. The stand-in's own socket() does the pinning.
const std::string* socketPinForThisThread();

}  // namespace kestrove::standin
