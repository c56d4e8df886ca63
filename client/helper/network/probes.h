// The data-path proof: after the proxy core runs, four probes go out through the tunnel (their
// sockets are not pinned) and say which paths work. A session may be committed only when the TCP
// and DNS probes pass.
#pragma once

#include <string>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/types.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {

// The `proof` member of a "probe" reply: the wire's record, so the reply carries it as it is.
using protocol::Proof;

// Where the probes go: build values of the deployment (tests point them at their own servers).
struct ProbeEndpoints {
  std::vector<HealthTarget> healthTargets;
  std::string version;                      // the build's, for the User-Agent
  std::string tunnelDNS = "172.19.0.2";     // the tunnel's resolver, port dnsPort
  std::uint16_t dnsPort = 53;
  std::string stunAddress;                  // an IPv4 literal
  std::uint16_t stunPort = 3478;
  std::string ipv6ResolverURL;              // "https://" + host + "/dns-query"
  std::string ipv6ResolverAddress;          // the fixed IPv6 address it is dialled at
  std::string probeDomain = "example.com";  // the reserved example domain
};

// This deployment's STUN server and IPv6 resolver (fixed addresses, so no lookup is needed).
inline constexpr std::string_view kStunAddress = "162.159.207.0";
inline constexpr std::string_view kIPv6ResolverHost = "cloudflare-dns.com";
inline constexpr std::string_view kIPv6ResolverAddress = "2606:4700:4700::1111";

// The endpoints of a build: its health targets and version, and the deployment's servers above.
ProbeEndpoints probeEndpoints(const Build& build);

// One probe each; true when it passed. Never an error of their own.
bool boundedHTTP(const Context& ctx, const HealthTarget& target, const ProbeEndpoints& endpoints,
                 HTTPClient& client);
bool udpDNS(const Context& ctx, const ProbeEndpoints& endpoints);
bool stunUDP(const Context& ctx, const ProbeEndpoints& endpoints);
bool ipv6HTTPS(const Context& ctx, const ProbeEndpoints& endpoints, HTTPClient& client);

// Runs the four probes at once under 6 s (less when `ctx` ends sooner) and waits for all of them.
// With `tcp` and `dns` both passing: the flags; otherwise "CONNECT_TIMEOUT" (the flags are still
// filled into `*flags` when given).
Result<Proof> probeDataPath(const Context& ctx, const Journal& journal,
                            const ProbeEndpoints& endpoints, HTTPClient& client, Clock& clock,
                            Proof* flags = nullptr);

}  // namespace kestrove::helper
