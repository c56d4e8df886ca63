/*
 * Checks the session document from three sides: two goldens compare it byte for byte, a table of
 * edge cases looks up single members in the parsed document, and a last table hands documents to
 * the core's test mode and then checks their cross-references. Candidates are built from sample
 * nodes and passed through validateCandidate before compileCore, because that is its precondition;
 * a few cases alter the candidate afterwards. Journals are made by hand, with pool addresses
 * matched to pool nodes by position. The section list from fourSections is shared by most cases,
 * and several assertions address rules by their place in it.
 */
#include "client/helper/network/session_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "client/base/ip_literal.h"
#include "client/base/json_codec.h"
#include "client/base/strict_json.h"
#include "client/protocol/core_launcher.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper {
namespace {

using protocol::Candidate;
using protocol::Node;
using protocol::RuleSection;
namespace samples = protocol::testing;

// The inbound's description drops the hyphen, so kFixedParts expects "kestrovenetwork TUN".
constexpr std::string_view kProduct = "kestrove-network";

// The two resolvers differ so that a server entry in the document shows which side of the tunnel
// it was given.
SessionEndpoints testEndpoints() {
  return SessionEndpoints{"192.0.2.53", "192.0.2.54", "https://203.0.113.9/generate_204"};
}

// One section per target, in an order the tests rely on. In rule mode the four fixed rules take
// indexes 0 to 3, then come block names at 4, direct names at 5, direct addresses at 6, ai names
// at 7, proxy addresses at 8 and the catch-all at 9. Adding or moving an entry shifts the indexes
// used in EdgeCases.
protocol::HelperRules fourSections() {
  protocol::HelperRules rules;
  rules.schemaVersion = 2;
  rules.sections = std::vector<RuleSection>{
      {"block", {"domain:ads.example.com"}, {}},
      {"direct", {"domain:example.cn"}, {"10.20.0.0/16"}},
      {"ai", {"keyword:openai"}, {}},
      {"proxy", {}, {"8.8.8.8/32"}},
  };
  return rules;
}

// Entry i of poolAddresses belongs to pool node i, and an empty string marks a node that has no
// address. The tun name is left at the Journal's default, which the goldens expect to be
// "ProxyTun".
Journal journalFor(std::string nodeAddress, std::vector<std::string> poolAddresses) {
  Journal j;
  j.interface.name = "eth0";
  j.nodeAddress = std::move(nodeAddress);
  j.poolAddresses = std::move(poolAddresses);
  return j;
}

// The candidate as the helper holds it after its checks (the fingerprint default in place).
Candidate checked(Candidate c) {
  std::optional<Candidate> held = std::move(c);
  // The time is taken from the candidate itself, 1000 before its authorization ends, so the result
  // does not depend on the clock of the machine running the tests.
  const Status s = protocol::validateCandidate(held, held->authorizedUntil - 1000);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(s.ok()) << s.error().describe();
  return std::move(*held);
}

Candidate ruleCandidate() {
  Candidate c;
  c.authorizedUntil = 1'800'000'000'000;
  c.automatic = true;
  c.mode = "rule";
  c.node = samples::vlessRealityNode();
  Node vmess = samples::vmessNode();
  vmess.ai = true;
  c.pool = {vmess, samples::shadowsocksNode()};
  c.rules = fourSections();
  return checked(std::move(c));
}

// The automatic flag stays at its default, and the golden needs that to be false: an automatic
// choice would give even this single "ai" node a balancer and an observatory.
Candidate globalCandidate() {
  Candidate c;
  c.authorizedUntil = 1'800'000'000'000;
  c.mode = "global";
  c.node = samples::trojanNode();
  c.node.ai = true;
  c.rules = fourSections();
  return checked(std::move(c));
}

// A parse failure is reported together with the text, and a default value is returned in its
// place.
JSONValue parse(std::string_view text) {
  Result<JSONValue> v = StrictJSON(text, 1 << 26);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(*v) : JSONValue();
}

// The golden text in the writer's form (compact, sorted keys, markup characters escaped).
std::string canonical(std::string_view pretty) {
  // The options must match those compileCore gives its writer; otherwise equal documents would
  // differ in how "<", ">" and "&" are written. Object keys get sorted here, but array elements
  // keep the order of the golden text.
  return *EncodeJSON(parse(pretty), JSONWriteOptions{.escapeHTML = true});
}

// A run of members without the enclosing braces, ending in a comma so that further members can
// follow. The values depend on kProduct and on the "eth0" of journalFor.
constexpr std::string_view kFixedParts = R"(
  "log": {"loglevel": "none", "access": "none", "error": "none"},
  "inbounds": [{
    "tag": "tun", "protocol": "tun",
    "settings": {
      "name": "ProxyTun", "desc": "kestrovenetwork TUN", "mtu": 1500,
      "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
      "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"],
      "autoOutboundsInterface": "eth0", "autoSystemDnsToGateway": false,
      "dns": ["172.19.0.2"], "autoSystemWfpBlockLeak": ["dns", "misconfigtun"]
    },
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}
  }],)";

