#include "client/helper/network/session_config.h"

#include <optional>
#include <utility>
#include <vector>

#include "client/base/json_writer.h"
#include "client/base/result.h"
#include "client/protocol/outbound.h"
#include "client/protocol/rules.h"

namespace kestrove::helper {
namespace {

using protocol::Candidate;
using protocol::Node;
using protocol::RuleSection;

constexpr std::string_view kLocalRanges[] = {
    "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
    "169.254.0.0/16", "::1/128",    "fc00::/7",      "fe80::/10",
};
constexpr std::string_view kTunGateway[] = {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
constexpr std::string_view kTunDNS = "172.19.0.2";
constexpr std::int64_t kTunMTU = 1500;
constexpr std::string_view kTakenRoutes[] = {"0.0.0.0/0", "::/0"};
constexpr std::string_view kLeakGuards[] = {"dns", "misconfigtun"};
constexpr std::string_view kSniffed[] = {"http", "tls", "quic"};

constexpr std::string_view kDirectTag = "direct";
constexpr std::string_view kDNSOutTag = "dns-out";
constexpr std::string_view kBlockTag = "block";
constexpr std::string_view kDNSDirectTag = "dns-direct";
constexpr std::string_view kDNSProxyTag = "dns-proxy";
constexpr std::string_view kAutoBalancer = "auto";
constexpr std::string_view kAIBalancer = "ai";
constexpr std::string_view kNodePrefix = "node-";
constexpr std::string_view kAINodePrefix = "node-ai-";

JSONValue text(std::string_view s) {
  return JSONValue::string(std::string(s));
}
JSONValue integer(std::int64_t v) {
  return JSONValue::number(std::to_string(v));
}
JSONValue boolean(bool b) {
  return JSONValue::boolean(b);
}
template <std::size_t N>
JSONValue texts(const std::string_view (&items)[N]) {
  JSONValue::Array out;
  out.reserve(N);
  for (std::string_view item : items) out.push_back(text(item));
  return JSONValue::array(std::move(out));
}

// Where traffic of one target goes: an outbound or a balancer, one member copied into each rule.
struct Route {
  std::string_view key;  // "outboundTag" or "balancerTag"
  std::string tag;
};

Route toOutbound(std::string tag) {
  return Route{"outboundTag", std::move(tag)};
}
Route toBalancer(std::string_view tag) {
  return Route{"balancerTag", std::string(tag)};
}

// One routing rule, written straight to the document: the lists of the rule set are the bulk of
// it, and copying them into a value tree first would double the work. Members are written in
// sorted key order, as the writer writes every object.
struct Rule {
  const std::vector<std::string>* domain = nullptr;
  std::string_view inboundTag{};
  const std::vector<std::string>* ip = nullptr;
  bool localRanges = false;  // `ip` is the local address ranges
  std::string_view network{};
  std::string_view port{};
};

void writeTexts(JSONWriter& w, const std::vector<std::string>& items) {
  w.put('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) w.put(',');
    w.string(items[i]);
  }
  w.put(']');
}

template <std::size_t N>
void writeTexts(JSONWriter& w, const std::string_view (&items)[N]) {
  w.put('[');
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) w.put(',');
    w.string(items[i]);
  }
  w.put(']');
}

void writeRule(JSONWriter& w, const Rule& rule, const Route& route) {
  w.put('{');
  const bool balancer = route.key == "balancerTag";
  if (balancer) {
    w.key("balancerTag");
    w.string(route.tag);
    w.put(',');
  }
  if (rule.domain != nullptr) {
    w.key("domain");
    writeTexts(w, *rule.domain);
    w.put(',');
  }
  if (!rule.inboundTag.empty()) {
    w.key("inboundTag");
    w.put('[');
    w.string(rule.inboundTag);
    w.put(']');
    w.put(',');
  }
  if (rule.ip != nullptr || rule.localRanges) {
    w.key("ip");
    if (rule.localRanges) {
      writeTexts(w, kLocalRanges);
    } else {
      writeTexts(w, *rule.ip);
    }
    w.put(',');
  }
  if (!rule.network.empty()) {
    w.key("network");
    w.string(rule.network);
    w.put(',');
  }
  if (!balancer) {
    w.key("outboundTag");
    w.string(route.tag);
    w.put(',');
  }
  if (!rule.port.empty()) {
    w.key("port");
    w.string(rule.port);
    w.put(',');
  }
  w.key("type");
  w.string("field");
  w.put('}');
}

JSONValue balancer(std::string_view tag, std::string_view selector, const std::string& fallback) {
  return JSONValue::object({{"tag", text(tag)},
                            {"selector", JSONValue::array({text(selector)})},
                            {"strategy", JSONValue::object({{"type", text("leastPing")}})},
                            {"fallbackTag", text(fallback)}});
}

struct UsableNode {
  const Node* node;
  std::string tag;
  std::string_view address;
};

// The chosen node at its resolved address, then every pool node that has an address, numbered
// without gaps.
std::vector<UsableNode> usableNodes(const Candidate& candidate, const Journal& journal) {
  std::vector<UsableNode> usable;
  usable.reserve(1 + candidate.pool.size());
  usable.push_back({&candidate.node, nodeTag(0, candidate.node), journal.nodeAddress});
  for (std::size_t i = 0; i < candidate.pool.size(); ++i) {
    if (i >= journal.poolAddresses.size() || journal.poolAddresses[i].empty()) continue;
    const Node& node = candidate.pool[i];
    usable.push_back({&node, nodeTag(usable.size(), node), journal.poolAddresses[i]});
  }
  return usable;
}

bool sectionApplies(const RuleSection& section, bool ruleMode) {
  // In "global" mode everything goes through the proxy except what is blocked or served by the
  // "ai" nodes.
  return ruleMode || section.target == protocol::kTargetBlock ||
         section.target == protocol::kTargetAI;
}

JSONValue tunInbound(const Journal& journal, std::string_view productId) {
  std::string desc;
  for (const char c : productId) {
    if (c != '-') desc.push_back(c);
  }
  desc += " TUN";
  JSONValue settings = JSONValue::object({
      {"name", text(journal.tun)},
      {"desc", text(desc)},
      {"mtu", integer(kTunMTU)},
      {"gateway", texts(kTunGateway)},
      {"autoSystemRoutingTable", texts(kTakenRoutes)},
      {"autoOutboundsInterface", text(journal.interface.name)},
      {"autoSystemDnsToGateway", boolean(false)},
      {"dns", JSONValue::array({text(kTunDNS)})},
      {"autoSystemWfpBlockLeak", texts(kLeakGuards)},
  });
  JSONValue sniffing = JSONValue::object({{"enabled", boolean(true)},
                                          {"destOverride", texts(kSniffed)},
                                          {"routeOnly", boolean(true)}});
  return JSONValue::object({{"tag", text("tun")},
                            {"protocol", text("tun")},
                            {"settings", std::move(settings)},
                            {"sniffing", std::move(sniffing)}});
}

// The node outbounds followed by the three fixed ones.
JSONValue withFixedOutbounds(JSONValue::Array& outbounds, const JSONValue& sockopt) {
  outbounds.push_back(JSONValue::object(
      {{"tag", text(kDirectTag)},
       {"protocol", text("freedom")},
       {"settings",
        JSONValue::object({{"domainStrategy", text("UseIP")},
                           {"finalRules", JSONValue::array({JSONValue::object(
                                              {{"action", text("allow")},
                                               {"ip", texts(kLocalRanges)}})})}})},
       {"streamSettings", JSONValue::object({{"sockopt", sockopt}})}}));
  outbounds.push_back(JSONValue::object(
      {{"tag", text(kDNSOutTag)},
       {"protocol", text("dns")},
       {"settings",
        JSONValue::object(
            {{"rules", JSONValue::array({JSONValue::object({{"action", text("hijack")},
                                                            {"qType", text("1,28")}}),
                                         JSONValue::object({{"action", text("return")},
                                                            {"rCode", integer(5)}})})}})}}));
  outbounds.push_back(
      JSONValue::object({{"tag", text(kBlockTag)}, {"protocol", text("blackhole")}}));
  return JSONValue::array(std::move(outbounds));
}

}  // namespace

