// The proxy core's outbound object for one node, and the complete configuration of a throw-away
// probe core around it: one password-protected SOCKS inbound on the loopback address, the node's
// outbound, and one routing rule between them. Both are plain JSON value trees; the canonical
// writer serialises them (keys in sorted order).
//
// The desktop client probes nodes with this document; the helper admits exactly this shape from
// it and builds its own session outbounds on the same object layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/json_value.h"
#include "client/base/result.h"

namespace kestrove::protocol {

inline constexpr std::string_view kProxyOutboundTag = "proxy";
inline constexpr std::string_view kProbeInboundTag = "health";
inline constexpr std::string_view kDefaultFingerprint = "hellochrome_120";

// The connection fields of a node that its outbound is built from. Both programs' node records
// carry these under the same names (see `OutboundNodeOf`). An optional text is "set" when present,
// even when it is empty.
struct OutboundNode {
  std::string protocol;  // "vless", "vmess", "trojan" or "shadowsocks"
  std::string host;      // a name or an address literal, written as it is
  std::int64_t port = 0;
  std::string credential;  // user id (VLESS, VMess) or password
  std::optional<std::string> method;
  std::string transport;  // "tcp" or "ws"
  std::string security;   // "none", "tls" or "reality"
  std::optional<std::string> sni;
  std::optional<std::string> flow;
  std::optional<std::string> publicKey;
  std::optional<std::string> shortId;
  std::optional<std::string> fingerprint;
  std::optional<std::string> wsPath;
  std::optional<std::string> wsHost;
  bool compatible = false;
  bool tcp = false;
  bool udp = false;
};

// The fields of any node record that names its members as `OutboundNode` does (the desktop
// client's stored node, for one).
template <typename Node>
OutboundNode OutboundNodeOf(const Node& n) {
  return OutboundNode{n.protocol, n.host,   n.port,       n.credential, n.method,  n.transport,
                      n.security, n.sni,    n.flow,       n.publicKey,  n.shortId, n.fingerprint,
                      n.wsPath,   n.wsHost, n.compatible, n.tcp,        n.udp};
}

// The outbound object tagged "proxy", or "NO_COMPATIBLE_NODES" for a node that is not compatible
// or lacks TCP or UDP support.
[[nodiscard]] Result<JSONValue> CompileOutbound(const OutboundNode& node);

// The outbound in the form of the helper's session document: tagged `tag`, dialled at `address`
// (an IP text, never the node's name), with `sockopt` (the binding to the physical interface) in
// its stream settings, and every optional text written, as an empty text when the node has none
// (server name and fingerprint, REALITY key and short id, WebSocket path and host, flow, the
// Shadowsocks method). A VMess user's security is "auto" for an empty method. No fingerprint
// default and no compatibility check: the helper has checked every node it passes here.
JSONValue CompileSessionOutbound(const OutboundNode& node, std::string_view tag,
                                 std::string_view address, const JSONValue& sockopt);

// The probe configuration. "INVALID_INPUT" for a port outside 1024 to 65535, a user outside 1 to
// 255 UTF-16 code units or a password outside 16 to 255; otherwise `CompileOutbound`'s error.
[[nodiscard]] Result<JSONValue> CompileProbe(std::int64_t port, std::string_view user,
                                             std::string_view password, const OutboundNode& node);

}  // namespace kestrove::protocol