// Continues an "outbounds" array already opened by the caller, whose last node must end in a
// comma, then closes the array and leaves a comma for the next member.
constexpr std::string_view kFixedOutbounds = R"(
    {"tag": "direct", "protocol": "freedom",
     "settings": {"domainStrategy": "UseIP", "finalRules": [{"action": "allow", "ip": [
       "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
       "::1/128", "fc00::/7", "fe80::/10"]}]},
     "streamSettings": {"sockopt": {"interface": "eth0", "domainStrategy": "UseIP"}}},
    {"tag": "dns-out", "protocol": "dns",
     "settings": {"rules": [{"action": "hijack", "qType": "1,28"}, {"action": "return", "rCode": 5}]}},
    {"tag": "block", "protocol": "blackhole"}
  ],)";

// The ranges repeat the order of kLocalRanges, since arrays are compared as written. The rule
// stands ahead of the section rules, so local addresses go direct before a section can claim them.
constexpr std::string_view kLocalRule = R"(
    {"type": "field", "outboundTag": "direct", "ip": [
      "127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
      "::1/128", "fc00::/7", "fe80::/10"]},)";

// The selector "node-" is a prefix of "node-ai-1" too, so the "auto" balancer and the one
// observatory also cover the "ai" node.
TEST(SessionConfig, RuleModeGolden) {
  // Automatic choice over the chosen node and one usable pool node that serves "ai"; the second
  // pool node did not resolve and is left out.
  const std::string expected = canonical(std::string("{") + std::string(kFixedParts) + R"(
  "outbounds": [
    {"tag": "node-0", "protocol": "vless",
     "settings": {"vnext": [{"address": "198.51.100.1", "port": 443, "users": [
       {"id": "3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c", "encryption": "none",
        "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"fingerprint": "chrome", "serverName": "www.example.com",
         "publicKey": "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx", "shortId": "0a1b"},
       "sockopt": {"interface": "eth0", "domainStrategy": "UseIP"}}},
    {"tag": "node-ai-1", "protocol": "vmess",
     "settings": {"vnext": [{"address": "203.0.113.5", "port": 443, "users": [
       {"id": "AB1C2A9E-7B4D-4E8A-9C21-5D6E7F8A9B0C", "alterId": 0, "security": "auto"}]}]},
     "streamSettings": {"network": "ws", "security": "tls",
       "tlsSettings": {"allowInsecure": false, "fingerprint": "hellochrome_120",
         "serverName": "vm.example.com"},
       "wsSettings": {"headers": {"Host": "vm.example.com"}, "path": "/v"},
       "sockopt": {"interface": "eth0", "domainStrategy": "UseIP"}}},)" +
                                               std::string(kFixedOutbounds) + R"(
  "dns": {"tag": "dns-proxy", "queryStrategy": "UseIP", "disableFallbackIfMatch": true,
    "useSystemHosts": false, "servers": [
      {"address": "https://192.0.2.53/dns-query", "domains": ["domain:example.cn"],
       "skipFallback": true, "tag": "dns-direct", "finalQuery": true},
      {"address": "https://192.0.2.54/dns-query", "domains": ["keyword:openai"],
       "skipFallback": true, "tag": "dns-proxy", "finalQuery": true},
      {"address": "https://192.0.2.54/dns-query", "tag": "dns-proxy", "skipFallback": false,
       "finalQuery": true}]},
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "inboundTag": ["dns-direct"], "outboundTag": "direct"},
    {"type": "field", "inboundTag": ["dns-proxy"], "balancerTag": "auto"},
    {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"},)" +
                                               std::string(kLocalRule) + R"(
    {"type": "field", "domain": ["domain:ads.example.com"], "outboundTag": "block"},
    {"type": "field", "domain": ["domain:example.cn"], "outboundTag": "direct"},
    {"type": "field", "ip": ["10.20.0.0/16"], "outboundTag": "direct"},
    {"type": "field", "domain": ["keyword:openai"], "balancerTag": "ai"},
    {"type": "field", "ip": ["8.8.8.8/32"], "balancerTag": "auto"},
    {"type": "field", "network": "tcp,udp", "balancerTag": "auto"}],
    "balancers": [
      {"tag": "auto", "selector": ["node-"], "strategy": {"type": "leastPing"},
       "fallbackTag": "node-0"},
      {"tag": "ai", "selector": ["node-ai-"], "strategy": {"type": "leastPing"},
       "fallbackTag": "node-ai-1"}]},
  "observatory": {"subjectSelector": ["node-"], "probeUrl": "https://203.0.113.9/generate_204",
    "probeInterval": "5m", "enableConcurrency": true}
})");
  const std::string got = compileCore(ruleCandidate(), journalFor("198.51.100.1", {"203.0.113.5", ""}),
                                      kProduct, testEndpoints());
  // Comparing text rather than trees also pins the sorted key order, the compact form and the
  // escaping.
  EXPECT_EQ(got, expected);
}

