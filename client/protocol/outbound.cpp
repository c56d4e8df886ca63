#include "client/protocol/outbound.h"

#include <utility>
#include <vector>

#include "client/base/js_text.h"

namespace kestrove::protocol {
namespace {

using Members = std::vector<JSONValue::Member>;

JSONValue text(std::string_view s) {
  return JSONValue::string(std::string(s));
}
JSONValue integer(std::int64_t v) {
  return JSONValue::number(std::to_string(v));
}

void setWhenSet(Members& members, std::string name, const std::optional<std::string>& value) {
  if (value) members.emplace_back(std::move(name), text(*value));
}

JSONValue fingerprintOf(const OutboundNode& node) {
  return text(node.fingerprint ? std::string_view(*node.fingerprint) : kDefaultFingerprint);
}

JSONValue streamSettings(const OutboundNode& node) {
  Members stream = {{"network", text(node.transport)}, {"security", text(node.security)}};
  if (node.security == "tls") {
    Members tls = {{"allowInsecure", JSONValue::boolean(false)},
                   {"fingerprint", fingerprintOf(node)}};
    setWhenSet(tls, "serverName", node.sni);
    stream.emplace_back("tlsSettings", JSONValue::object(std::move(tls)));
  }
  if (node.security == "reality") {
    Members reality = {{"fingerprint", fingerprintOf(node)}};
    setWhenSet(reality, "serverName", node.sni);
    setWhenSet(reality, "publicKey", node.publicKey);
    setWhenSet(reality, "shortId", node.shortId);
    stream.emplace_back("realitySettings", JSONValue::object(std::move(reality)));
  }
  if (node.transport == "ws") {
    Members headers;
    setWhenSet(headers, "Host", node.wsHost);
    Members ws = {{"headers", JSONValue::object(std::move(headers))}};
    setWhenSet(ws, "path", node.wsPath);
    stream.emplace_back("wsSettings", JSONValue::object(std::move(ws)));
  }
  return JSONValue::object(std::move(stream));
}

JSONValue settings(const OutboundNode& node) {
  if (node.protocol == "vless" || node.protocol == "vmess") {
    Members user = {{"id", text(node.credential)}};
    if (node.protocol == "vless") {
      user.emplace_back("encryption", text("none"));
      user.emplace_back("flow", text(node.flow ? std::string_view(*node.flow) : ""));
    } else {
      user.emplace_back("alterId", integer(0));
      user.emplace_back("security", text(node.method ? std::string_view(*node.method) : "auto"));
    }
    JSONValue server =
        JSONValue::object({{"address", text(node.host)},
                           {"port", integer(node.port)},
                           {"users", JSONValue::array({JSONValue::object(std::move(user))})}});
    return JSONValue::object({{"vnext", JSONValue::array({std::move(server)})}});
  }
  Members server = {{"address", text(node.host)},
                    {"port", integer(node.port)},
                    {"password", text(node.credential)}};
  if (node.protocol == "shadowsocks") setWhenSet(server, "method", node.method);
  return JSONValue::object({{"servers", JSONValue::array({JSONValue::object(std::move(server))})}});
}

}  // namespace

Result<JSONValue> CompileOutbound(const OutboundNode& node) {
  if (!node.compatible || !node.tcp || !node.udp) return ErrorCode::NO_COMPATIBLE_NODES;
  JSONValue stream = streamSettings(node);
  return JSONValue::object({{"tag", text(kProxyOutboundTag)},
                            {"protocol", text(node.protocol)},
                            {"settings", settings(node)},
                            {"streamSettings", std::move(stream)}});
}

Result<JSONValue> CompileProbe(std::int64_t port, std::string_view user, std::string_view password,
                               const OutboundNode& node) {
  std::size_t userUnits = jsUTF16Length(user);
  std::size_t passwordUnits = jsUTF16Length(password);
  if (port < 1024 || port > 65535 || userUnits < 1 || userUnits > 255 || passwordUnits < 16 ||
      passwordUnits > 255) {
    return ErrorCode::INVALID_INPUT;
  }
  KN_ASSIGN_OR_RETURN(JSONValue outbound, CompileOutbound(node));

  JSONValue none = text("none");
  JSONValue log = JSONValue::object({{"loglevel", none}, {"access", none}, {"error", none}});
  JSONValue account = JSONValue::object({{"user", text(user)}, {"pass", text(password)}});
  JSONValue inbound = JSONValue::object(
      {{"tag", text(kProbeInboundTag)},
       {"listen", text("127.0.0.1")},
       {"port", integer(port)},
       {"protocol", text("socks")},
       {"settings", JSONValue::object({{"auth", text("password")},
                                       {"accounts", JSONValue::array({std::move(account)})},
                                       {"udp", JSONValue::boolean(false)}})}});
  JSONValue rule = JSONValue::object({{"type", text("field")},
                                      {"inboundTag", JSONValue::array({text(kProbeInboundTag)})},
                                      {"outboundTag", text(kProxyOutboundTag)}});
  JSONValue routing = JSONValue::object(
      {{"domainStrategy", text("AsIs")}, {"rules", JSONValue::array({std::move(rule)})}});
  return JSONValue::object({{"log", std::move(log)},
                            {"inbounds", JSONValue::array({std::move(inbound)})},
                            {"outbounds", JSONValue::array({std::move(outbound)})},
                            {"routing", std::move(routing)}});
}

}  // namespace kestrove::protocol
