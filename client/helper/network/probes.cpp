/*
 * Finds out which kinds of traffic get through by running four probes in parallel threads under
 * one time limit. Two probes exchange a single UDP datagram through `udpTo` and
 * `exchangeDatagram`; the other two go through the caller's HTTP client, which must therefore
 * accept calls from two threads at once. Each probe reduces its failures to false, and
 * `probeDataPath` gathers the results once the threads have ended. TCP and DNS decide success,
 * while UDP and IPv6 are only reported.
 */
#include "client/helper/network/probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "client/base/random.h"
#include "client/base/sha256.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

constexpr std::size_t kProbeBodyLimit = 65536;
constexpr std::size_t kDatagramLimit = 4096;

// A UDP socket connected to address:port (IPv4 only, as both UDP probes are).
UniqueFd udpTo(const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // Only a dotted IPv4 literal is accepted; a host name or an IPv6 address gives an empty
  // descriptor.
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return UniqueFd();
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other peers and
  // report an unreachable port as an error on the socket.
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Sends `datagram` and gives the first datagram that comes back before `ctx` ends.
std::optional<std::string> exchangeDatagram(const Context& ctx, const UniqueFd& fd,
                                            std::string_view datagram) {
  if (::send(fd.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(datagram.size())) {
    return std::nullopt;
  }
  const int done = ctx.fd();
  // `poll` ignores a negative descriptor, and with no timeout of its own the wait could then last
  // forever.
  if (done < 0) return std::nullopt;
  std::array<char, kDatagramLimit> buffer;
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The end of the context is looked at before the socket, so a reply that arrives together with
    // it is dropped.
    if (fds[1].revents != 0 || ctx.done()) return std::nullopt;
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    // A socket can be reported readable and still have nothing to read, so the loop goes back to
    // waiting.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;  // e.g. the port is unreachable
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

bool boundedHTTP(const Context& ctx, const HealthTarget& target, const ProbeEndpoints& endpoints,
                 HTTPClient& client) {
  // The body is compared by its SHA-256, so a page put in place of the real one fails even with
  // the right status. "identity" asks for the bytes unencoded, as the hash expects them.
  HTTPExchange request{
      .url = target.url,
      .method = "GET",
      .headers = {{"Accept-Encoding", "identity"},
                  {"Cache-Control", "no-store"},
                  {"User-Agent", "quillmere-health/" + endpoints.version}},
      .body = {},
      .maxBytes = kProbeBodyLimit,
      .connectAddress = std::nullopt,
      .physical = std::nullopt,
      .connectTimeout = std::chrono::milliseconds(2000),
      .totalTimeout = std::chrono::milliseconds(2500),
  };
  Result<HTTPAnswer> answer = client.exchange(ctx, request);
  if (!answer.ok() || answer->overLimit || answer->body.size() > kProbeBodyLimit) return false;
  if (answer->status != target.status) return false;
  Result<std::string> digest = stringHash(answer->body);
  return digest.ok() && *digest == target.bodySha256;
}

bool udpDNS(const Context& ctx, const ProbeEndpoints& endpoints) {
  const UniqueFd fd = udpTo(endpoints.tunnelDNS, endpoints.dnsPort);
  if (!fd) return false;
  Result<std::string> query = dnsQuestion(endpoints.probeDomain, kDNSTypeA);
  if (!query.ok()) return false;
  const std::optional<std::string> answer = exchangeDatagram(ctx, fd, *query);
  return answer && dnsAnswers(*answer, *query).ok();
}

bool stunUDP(const Context& ctx, const ProbeEndpoints& endpoints) {
  const UniqueFd fd = udpTo(endpoints.stunAddress, endpoints.stunPort);
  if (!fd) return false;
  std::array<std::uint8_t, 12> transaction{};
  if (!osRandom().fill(transaction).ok()) return false;
  // The length 8 is needed because the literal holds zero bytes, and the first would otherwise end
  // the string. These are the STUN Binding request type, an attribute length of 0 and the magic
  // cookie.
  std::string request("\x00\x01\x00\x00\x21\x12\xa4\x42", 8);
  request.append(reinterpret_cast<const char*>(transaction.data()), transaction.size());
  const std::optional<std::string> answer = exchangeDatagram(ctx, fd, request);
  // A STUN header takes 20 bytes, and the reads below rely on them being there.
  if (!answer || answer->size() < 20) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>((*answer)[i]); };
  // Big-endian length of what follows the header: bytes 00 0c give 12, so the datagram must be 32
  // bytes long.
  const std::size_t length = static_cast<std::size_t>(byte(2) << 8 | byte(3));
  // Type 0x0101 is a Binding success. Bytes 4 to 19, the cookie and the random transaction, must
  // equal those sent, which ties the reply to this request.
  return byte(0) == 0x01 && byte(1) == 0x01 && length == answer->size() - 20 &&
         answer->compare(4, 16, request, 4, 16) == 0;
}

bool ipv6HTTPS(const Context& ctx, const ProbeEndpoints& endpoints, HTTPClient& client) {
  Result<std::string> query = dnsQuestion(endpoints.probeDomain, kDNSTypeAAAA);
  // The colon tells an IPv6 literal from an IPv4 one; dialling IPv4 here would prove nothing about
  // IPv6.
  if (!query.ok() || endpoints.ipv6ResolverAddress.find(':') == std::string::npos) return false;
  HTTPExchange request{
      .url = endpoints.ipv6ResolverURL,
      .method = "POST",
      .headers = {{"Content-Type", "application/dns-message"}},
      .body = *query,
      .maxBytes = kProbeBodyLimit,
      .connectAddress = endpoints.ipv6ResolverAddress,
      .physical = std::nullopt,
      .connectTimeout = std::chrono::milliseconds(2500),
      .totalTimeout = std::chrono::milliseconds(3500),
  };
  Result<HTTPAnswer> answer = client.exchange(ctx, request);
  if (!answer.ok() || answer->status != 200 || answer->overLimit) return false;
  return dnsAnswers(answer->body, *query).ok();
}

ProbeEndpoints probeEndpoints(const Build& build) {
  // The resolver address, both ports and the probe domain keep their defaults.
  ProbeEndpoints endpoints;
  endpoints.healthTargets = build.healthTargets;
  endpoints.version = build.version;
  endpoints.stunAddress = std::string(kStunAddress);
  endpoints.ipv6ResolverURL = "https://" + std::string(kIPv6ResolverHost) + "/dns-query";
  endpoints.ipv6ResolverAddress = std::string(kIPv6ResolverAddress);
  return endpoints;
}

Result<Proof> probeDataPath(const Context& ctx, const Journal&, const ProbeEndpoints& endpoints,
                            HTTPClient& client, Clock& clock, Proof* flags) {
  CancelSource limit(ctx, clock, std::chrono::seconds(6));
  const Context& probeCtx = limit.context();
  // Each task writes only its own flag; joining the threads publishes them.
  Proof proof;
  std::array<std::thread, 4> tasks = {
      std::thread([&] {
        // One passing target is enough. With up to 2.5 s for each, two silent targets use 5 s and
        // a third is cut off at the shared 6 s.
        for (const HealthTarget& target : endpoints.healthTargets) {
          if (boundedHTTP(probeCtx, target, endpoints, client)) {
            proof.tcp = true;
            break;
          }
          if (probeCtx.done()) break;
        }
      }),
      std::thread([&] { proof.dns = udpDNS(probeCtx, endpoints); }),
      std::thread([&] { proof.udp = stunUDP(probeCtx, endpoints); }),
      std::thread([&] { proof.ipv6 = ipv6HTTPS(probeCtx, endpoints, client); }),
  };
  // The threads hold references to locals of this function, so all must end before it returns.
  for (std::thread& t : tasks) t.join();
  if (flags != nullptr) *flags = proof;
  if (!proof.tcp || !proof.dns) return failure(ErrorCode::CONNECT_TIMEOUT);
  return proof;
}

}  // namespace kestrove::helper