TEST(SessionConfig, GlobalModeGolden) {
  // One chosen node that serves "ai" itself: no balancers, no observatory; only the "block" and
  // "ai" sections route, and DNS has only the final proxied server. The credential's markup
  // characters are escaped by the writer.
  Candidate candidate = globalCandidate();
  // Set after the checks, so validateCandidate has seen the sample's own credential and not this
  // one.
  candidate.node.credential = "pass<&>word";
  // The golden holds the credential unescaped; canonical escapes it the same way the compiler's
  // writer does.
  const std::string expected = canonical(std::string("{") + std::string(kFixedParts) + R"(
  "outbounds": [
    {"tag": "node-ai-0", "protocol": "trojan",
     "settings": {"servers": [{"address": "2001:db8::10", "port": 443, "password": "pass<&>word"}]},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"allowInsecure": false, "fingerprint": "firefox",
         "serverName": "trojan.example.com"},
       "sockopt": {"interface": "eth0", "domainStrategy": "UseIP"}}},)" +
                                               std::string(kFixedOutbounds) + R"(
  "dns": {"tag": "dns-proxy", "queryStrategy": "UseIP", "disableFallbackIfMatch": true,
    "useSystemHosts": false, "servers": [
      {"address": "https://192.0.2.54/dns-query", "tag": "dns-proxy", "skipFallback": false,
       "finalQuery": true}]},
  "routing": {"domainStrategy": "AsIs", "rules": [
    {"type": "field", "inboundTag": ["dns-direct"], "outboundTag": "direct"},
    {"type": "field", "inboundTag": ["dns-proxy"], "outboundTag": "node-ai-0"},
    {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"},)" +
                                               std::string(kLocalRule) + R"(
    {"type": "field", "domain": ["domain:ads.example.com"], "outboundTag": "block"},
    {"type": "field", "domain": ["keyword:openai"], "outboundTag": "node-ai-0"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "node-ai-0"}]}
})");
  // The address is IPv6 and appears in the outbound without brackets, because the port is a
  // separate member.
  const std::string got =
      compileCore(candidate, journalFor("2001:db8::10", {}), kProduct, testEndpoints());
  EXPECT_EQ(got, expected);
  // Both sides of the comparison above come from the same writer, so they would still agree if it
  // stopped escaping. This looks for the six-character escapes themselves.
  EXPECT_NE(got.find("pass\\u003c\\u0026\\u003eword"), std::string::npos);
}

