/*
 * One set of builders writes the outbound for both forms; a Form passed down to them decides where
 * the two part: the address, unset texts, an empty VMess method, the fingerprint default and the
 * socket options. CompileOutbound checks the node's flags and uses the default Form, while
 * CompileSessionOutbound fills one in and checks nothing. CompileProbe checks its own parameters
 * first and then wraps CompileOutbound's result. Protocol, security and transport are compared as
 * exact texts and not validated here, so callers must pass the values the node type lists.
 */
#include "client/protocol/outbound.h"

#include <utility>
#include <vector>

#include "client/base/js_text.h"

namespace kestrove::protocol {
namespace {

using Members = std::vector<JSONValue::Member>;

// How an outbound is written: the probe's form (the node's own host, optional texts only when
// set, the default fingerprint) or the session's (see `CompileSessionOutbound`).
struct Form {
  // The defaults describe the probe, so a plain `Form{}` selects it.
  bool session = false;
  // Borrowed like the pointer below: both need to live just until the builders return, because the
  // tree takes copies.
  std::string_view address;          // session: the address dialled
  const JSONValue* sockopt = nullptr;  // session: the interface binding
};

JSONValue text(std::string_view s) {
  return JSONValue::string(std::string(s));
}
// The number is handed over as decimal text, so a 64-bit value does not pass through a
// floating-point type here.
JSONValue integer(std::int64_t v) {
  return JSONValue::number(std::to_string(v));
}

// An optional text: in the probe's form only when set, in the session's always (empty when unset).
void optionalText(Members& members, std::string name, const std::optional<std::string>& value,
                  const Form& form) {
  // Presence decides, not content: an optional holding an empty text is written in both forms.
  if (value) {
    members.emplace_back(std::move(name), text(*value));
  } else if (form.session) {
    members.emplace_back(std::move(name), text(""));
  }
}

// The session's nodes were checked by the helper, which put the default in place of an empty
// fingerprint; the probe applies the default itself.
JSONValue fingerprintOf(const OutboundNode& node, const Form& form) {
  // A fingerprint that is set but empty is written as it is and does not bring in the default.
  if (node.fingerprint) return text(*node.fingerprint);
  return text(form.session ? std::string_view() : kDefaultFingerprint);
}

JSONValue streamSettings(const OutboundNode& node, const Form& form) {
  Members stream = {{"network", text(node.transport)}, {"security", text(node.security)}};
  // Security and transport are handled independently: "tls" over "ws" gets both a tlsSettings and
  // a wsSettings block, and "none" over "tcp" gets neither.
  if (node.security == "tls") {
    Members tls = {{"allowInsecure", JSONValue::boolean(false)},
                   {"fingerprint", fingerprintOf(node, form)}};
    optionalText(tls, "serverName", node.sni, form);
    stream.emplace_back("tlsSettings", JSONValue::object(std::move(tls)));
  }
  if (node.security == "reality") {
    Members reality = {{"fingerprint", fingerprintOf(node, form)}};
    optionalText(reality, "serverName", node.sni, form);
    optionalText(reality, "publicKey", node.publicKey, form);
    optionalText(reality, "shortId", node.shortId, form);
    stream.emplace_back("realitySettings", JSONValue::object(std::move(reality)));
  }
  if (node.transport == "ws") {
    // The headers object is written even when it has no members: without a host the probe gets
    // `{}`, the session `{"Host":""}`.
    Members headers;
    optionalText(headers, "Host", node.wsHost, form);
    Members ws = {{"headers", JSONValue::object(std::move(headers))}};
    optionalText(ws, "path", node.wsPath, form);
    stream.emplace_back("wsSettings", JSONValue::object(std::move(ws)));
  }
  // Copied rather than moved, since the caller may use the same binding for further nodes.
  if (form.sockopt != nullptr) stream.emplace_back("sockopt", *form.sockopt);
  return JSONValue::object(std::move(stream));
}

JSONValue settings(const OutboundNode& node, const Form& form) {
  const std::string_view address = form.session ? form.address : std::string_view(node.host);
  if (node.protocol == "vless" || node.protocol == "vmess") {
    // Each user is built whole: growing a one-member list here sets off a false alarm of the
    // optimiser (stringop-overflow) in release builds.
    JSONValue user;
    if (node.protocol == "vless") {
      // The flow bypasses optionalText because both forms write it; an unset one becomes an empty
      // text in the probe too.
      user = JSONValue::object({{"id", text(node.credential)},
                                {"encryption", text("none")},
                                {"flow", text(node.flow ? std::string_view(*node.flow) : "")}});
    } else {
      // The session reads an empty method as unset; the probe writes a set method as it is.
      const bool method = node.method && !(form.session && node.method->empty());
      // An unset method gives "auto" in both forms. An empty one gives "auto" in the session but
      // stays empty in the probe.
      user = JSONValue::object(
          {{"id", text(node.credential)},
           {"alterId", integer(0)},
           {"security", text(method ? std::string_view(*node.method) : "auto")}});
    }
    JSONValue server =
        JSONValue::object({{"address", text(address)},
                           {"port", integer(node.port)},
                           {"users", JSONValue::array({std::move(user)})}});
    return JSONValue::object({{"vnext", JSONValue::array({std::move(server)})}});
  }
  // Every protocol other than the two above lands here, with the credential as a password directly
  // on the server instead of in a user list.
  Members server = {{"address", text(address)},
                    {"port", integer(node.port)},
                    {"password", text(node.credential)}};
  // A method set on a Trojan node is left out on purpose of this test; it belongs to Shadowsocks
  // alone.
  if (node.protocol == "shadowsocks") optionalText(server, "method", node.method, form);
  return JSONValue::object({{"servers", JSONValue::array({JSONValue::object(std::move(server))})}});
}

JSONValue outbound(const OutboundNode& node, std::string_view tag, const Form& form) {
  JSONValue stream = streamSettings(node, form);
  return JSONValue::object({{"tag", text(tag)},
                            {"protocol", text(node.protocol)},
                            {"settings", settings(node, form)},
                            {"streamSettings", std::move(stream)}});
}

}  // namespace

Result<JSONValue> CompileOutbound(const OutboundNode& node) {
  // All three flags are required, so a node with TCP but no UDP is refused even though the probe's
  // own inbound has UDP switched off.
  if (!node.compatible || !node.tcp || !node.udp) return ErrorCode::NO_COMPATIBLE_NODES;
  return outbound(node, kProxyOutboundTag, Form{});
}

JSONValue CompileSessionOutbound(const OutboundNode& node, std::string_view tag,
                                 std::string_view address, const JSONValue& sockopt) {
  // The Form points at the caller's sockopt and address for the length of this call; the returned
  // tree keeps no reference to either.
  return outbound(node, tag, Form{.session = true, .address = address, .sockopt = &sockopt});
}

Result<JSONValue> CompileProbe(std::int64_t port, std::string_view user, std::string_view password,
                               const OutboundNode& node) {
  std::size_t userUnits = jsUTF16Length(user);
  std::size_t passwordUnits = jsUTF16Length(password);
  // The lengths are UTF-16 units, not bytes: a character outside the basic plane takes four UTF-8
  // bytes but counts as two. These checks come before the node is looked at, so a bad port is
  // reported even for an incompatible node.
  if (port < 1024 || port > 65535 || userUnits < 1 || userUnits > 255 || passwordUnits < 16 ||
      passwordUnits > 255) {
    return ErrorCode::INVALID_INPUT;
  }
  // Returns the node's error at once. From here on the name `outbound` means this value and hides
  // the builder function.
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
  // The rule links the two ends by tag alone, so these must stay the same constants that the
  // inbound above and CompileOutbound use.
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
