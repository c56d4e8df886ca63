/*
 * Checks a core configuration document section by section and refuses it whole at the first thing
 * that does not fit. ReadCoreConfig parses the text, refuses unknown top-level names and then runs
 * one check per section. Each check is built from the small typed accessors and text predicates at
 * the top, and only reports true or false. The inbound checks also fill the CoreConfig that is
 * returned; the other sections are validated and then dropped. Tags tie the sections together: the
 * outbound check collects them, and the routing check looks its destinations up there, so
 * outbounds have to be checked before routing.
 */
#include "tools/standin-core/core_config.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "client/base/strict_json.h"
#include "client/protocol/rules.h"

namespace kestrove::standin {
namespace {

using protocol::RulesMode;
using protocol::ValidAddressRule;
using protocol::ValidDomainRule;

// Refusal travels as `false` through the checks below and becomes "INVALID_INPUT" at the top.

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  // Compares whole texts with exact case, so "TLS" does not match "tls". An empty value matches
  // only where the list itself holds "".
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Gives null both for a missing member and for an `object` that is not an object at all. The
// required checks below therefore refuse a non-object, while the optional ones let it pass; a
// caller that uses only optional checks has to test isObject() first.
const JSONValue* get(const JSONValue& object, std::string_view name) {
  return object.isObject() ? object.find(name) : nullptr;
}

// An absent member passes every optional check; a present one must have the right type.
bool optString(const JSONValue& object, std::string_view name, std::string* out = nullptr) {
  const JSONValue* v = get(object, name);
  // Leaves `out` untouched when the member is absent, so whatever the caller put there beforehand
  // acts as the default: checkStream starts `network` at "tcp" and still reads "tcp" when the
  // document names none.
  if (v == nullptr) return true;
  if (!v->isString()) return false;
  if (out != nullptr) *out = v->stringValue();
  return true;
}

// Absent, of another type and, unless `nonEmpty` is false, empty all give the same false. `out` is
// written only on success. A non-object fails too, which is why checkSocksInbound needs no
// isObject() test of its own for an account.
bool reqString(const JSONValue& object, std::string_view name, std::string* out = nullptr,
               bool nonEmpty = true) {
  const JSONValue* v = get(object, name);
  if (v == nullptr || !v->isString() || (nonEmpty && v->stringValue().empty())) return false;
  if (out != nullptr) *out = v->stringValue();
  return true;
}

bool optBool(const JSONValue& object, std::string_view name) {
  const JSONValue* v = get(object, name);
  return v == nullptr || v->isBoolean();
}

// Looks only at the type: what the object holds stays unchecked, so a section tested with this
// alone can carry any members.
bool optObject(const JSONValue& object, std::string_view name) {
  const JSONValue* v = get(object, name);
  return v == nullptr || v->isObject();
}

// A JSON integer literal within [min, max].
bool integerValue(const JSONValue* v, long long min, long long max, long long* out) {
  // A null `v` is refused, so an absent number is a failure here. Callers with an optional number
  // test for null first and keep their own default.
  if (v == nullptr || !v->isNumber()) return false;
  const std::string& text = v->numberText();
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole literal has to be used up. For "1500.0" or "15e2" the parse stops after the leading
  // digits and `end` falls short of the text's end, so both are refused although their value is
  // whole. A number too large for long long sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool port(const JSONValue* v, std::uint16_t* out = nullptr) {
  long long value = 0;
  if (!integerValue(v, 1, 65535, &value)) return false;
  // The range check above keeps the value within 1 to 65535, so the cast loses nothing. Port 0 is
  // refused.
  if (out != nullptr) *out = static_cast<std::uint16_t>(value);
  return true;
}

// An array of texts, each passing `each`. Absent passes when `required` is false.
template <typename Pred>
bool stringList(const JSONValue& object, std::string_view name, bool required, Pred each) {
  const JSONValue* v = get(object, name);
  if (v == nullptr) return !required;
  if (!v->isArray()) return false;
  // An empty array passes even when `required` is true, since all_of holds for no items;
  // `required` asks for the member, not for entries in it.
  return std::all_of(v->items().begin(), v->items().end(), [&](const JSONValue& item) {
    return item.isString() && each(item.stringValue());
  });
}

bool nonEmptyText(const std::string& s) {
  return !s.empty();
}
bool ipAddress(const std::string& s) {
  return s.find('/') == std::string::npos && ValidAddressRule(s, RulesMode::Client);
}
bool ipPrefix(const std::string& s) {
  return s.find('/') != std::string::npos && ValidAddressRule(s, RulesMode::Client);
}
// The core reads address rules without zones, like the client does.
bool addressRule(const std::string& s) {
  return ValidAddressRule(s, RulesMode::Client);
}
bool domainRule(const std::string& s) {
  return ValidDomainRule(s);
}

// "5m", "1h30m", "250ms": the duration texts the core reads.
bool durationText(const std::string& s) {
  if (s.empty()) return false;
  // Each round takes one run of digits and then everything up to the next digit as its unit.
  // "1h30m" gives 1 with "h", then 30 with "m".
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // No digits where a number has to start: refuses a sign or a leading unit, as in "-5m" or "h".
    if (i == digits) return false;
    std::size_t unit = i;
    while (i < s.size() && (s[i] < '0' || s[i] > '9')) ++i;
    // A bare number such as "5" ends with an empty unit, which is not in the list. "1.5s" fails as
    // well, because its first unit is ".".
    if (!oneOf(std::string_view(s).substr(unit, i - unit), {"ns", "us", "ms", "s", "m", "h"})) {
      return false;
    }
  }
  return true;
}

// 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding. The
// alphabet is the URL form, so "+", "/" and "=" are refused.
bool base64URLKey(const std::string& s) {
  if (s.size() != 43) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// Up to 8 bytes as pairs of hex digits: "6ba8" passes, "6ba" has an odd length and fails. The
// empty text passes, and checkStream relies on that for a document without a "shortId".
bool shortID(const std::string& s) {
  if (s.size() > 16 || s.size() % 2 != 0) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The empty text is not a name here. A caller for which the fingerprint is optional has to let the
// empty text through itself, as the TLS branch of checkStream does.
bool fingerprintName(const std::string& s) {
  return oneOf(s, {"chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random",
                   "randomized", "randomizednoalpn", "unsafe", "hellochrome_120"});
}

// ---- Sections of the document.

bool checkLog(const JSONValue* log) {
  if (log == nullptr) return true;
  if (!log->isObject()) return false;
  std::string level;
  if (!optString(*log, "loglevel", &level)) return false;
  // An empty level counts as one not given.
  if (!level.empty() && !oneOf(level, {"debug", "info", "warning", "error", "none"})) return false;
  return optString(*log, "access") && optString(*log, "error");
}

bool checkSocksInbound(const JSONValue& inbound, CoreConfig& config) {
  SocksInbound socks;
  if (!reqString(inbound, "listen", &socks.listen) || !ipAddress(socks.listen)) return false;
  if (!port(get(inbound, "port"), &socks.port)) return false;
  const JSONValue* settings = get(inbound, "settings");
  if (settings == nullptr || !settings->isObject()) return false;
  // With no "auth" member this default stays, and the listener is refused further down like one
  // that says "noauth" openly.
  std::string auth = "noauth";
  if (!optString(*settings, "auth", &auth) || !oneOf(auth, {"noauth", "password"})) return false;
  if (!optBool(*settings, "udp")) return false;
  if (auth == "password") {
    const JSONValue* accounts = get(*settings, "accounts");
    if (accounts == nullptr || !accounts->isArray() || accounts->items().empty()) return false;
    // Every account has to be complete, although only the first is kept.
    for (const JSONValue& account : accounts->items()) {
      if (!reqString(account, "user") || !reqString(account, "pass")) return false;
    }
    // The stand-in serves the first account; the documents it is given hold exactly one.
    socks.account.user = get(accounts->items()[0], "user")->stringValue();
    // The loop above has shown that the first account holds both texts, so neither lookup returns
    // null here.
    socks.account.password = get(accounts->items()[0], "pass")->stringValue();
  } else {
    return false;  // the stand-in never serves an open listener
  }
  // Added only once every check has passed, so an inbound that is refused never shows up in the
  // list.
  config.socks.push_back(std::move(socks));
  return true;
}

bool checkTunInbound(const JSONValue& inbound, CoreConfig& config) {
  const JSONValue* settings = get(inbound, "settings");
  if (settings == nullptr || !settings->isObject()) return false;
  TunInbound tun;
  // Linux keeps an interface name in 16 bytes including the closing null, which leaves 15 for the
  // name.
  if (!reqString(*settings, "name", &tun.name) || tun.name.size() > 15) return false;
  // Stays at 1500 when the document gives no "mtu". A value that is present but outside 576 to
  // 65535 is refused, not clamped.
  long long mtu = 1500;
  if (const JSONValue* m = get(*settings, "mtu");
      m != nullptr && !integerValue(m, 576, 65535, &mtu)) {
    return false;
  }
  tun.mtu = static_cast<int>(mtu);
  if (!stringList(*settings, "gateway", false, ipPrefix)) return false;
  if (!stringList(*settings, "autoSystemRoutingTable", false, ipPrefix)) return false;
  if (!stringList(*settings, "dns", false, ipAddress)) return false;
  if (!optString(*settings, "desc") ||
      !optString(*settings, "autoOutboundsInterface", &tun.outboundsInterface)) {
    return false;
  }
  if (!optBool(*settings, "autoSystemDnsToGateway")) return false;
  // The stringList call above has already shown that this is an array of prefixes, so the items
  // can be read as texts without another test. The routing table and DNS lists are checked in the
  // same way but not kept.
  if (const JSONValue* gw = get(*settings, "gateway")) {
    for (const JSONValue& g : gw->items()) tun.gateway.push_back(g.stringValue());
  }
  config.tun.push_back(std::move(tun));
  return true;
}

bool checkInbounds(const JSONValue* inbounds, CoreConfig& config, std::set<std::string>& tags) {
  // A document without inbounds is accepted and leaves both lists of the config empty.
  if (inbounds == nullptr) return true;
  if (!inbounds->isArray()) return false;
  for (const JSONValue& inbound : inbounds->items()) {
    if (!inbound.isObject()) return false;
    std::string protocol;
    std::string tag;
    if (!reqString(inbound, "protocol", &protocol) || !optString(inbound, "tag", &tag)) {
      return false;
    }
    // insert() reports false in `second` for a tag already present, which refuses duplicates.
    // Inbounds without a tag are not recorded, so several of them may stand side by side.
    if (!tag.empty() && !tags.insert(tag).second) return false;
    if (!optObject(inbound, "sniffing")) return false;
    if (protocol == "socks") {
      if (!checkSocksInbound(inbound, config)) return false;
    } else if (protocol == "tun") {
      if (!checkTunInbound(inbound, config)) return false;
    } else {
      return false;  // the stand-in serves no other kind of inbound
    }
  }
  return true;
}

bool checkStream(const JSONValue* stream) {
  if (stream == nullptr) return true;
  if (!stream->isObject()) return false;
  std::string network = "tcp";
  std::string security = "none";
  if (!optString(*stream, "network", &network) ||
      !oneOf(network, {"tcp", "raw", "ws", "grpc", "http", "h2", "kcp", "quic", "httpupgrade",
                       "xhttp", "splithttp"})) {
    return false;
  }
  if (!optString(*stream, "security", &security) ||
      !oneOf(security, {"", "none", "tls", "reality"})) {
    return false;
  }
  // TLS settings are refused unless the security is "tls", so settings that would have no effect
  // do not slip through. The reverse is allowed: "tls" without "tlsSettings" passes.
  if (const JSONValue* tls = get(*stream, "tlsSettings")) {
    if (security != "tls" || !tls->isObject()) return false;
    std::string fp;
    if (!optString(*tls, "serverName") || !optBool(*tls, "allowInsecure")) return false;
    if (!optString(*tls, "fingerprint", &fp) || (!fp.empty() && !fingerprintName(fp))) {
      return false;
    }
  }
  // Unlike TLS, "reality" cannot do without its settings, and within them the key and the
  // fingerprint are required. The branch below refuses the settings under any other security.
  if (security == "reality") {
    const JSONValue* reality = get(*stream, "realitySettings");
    if (reality == nullptr || !reality->isObject()) return false;
    std::string key;
    std::string fp;
    std::string sid;
    if (!reqString(*reality, "publicKey", &key) || !base64URLKey(key)) return false;
    if (!reqString(*reality, "fingerprint", &fp) || !fingerprintName(fp)) return false;
    if (!optString(*reality, "shortId", &sid) || !shortID(sid)) return false;
    if (!optString(*reality, "serverName")) return false;
  } else if (get(*stream, "realitySettings") != nullptr) {
    return false;
  }
  if (const JSONValue* ws = get(*stream, "wsSettings")) {
    if (network != "ws" || !ws->isObject() || !optString(*ws, "path")) return false;
    if (const JSONValue* headers = get(*ws, "headers")) {
      if (!headers->isObject()) return false;
      for (const auto& [name, value] : headers->members()) {
        if (!value.isString()) return false;
      }
    }
  }
  if (const JSONValue* sockopt = get(*stream, "sockopt")) {
    if (!sockopt->isObject() || !optString(*sockopt, "interface") ||
        !optString(*sockopt, "domainStrategy")) {
      return false;
    }
  }
  return true;
}

bool checkServer(const JSONValue& server) {
  return server.isObject() && reqString(server, "address") && port(get(server, "port"));
}

// Two layouts are told apart by protocol: vless and vmess list servers under "vnext", each with
// its own users, while trojan and shadowsocks list them under "servers" with the password on the
// server itself. Every list has to hold at least one entry.
bool checkNodeSettings(std::string_view protocol, const JSONValue* settings) {
  if (settings == nullptr || !settings->isObject()) return false;
  if (protocol == "vless" || protocol == "vmess") {
    const JSONValue* vnext = get(*settings, "vnext");
    if (vnext == nullptr || !vnext->isArray() || vnext->items().empty()) return false;
    for (const JSONValue& server : vnext->items()) {
      if (!checkServer(server)) return false;
      const JSONValue* users = get(server, "users");
      if (users == nullptr || !users->isArray() || users->items().empty()) return false;
      for (const JSONValue& user : users->items()) {
        if (!user.isObject() || !reqString(user, "id")) return false;
        if (protocol == "vless") {
          std::string encryption;
          std::string flow;
          // vless has to state its encryption, and only "none" is taken; leaving the member out is
          // a refusal, not a default.
          if (!reqString(user, "encryption", &encryption) || encryption != "none") return false;
          if (!optString(user, "flow", &flow) ||
              !oneOf(flow, {"", "xtls-rprx-vision", "xtls-rprx-vision-udp443"})) {
            return false;
          }
        } else {
          // Filled only because integerValue writes its result somewhere; the range is what
          // matters, and the number is not used afterwards.
          long long alterId = 0;
          if (const JSONValue* a = get(user, "alterId");
              a != nullptr && !integerValue(a, 0, 65535, &alterId)) {
            return false;
          }
          if (!optString(user, "security")) return false;
        }
      }
    }
    return true;
  }
  const JSONValue* servers = get(*settings, "servers");
  if (servers == nullptr || !servers->isArray() || servers->items().empty()) return false;
  for (const JSONValue& server : servers->items()) {
    if (!checkServer(server) || !reqString(server, "password")) return false;
    if (protocol == "shadowsocks") {
      std::string method;
      if (!reqString(server, "method", &method) ||
          !oneOf(method, {"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305",
                          "chacha20-ietf-poly1305", "xchacha20-poly1305", "xchacha20-ietf-poly1305",
                          "none", "plain", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                          "2022-blake3-chacha20-poly1305"})) {
        return false;
      }
    }
  }
  return true;
}

bool checkOutbounds(const JSONValue* outbounds, std::set<std::string>& tags) {
  // Unlike inbounds, outbounds are required, and at least one has to be there.
  if (outbounds == nullptr || !outbounds->isArray() || outbounds->items().empty()) return false;
  for (const JSONValue& outbound : outbounds->items()) {
    if (!outbound.isObject()) return false;
    std::string protocol;
    std::string tag;
    if (!reqString(outbound, "protocol", &protocol) || !optString(outbound, "tag", &tag)) {
      return false;
    }
    // Records the tag for checkRouting, which accepts only destinations found in this set.
    // Inbounds use a set of their own, so an inbound and an outbound may share a tag.
    if (!tag.empty() && !tags.insert(tag).second) return false;
    if (!checkStream(get(outbound, "streamSettings"))) return false;
    if (oneOf(protocol, {"vless", "vmess", "trojan", "shadowsocks"})) {
      if (!checkNodeSettings(protocol, get(outbound, "settings"))) return false;
    } else if (oneOf(protocol, {"freedom", "dns", "blackhole", "socks", "http"})) {
      if (!optObject(outbound, "settings")) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool checkRouting(const JSONValue* routing, const std::set<std::string>& outboundTags) {
  if (routing == nullptr) return true;
  if (!routing->isObject()) return false;
  std::string strategy = "AsIs";
  if (!optString(*routing, "domainStrategy", &strategy) ||
      !oneOf(strategy, {"AsIs", "IPIfNonMatch", "IPOnDemand"})) {
    return false;
  }
  std::set<std::string> balancerTags;
  // Balancers come before the rules because a rule may name one by tag, and `balancerTags` has to
  // be complete by then, wherever the two members stand in the document.
  if (const JSONValue* balancers = get(*routing, "balancers")) {
    if (!balancers->isArray()) return false;
    for (const JSONValue& b : balancers->items()) {
      std::string tag;
      std::string fallback;
      if (!b.isObject() || !reqString(b, "tag", &tag) || !balancerTags.insert(tag).second) {
        return false;
      }
      if (!stringList(b, "selector", true, nonEmptyText)) return false;
      if (const JSONValue* s = get(b, "strategy")) {
        std::string type = "random";
        if (!s->isObject() || !optString(*s, "type", &type) ||
            !oneOf(type, {"random", "leastPing", "roundRobin", "leastLoad"})) {
          return false;
        }
      }
      if (!optString(b, "fallbackTag", &fallback)) return false;
      // The fallback has to be an outbound; the tag of another balancer is not accepted.
      if (!fallback.empty() && !outboundTags.contains(fallback)) return false;
    }
  }
  if (const JSONValue* rules = get(*routing, "rules")) {
    if (!rules->isArray()) return false;
    for (const JSONValue& rule : rules->items()) {
      if (!rule.isObject()) return false;
      std::string type = "field";
      if (!optString(rule, "type", &type) || type != "field") return false;
      std::string outbound;
      std::string balancer;
      if (!optString(rule, "outboundTag", &outbound) ||
          !optString(rule, "balancerTag", &balancer)) {
        return false;
      }
      // Both empty or both set make the two sides equal. {"outboundTag": "a"} alone gives false
      // against true and goes on.
      if (outbound.empty() == balancer.empty()) return false;  // exactly one destination
      if (!outbound.empty() && !outboundTags.contains(outbound)) return false;
      if (!balancer.empty() && !balancerTags.contains(balancer)) return false;
      if (!stringList(rule, "domain", false, domainRule)) return false;
      if (!stringList(rule, "ip", false, addressRule)) return false;
      // Inbound tags also name the resolver's own queries ("dns-direct"), so any is taken.
      if (!stringList(rule, "inboundTag", false, nonEmptyText)) return false;
      std::string network;
      if (!optString(rule, "network", &network)) return false;
      const JSONValue* portValue = get(rule, "port");
      // A port given as text passes whatever it says; only the number form is checked against 1 to
      // 65535.
      if (portValue != nullptr && !portValue->isString() && !port(portValue)) return false;
      bool hasCondition = false;
      for (std::string_view c : {"domain", "ip", "inboundTag", "network", "port", "source",
                                 "sourcePort", "user", "protocol", "attrs"}) {
        // Presence alone counts here. A rule with nothing but a destination, such as {"type":
        // "field", "outboundTag": "a"}, would match all traffic and is refused.
        hasCondition = hasCondition || get(rule, c) != nullptr;
      }
      if (!hasCondition) return false;
    }
  }
  return true;
}

bool checkDNS(const JSONValue* dns) {
  if (dns == nullptr) return true;
  if (!dns->isObject()) return false;
  std::string strategy = "UseIP";
  if (!optString(*dns, "queryStrategy", &strategy) ||
      !oneOf(strategy, {"UseIP", "UseIPv4", "UseIPv6"})) {
    return false;
  }
  if (!optString(*dns, "tag") || !optBool(*dns, "disableFallbackIfMatch") ||
      !optBool(*dns, "useSystemHosts")) {
    return false;
  }
  if (const JSONValue* servers = get(*dns, "servers")) {
    if (!servers->isArray()) return false;
    for (const JSONValue& server : servers->items()) {
      // A server is either a bare text, which only has to be non-empty, or an object with an
      // address and its own options.
      if (server.isString()) {
        if (server.stringValue().empty()) return false;
        continue;
      }
      if (!server.isObject() || !reqString(server, "address")) return false;
      if (!stringList(server, "domains", false, domainRule)) return false;
      if (!optBool(server, "skipFallback") || !optBool(server, "finalQuery") ||
          !optString(server, "tag")) {
        return false;
      }
    }
  }
  return true;
}

bool checkObservatory(const JSONValue* observatory) {
  if (observatory == nullptr) return true;
  if (!observatory->isObject()) return false;
  std::string interval;
  if (!stringList(*observatory, "subjectSelector", true, nonEmptyText)) return false;
  if (!optString(*observatory, "probeUrl") || !optBool(*observatory, "enableConcurrency")) {
    return false;
  }
  return optString(*observatory, "probeInterval", &interval) &&
         (interval.empty() || durationText(interval));
}

}  // namespace

Result<CoreConfig> ReadCoreConfig(std::string_view document) {
  KN_ASSIGN_OR_RETURN(JSONValue doc, StrictJSON(document, kMaxConfigBytes));
  if (!doc.isObject()) return ErrorCode::INVALID_INPUT;
  for (const auto& [name, value] : doc.members()) {
    if (!oneOf(name,
               {"log", "api", "dns", "routing", "policy", "inbounds", "outbounds", "transport",
                "stats", "reverse", "fakedns", "metrics", "observatory", "burstObservatory"})) {
      return ErrorCode::INVALID_INPUT;
    }
  }
  CoreConfig config;
  std::set<std::string> inboundTags;
  std::set<std::string> outboundTags;
  if (!checkLog(doc.find("log")) || !checkInbounds(doc.find("inbounds"), config, inboundTags) ||
      !checkOutbounds(doc.find("outbounds"), outboundTags) ||
      !checkRouting(doc.find("routing"), outboundTags) || !checkDNS(doc.find("dns")) ||
      !checkObservatory(doc.find("observatory"))) {
    return ErrorCode::INVALID_INPUT;
  }
  return config;
}

}  // namespace kestrove::standin