// ---- The edge cases, as one table --------------------------------------------------------------

struct Compiled {
  // Owns the tree that the pointers below look into. They hold while this value lives unchanged,
  // and the pointers in a copy would still look into the source's tree.
  JSONValue doc;
  const JSONValue* routing = nullptr;
  const JSONValue::Array* rules = nullptr;
  const JSONValue::Array* balancers = nullptr;  // null when absent
  // In document order: the servers of the sections first, the general proxied server last.
  const JSONValue::Array* servers = nullptr;

  // The rule at `index` counted from the end (0 = last).
  const JSONValue& fromEnd(std::size_t index) const { return (*rules)[rules->size() - 1 - index]; }
};

// The lookups are dereferenced unchecked because compileCore writes "routing", "rules", "dns" and
// "servers" for all candidates. "balancers" is written just when there is one, so it alone is
// tested for null.
Compiled compile(const Candidate& c, const Journal& j) {
  Compiled out;
  out.doc = parse(compileCore(c, j, kProduct, testEndpoints()));
  out.routing = out.doc.find("routing");
  out.rules = &out.routing->find("rules")->items();
  if (const JSONValue* b = out.routing->find("balancers")) out.balancers = &b->items();
  out.servers = &out.doc.find("dns")->find("servers")->items();
  return out;
}

// Keeps document order, so node tags come first and the three fixed ones last.
std::vector<std::string> outboundTags(const Compiled& c) {
  std::vector<std::string> tags;
  for (const JSONValue& o : c.doc.find("outbounds")->items()) {
    tags.push_back(o.find("tag")->stringValue());
  }
  return tags;
}

// A missing member, or one that is not a string, becomes "(absent)", so a comparison fails with
// readable text instead of following a null pointer.
std::string member(const JSONValue& object, std::string_view name) {
  const JSONValue* v = object.find(name);
  return v != nullptr && v->isString() ? v->stringValue() : std::string("(absent)");
}

// Where a rule sends traffic: "outbound:<tag>" or "balancer:<tag>".
std::string target(const JSONValue& rule) {
  // A rule holding both members would show up here as a balancer; expectCoreStructure is what
  // checks that exactly one is present.
  if (rule.find("balancerTag") != nullptr) return "balancer:" + member(rule, "balancerTag");
  return "outbound:" + member(rule, "outboundTag");
}

// The length of poolAI sets the size of the pool, and its values set which pool nodes serve "ai".
// The pool nodes are trojan nodes, so their address is found under "servers"; the chosen node is
// vless and keeps its address under "vnext".
Candidate base(bool automatic, bool chosenAI, std::vector<bool> poolAI) {
  Candidate c;
  c.authorizedUntil = 1'800'000'000'000;
  c.automatic = automatic;
  c.mode = "rule";
  c.node = samples::vlessRealityNode();
  c.node.ai = chosenAI;
  for (bool ai : poolAI) {
    Node n = samples::trojanNode();
    n.ai = ai;
    c.pool.push_back(n);
  }
  c.rules = fourSections();
  return checked(std::move(c));
}