SessionEndpoints sessionEndpoints(const Build& build) {
  SessionEndpoints endpoints{std::string(kDirectResolver), std::string(kProxiedResolver), {}};
  if (build.healthTargets.size() >= 2) {
    endpoints.probeURL = build.healthTargets[1].url;
  } else if (!build.healthTargets.empty()) {
    endpoints.probeURL = build.healthTargets[0].url;
  }
  return endpoints;
}

std::string resolverURL(std::string_view address) {
  std::string url = "https://";
  url += address;
  url += "/dns-query";
  return url;
}

std::string nodeTag(std::size_t index, const Node& node) {
  std::string tag(node.ai ? kAINodePrefix : kNodePrefix);
  tag += std::to_string(index);
  return tag;
}

JSONValue compileOutbound(std::string_view address, std::string_view tag, const JSONValue& sockopt,
                          const Node& node) {
  const protocol::OutboundNode fields{
      .protocol = node.protocol,
      .host = node.host,
      .port = node.port,
      .credential = node.credential,
      .method = node.method,
      .transport = node.transport,
      .security = node.security,
      .sni = node.sni,
      .flow = node.flow,
      .publicKey = node.publicKey,
      .shortId = node.shortId,
      .fingerprint = node.fingerprint,
      .wsPath = node.wsPath,
      .wsHost = node.wsHost,
  };
  return protocol::CompileSessionOutbound(fields, tag, address, sockopt);
}

std::string compileCore(const Candidate& candidate, const Journal& journal,
                        std::string_view productId, const SessionEndpoints& endpoints) {
  // 1. One binding to the physical interface, shared by every outbound that leaves the machine.
  const JSONValue sockopt = JSONValue::object(
      {{"interface", text(journal.interface.name)}, {"domainStrategy", text("UseIP")}});

  // 2. The usable nodes and their outbounds.
  const std::vector<UsableNode> usable = usableNodes(candidate, journal);
  JSONValue::Array outbounds;
  outbounds.reserve(usable.size() + 3);
  for (const UsableNode& u : usable) {
    outbounds.push_back(compileOutbound(u.address, u.tag, sockopt, *u.node));
  }

  // 3. The "proxy" route: a balancer over every node when the choice is automatic and there is a
  // choice, else the chosen node.
  JSONValue::Array balancers;
  Route proxy = toOutbound(usable[0].tag);
  bool autoBalancer = false;
  if (candidate.automatic && usable.size() > 1) {
    balancers.push_back(balancer(kAutoBalancer, kNodePrefix, usable[0].tag));
    proxy = toBalancer(kAutoBalancer);
    autoBalancer = true;
  }

  // 4. The "ai" route: the chosen node when it serves "ai" itself and the choice is not
  // automatic; else a balancer over the "ai" nodes, falling back to the first of them; else the
  // proxy route.
  Route ai = proxy;
  if (candidate.automatic || !candidate.node.ai) {
    for (const UsableNode& u : usable) {
      if (!u.node->ai) continue;
      balancers.push_back(balancer(kAIBalancer, kAINodePrefix, u.tag));
      ai = toBalancer(kAIBalancer);
      break;
    }
  }

  // 5. The routes of the four targets.
  const Route direct = toOutbound(std::string(kDirectTag));
  const Route block = toOutbound(std::string(kBlockTag));
  const auto routeOf = [&](std::string_view target) -> const Route& {
    if (target == protocol::kTargetDirect) return direct;
    if (target == protocol::kTargetBlock) return block;
    if (target == protocol::kTargetAI) return ai;
    return proxy;
  };

  // 6. Routing rules, in order (written below).
  const bool ruleMode = candidate.mode == "rule";
  static const std::vector<RuleSection> kNoSections;
  const std::vector<RuleSection>& sections =
      candidate.rules.sections ? *candidate.rules.sections : kNoSections;
  const bool anyBalancer = !balancers.empty();

  // 7. DNS servers, per section only in "rule" mode: each section's names are asked of the
  // resolver on its own side of the tunnel; everything else goes to the proxied resolver.
  const std::string directURL = resolverURL(endpoints.directResolver);
  const std::string proxiedURL = resolverURL(endpoints.proxiedResolver);

  // 8 to 12. The whole, top-level members in sorted order.
  JSONWriter w(JSONWriteOptions{.escapeHTML = true});
  w.put('{');

  w.key("dns");
  w.put('{');
  w.key("disableFallbackIfMatch");
  w.boolean(true);
  w.put(',');
  w.key("queryStrategy");
  w.string("UseIP");
  w.put(',');
  w.key("servers");
  w.put('[');
  if (ruleMode) {
    for (const RuleSection& section : sections) {
      if (section.domains.empty() || section.target == protocol::kTargetBlock) continue;
      const bool isDirect = section.target == protocol::kTargetDirect;
      w.put('{');
      w.key("address");
      w.string(isDirect ? directURL : proxiedURL);
      w.put(',');
      w.key("domains");
      writeTexts(w, section.domains);
      w.put(',');
      w.key("finalQuery");
      w.boolean(true);
      w.put(',');
      w.key("skipFallback");
      w.boolean(true);
      w.put(',');
      w.key("tag");
      w.string(isDirect ? kDNSDirectTag : kDNSProxyTag);
      w.put('}');
      w.put(',');
    }
  }
  w.put('{');
  w.key("address");
  w.string(proxiedURL);
  w.put(',');
  w.key("finalQuery");
  w.boolean(true);
  w.put(',');
  w.key("skipFallback");
  w.boolean(false);
  w.put(',');
  w.key("tag");
  w.string(kDNSProxyTag);
  w.put('}');
  w.put(']');
  w.put(',');
  w.key("tag");
  w.string(kDNSProxyTag);
  w.put(',');
  w.key("useSystemHosts");
  w.boolean(false);
  w.put('}');
  w.put(',');

  // The small parts are value trees, written by the same writer.
  JSONValue none = text("none");
  Status written = okStatus();
  const auto tree = [&](std::string_view key, const JSONValue& value) {
    w.key(key);
    if (written.ok()) written = w.value(value);
    w.put(',');
  };
  tree("inbounds", JSONValue::array({tunInbound(journal, productId)}));
  tree("log", JSONValue::object({{"loglevel", none}, {"access", none}, {"error", none}}));
  if (anyBalancer) {
    tree("observatory",
         JSONValue::object({{"subjectSelector",
                             JSONValue::array({text(autoBalancer ? kNodePrefix : kAINodePrefix)})},
                            {"probeUrl", text(endpoints.probeURL)},
                            {"probeInterval", text("5m")},
                            {"enableConcurrency", boolean(true)}}));
  }
  tree("outbounds", withFixedOutbounds(outbounds, sockopt));

  w.key("routing");
  w.put('{');
  if (anyBalancer) {
    w.key("balancers");
    if (written.ok()) written = w.value(JSONValue::array(std::move(balancers)));
    w.put(',');
  }
  w.key("domainStrategy");
  w.string("AsIs");
  w.put(',');
  w.key("rules");
  w.put('[');
  writeRule(w, Rule{.inboundTag = kDNSDirectTag}, direct);
  w.put(',');
  writeRule(w, Rule{.inboundTag = kDNSProxyTag}, proxy);
  w.put(',');
  writeRule(w, Rule{.network = "tcp,udp", .port = "53"}, toOutbound(std::string(kDNSOutTag)));
  w.put(',');
  writeRule(w, Rule{.localRanges = true}, direct);
  w.put(',');
  for (const RuleSection& section : sections) {
    if (!sectionApplies(section, ruleMode)) continue;
    const Route& route = routeOf(section.target);
    if (!section.domains.empty()) {
      writeRule(w, Rule{.domain = &section.domains}, route);
      w.put(',');
    }
    if (!section.ips.empty()) {
      writeRule(w, Rule{.ip = &section.ips}, route);
      w.put(',');
    }
  }
  writeRule(w, Rule{.network = "tcp,udp"}, proxy);
  w.put(']');
  w.put('}');
  w.put('}');
  // Every number in the trees is written from an integer, so writing them cannot fail; an empty
  // document would be refused by the core's test all the same.
  return written.ok() ? w.take() : std::string();
}

}  // namespace kestrove::helper