// Each row pairs a candidate with pool addresses and its own assertions. Rules are addressed by
// the order described at fourSections, from the front by index or from the back with fromEnd.
TEST(SessionConfig, EdgeCases) {
  struct Case {
    const char* name;
    std::function<Candidate()> candidate;
    std::vector<std::string> poolAddresses;
    std::function<void(const Compiled&)> expect;
  };
  const Case cases[] = {
      {"pool nodes without an address leave no gap",
       [] { return base(false, false, {false, false, false, true}); },
       {"203.0.113.1", "", "203.0.113.3", "203.0.113.4"},
       [](const Compiled& c) {
         // The number in a tag counts usable nodes, not pool positions: pool node 0 becomes 1,
         // node 1 is skipped, node 2 becomes 2 and node 3 becomes 3.
         EXPECT_EQ(outboundTags(c), (std::vector<std::string>{"node-0", "node-1", "node-2",
                                                              "node-ai-3", "direct", "dns-out",
                                                              "block"}));
         // The node after the gap dials its own address.
         const JSONValue& afterGap = c.doc.find("outbounds")->items()[2];
         // The address must be looked up by pool index. Using the tag number less one would read
         // entry 1, the empty string.
         EXPECT_EQ(member(afterGap.find("settings")->find("servers")->items()[0], "address"),
                   "203.0.113.3");
       }},
      {"a pool longer than its addresses", [] { return base(false, false, {false, false}); },
       {"203.0.113.1"},
       [](const Compiled& c) { EXPECT_EQ(outboundTags(c).size(), 2u + 3u); }},
      {"automatic without a usable pool node",
       [] { return base(true, false, {false}); }, {""},
       [](const Compiled& c) {
         // The chosen node is the one usable node, which is too few for "auto", and no node serves
         // "ai". Without a balancer there is nothing to observe.
         EXPECT_EQ(c.balancers, nullptr);
         EXPECT_EQ(c.doc.find("observatory"), nullptr);
         EXPECT_EQ(target(c.fromEnd(0)), "outbound:node-0");
         // Rule 1 carries the queries of the proxied resolver, which must take the same route as
         // other proxied traffic.
         EXPECT_EQ(target((*c.rules)[1]), "outbound:node-0");
       }},
      {"automatic without a usable pool node, the chosen one serving ai",
       [] { return base(true, true, {}); }, {},
       [](const Compiled& c) {
         // One usable node makes no "auto" balancer, so the catch-all names the outbound directly
         // although the choice is automatic.
         EXPECT_EQ(target(c.fromEnd(0)), "outbound:node-ai-0");
         // The "ai" balancer is made even for one node.
         ASSERT_NE(c.balancers, nullptr);
         // ASSERT, because the lines below index into the array.
         ASSERT_EQ(c.balancers->size(), 1u);
         EXPECT_EQ(member((*c.balancers)[0], "tag"), "ai");
         EXPECT_EQ(member((*c.balancers)[0], "fallbackTag"), "node-ai-0");
       }},
      {"not automatic, the chosen node serving ai",
       [] { return base(false, true, {true}); }, {"203.0.113.1"},
       [](const Compiled& c) {
         // A fixed choice that serves "ai" itself takes the "ai" traffic too. The pool's "ai" node
         // still gets an outbound, but no balancer is built over it.
         EXPECT_EQ(c.balancers, nullptr);
         EXPECT_EQ(c.doc.find("observatory"), nullptr);
         // The "ai" section (third rule from the end: ai domains, proxy ips, last) goes where
         // the proxy goes.
         EXPECT_EQ(target(c.fromEnd(2)), "outbound:node-ai-0");
         EXPECT_EQ(target(c.fromEnd(0)), "outbound:node-ai-0");
       }},
      {"not automatic, an ai pool node at index 2",
       [] { return base(false, false, {false, true}); }, {"203.0.113.1", "203.0.113.2"},
       [](const Compiled& c) {
         ASSERT_NE(c.balancers, nullptr);
         ASSERT_EQ(c.balancers->size(), 1u);
         EXPECT_EQ(member((*c.balancers)[0], "tag"), "ai");
         // The chosen node counts as 0, so the second pool node is "node-ai-2". It is the first
         // "ai" node found and therefore the fallback.
         EXPECT_EQ(member((*c.balancers)[0], "fallbackTag"), "node-ai-2");
         const JSONValue& selector = *c.doc.find("observatory")->find("subjectSelector");
         // Without an "auto" balancer the plain nodes need no probing, so the observatory selects
         // by the narrower prefix.
         EXPECT_EQ(selector, JSONValue::array({JSONValue::string("node-ai-")}));
         EXPECT_EQ(target(c.fromEnd(2)), "balancer:ai");
         // The ai balancer takes the ai section alone; the catch-all stays on the node that was
         // chosen.
         EXPECT_EQ(target(c.fromEnd(0)), "outbound:node-0");
       }},
      {"automatic with a usable pool and an ai node",
       [] { return base(true, false, {true}); }, {"203.0.113.1"},
       [](const Compiled& c) {
         ASSERT_NE(c.balancers, nullptr);
         ASSERT_EQ(c.balancers->size(), 2u);
         // "auto" is added before "ai", and the assertions below depend on that order.
         EXPECT_EQ(member((*c.balancers)[0], "tag"), "auto");
         EXPECT_EQ(member((*c.balancers)[0], "fallbackTag"), "node-0");
         EXPECT_EQ(member((*c.balancers)[1], "tag"), "ai");
         const JSONValue& selector = *c.doc.find("observatory")->find("subjectSelector");
         // One observatory serves both balancers: "node-" also matches "node-ai-1".
         EXPECT_EQ(selector, JSONValue::array({JSONValue::string("node-")}));
         EXPECT_EQ(target(c.fromEnd(0)), "balancer:auto");
       }},
      {"rule mode: block names route to block but ask no resolver",
       [] { return base(false, false, {}); }, {},
       [](const Compiled& c) {
         EXPECT_EQ(target((*c.rules)[4]), "outbound:block");
         for (const JSONValue& s : *c.servers) {
           const JSONValue* domains = s.find("domains");
           // The general server at the end has no "domains" member.
           if (domains == nullptr) continue;
           for (const JSONValue& d : domains->items()) EXPECT_NE(d.stringValue(), "domain:ads.example.com");
         }
         // One server for the direct names, one for the ai names and the general one. The block
         // section gets none, and the proxy section has addresses but no names.
         EXPECT_EQ(c.servers->size(), 3u);
       }},
      {"a section with names and addresses gives two rules, names first",
       [] { return base(false, false, {}); }, {},
       [](const Compiled& c) {
         // The direct section is the second in the list: its names give rule 5 and its addresses
         // rule 6.
         EXPECT_NE((*c.rules)[5].find("domain"), nullptr);
         EXPECT_NE((*c.rules)[6].find("ip"), nullptr);
         EXPECT_EQ(target((*c.rules)[5]), "outbound:direct");
         EXPECT_EQ(target((*c.rules)[6]), "outbound:direct");
       }},
      {"no sections at all",
       [] {
         Candidate c = base(false, false, {});
         // Removed after the checks, to reach the branch in compileCore that replaces an absent
         // list with an empty one.
         c.rules.sections.reset();
         return c;
       },
       {},
       [](const Compiled& c) {
         // The four fixed rules and the catch-all.
         EXPECT_EQ(c.rules->size(), 5u);
         EXPECT_EQ(c.servers->size(), 1u);
       }},
  };
  for (const Case& c : cases) {
    // Set before the candidate is built, so a failure inside checked is also reported under the
    // name of the case.
    SCOPED_TRACE(c.name);
    const Compiled compiled = compile(c.candidate(), journalFor("198.51.100.1", c.poolAddresses));
    c.expect(compiled);
  }
}

// With two health targets the probe uses the second; cut down to one, it falls back to the first.
TEST(SessionConfig, EndpointsOfTheBuild) {
  Build build;
  build.healthTargets = {{"https://a.example/204", 204, "", ""}, {"https://b.example/204", 204, "", ""}};
  SessionEndpoints e = sessionEndpoints(build);
  EXPECT_EQ(e.directResolver, kDirectResolver);
  EXPECT_EQ(e.proxiedResolver, kProxiedResolver);
  EXPECT_EQ(e.probeURL, "https://b.example/204");
  build.healthTargets.resize(1);
  EXPECT_EQ(sessionEndpoints(build).probeURL, "https://a.example/204");
  EXPECT_EQ(resolverURL("1.1.1.1"), "https://1.1.1.1/dns-query");
}

// ---- Every compiled document against the core's own test ---------------------------------------

// What the real core relies on beyond what its test checks: unique tags, node outbounds first and
// numbered without gaps, each dialling an address and bound to the interface, every rule and
// balancer pointing at something that exists, the catch-all last.
void expectCoreStructure(const JSONValue& doc, std::size_t usableNodes) {
  std::set<std::string> names;
  for (const auto& [name, value] : doc.members()) names.insert(name);
  // Taken out of the set because it is optional; the names left must then be exactly the five that
  // are fixed.
  const bool observatory = names.erase("observatory") == 1;
  EXPECT_EQ(names, (std::set<std::string>{"dns", "inbounds", "log", "outbounds", "routing"}));

  const JSONValue::Array& outbounds = doc.find("outbounds")->items();
  // Three fixed outbounds follow the nodes. ASSERT, because the code below indexes by usableNodes.
  ASSERT_EQ(outbounds.size(), usableNodes + 3);
  const JSONValue binding =
      JSONValue::object({{"interface", JSONValue::string("eth0")},
                         {"domainStrategy", JSONValue::string("UseIP")}});
  std::set<std::string> tags;
  for (std::size_t i = 0; i < outbounds.size(); ++i) {
    const std::string tag = member(outbounds[i], "tag");
    EXPECT_TRUE(tags.insert(tag).second) << tag;
    // The fixed outbounds are checked here for unique tags alone.
    if (i >= usableNodes) continue;
    // The number in the tag must equal the position, which rules out gaps as well as a wrong
    // order.
    EXPECT_TRUE(tag == "node-" + std::to_string(i) || tag == "node-ai-" + std::to_string(i)) << tag;
    const JSONValue* stream = outbounds[i].find("streamSettings");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(*stream->find("sockopt"), binding);
    const JSONValue* settings = outbounds[i].find("settings");
    // vless and vmess nodes keep their server under "vnext", trojan and shadowsocks nodes under
    // "servers".
    const JSONValue* servers = settings->find("vnext");
    if (servers == nullptr) servers = settings->find("servers");
    ASSERT_NE(servers, nullptr);
    const std::string address = member(servers->items()[0], "address");
    // A host name here would have to be resolved at dial time, while the session is meant to use
    // the address recorded in the journal.
    EXPECT_TRUE(parseIPv4(address).has_value() || parseIPv6(address).has_value()) << address;
  }
  // The first outbound after the nodes is "direct". It leaves the machine as well, so it needs the
  // same binding to stay out of the tunnel; "dns-out" and "block" carry none.
  EXPECT_EQ(*outbounds[usableNodes].find("streamSettings")->find("sockopt"), binding);

  const JSONValue& routing = *doc.find("routing");
  std::set<std::string> balancerTags;
  if (const JSONValue* balancers = routing.find("balancers")) {
    // Balancers and observatory must come together, because "leastPing" picks by the observatory's
    // measurements.
    EXPECT_TRUE(observatory);
    for (const JSONValue& b : balancers->items()) {
      balancerTags.insert(member(b, "tag"));
      // A fallback has to name an existing outbound, not another balancer.
      EXPECT_TRUE(tags.contains(member(b, "fallbackTag")));
    }
  } else {
    EXPECT_FALSE(observatory);
  }
  const JSONValue::Array& rules = routing.find("rules")->items();
  for (const JSONValue& rule : rules) {
    EXPECT_EQ(member(rule, "type"), "field");
    const bool outbound = rule.find("outboundTag") != nullptr;
    const bool balancer = rule.find("balancerTag") != nullptr;
    // Two unequal booleans mean that exactly one of the two members is present.
    ASSERT_NE(outbound, balancer);
    const std::string destination = member(rule, outbound ? "outboundTag" : "balancerTag");
    EXPECT_TRUE(outbound ? tags.contains(destination) : balancerTags.contains(destination))
        << destination;
  }
  EXPECT_EQ(member(rules.back(), "network"), "tcp,udp");
  // Type, network and destination: a fourth member would be a further condition, and some traffic
  // would then match no rule.
  EXPECT_EQ(rules.back().members().size(), 3u);
}

// Runs the core in test mode on the document and returns its exit code, or -1 when it cannot be
// started, cannot be waited for or ends by a signal. None of these can pass for the 0 that the
// caller expects.
int coreTest(const std::string& document) {
  auto core = ChildProcess::start(
      protocol::CoreLaunch(KN_STANDIN_XRAY, protocol::CoreMode::Test, {"LANG=C"}, document));
  EXPECT_TRUE(core.ok());
  if (!core.ok()) return -1;
  const Result<ExitStatus> status = (*core)->wait(Context::background());
  EXPECT_TRUE(status.ok());
  return status.ok() && status->signal == 0 ? status->code : -1;
}

TEST(SessionConfig, EveryDocumentPassesTheCoreTest) {
  struct Case {
    const char* name;
    std::function<Candidate()> candidate;
    std::vector<std::string> poolAddresses;
    std::size_t usable;
  };
  const Case cases[] = {
      {"rule golden", ruleCandidate, {"203.0.113.5", ""}, 2},
      {"global golden", globalCandidate, {}, 1},
      {"every protocol in the pool, automatic",
       [] {
         Candidate c = base(true, false, {});
         // Replacing the pool undoes what the checks in base established, so the candidate goes
         // through checked again.
         c.pool = {samples::vlessTLSNode(), samples::vmessNode(), samples::trojanNode(),
                   samples::shadowsocksNode()};
         c.pool[1].ai = true;
         return checked(std::move(c));
       },
       {"203.0.113.1", "2001:db8::2", "203.0.113.3", "203.0.113.4"}, 5},
      {"reality without short id or flow",
       [] {
         Candidate c = base(false, false, {});
         // Covers the optional fields of a reality node. The second pass through checked fills in
         // the default fingerprint again.
         c.node.shortId.reset();
         c.node.flow.reset();
         c.node.fingerprint.reset();
         return checked(std::move(c));
       },
       {}, 1},
      {"automatic, no usable pool node", [] { return base(true, true, {false}); }, {""}, 1},
      {"not automatic, ai pool node", [] { return base(false, false, {false, true}); },
       {"203.0.113.1", "203.0.113.2"}, 3},
      {"global, automatic", [] {
         Candidate c = base(true, false, {true, false});
         // Changed after the checks. The direct and proxy sections then write no rules, while both
         // balancers remain because the choice is automatic and an "ai" node is usable.
         c.mode = "global";
         return c;
       },
       {"203.0.113.1", "203.0.113.2"}, 3},
      {"rules with every kind of entry",
       [] {
         Candidate c = base(false, false, {});
         // Covers four forms of name entry and three of address: an IPv6 prefix, a single address
         // without a length, and an IPv4-mapped prefix. The block section has addresses alone, and
         // the empty direct section must add neither a rule nor a DNS server.
         c.rules.sections = std::vector<RuleSection>{
             {"proxy", {"full:www.example.com", "domain:example.org", "keyword:video",
                        "regexp:^(.+\\.)?example\\.net$"},
              {"2001:db8::/32", "192.0.2.1", "::ffff:10.0.0.1/120"}},
             {"block", {}, {"198.18.0.0/15"}},
             {"direct", {}, {}},
         };
         return checked(std::move(c));
       },
       {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = compileCore(c.candidate(), journalFor("198.51.100.1", c.poolAddresses),
                                             kProduct, testEndpoints());
    EXPECT_EQ(coreTest(document), 0);
    // Runs even when the core refuses the document, since the check above does not stop the test,
    // so both results are reported for a case.
    expectCoreStructure(parse(document), c.usable);
  }
}

}  // namespace
}  // namespace kestrove::helper
