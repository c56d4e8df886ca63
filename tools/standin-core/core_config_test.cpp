/*
 * Feeds configuration documents to ReadCoreConfig and checks both what it accepts and what it
 * refuses. Two hand-written JSON documents are the base: a probe with a password-protected SOCKS
 * listener and a session with a TUN inbound, balancers and DNS. The first two tests show that both
 * are accepted and that their inbound fields come through. The refusal test then breaks one of
 * them by a text replacement and expects INVALID_INPUT. The last test goes the other way and runs
 * documents built by CompileProbe and written by EncodeJSON through the same check.
 */
#include "tools/standin-core/core_config.h"

#include <gtest/gtest.h>

#include <string>

#include "client/base/json_writer.h"
#include "client/protocol/outbound.h"

namespace kestrove::standin {
namespace {

// Use it through probe(), since PUBKEY only marks the place of the REALITY key. The refusal cases
// find their targets by literal text, spacing included, so a reformatted line here breaks the
// cases that look for it. The port 443 of the node and the port 20808 of the listener differ so
// that a case can hit one without touching the other.
const char kProbe[] = R"({
  "log": {"access": "none", "error": "none", "loglevel": "none"},
  "inbounds": [{"listen": "127.0.0.1", "port": 20808, "protocol": "socks", "tag": "health",
    "settings": {"accounts": [{"pass": "0123456789abcdef0123", "user": "u1"}], "auth": "password",
                 "udp": false}}],
  "outbounds": [{"protocol": "vless", "tag": "proxy",
    "settings": {"vnext": [{"address": "node.example", "port": 443,
      "users": [{"encryption": "none", "flow": "", "id": "6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}]}]},
    "streamSettings": {"network": "tcp", "security": "reality",
      "realitySettings": {"fingerprint": "hellochrome_120", "publicKey": "PUBKEY", "serverName": "a.example", "shortId": "ab12"}}}],
  "routing": {"domainStrategy": "AsIs",
    "rules": [{"inboundTag": ["health"], "outboundTag": "proxy", "type": "field"}]}
})";

// Unpadded base64 needs 43 characters for 32 bytes: 43 times 6 is 258 bits, of which 256 are used.
// The "reality short key" case replaces the whole text with three characters.
const char kPublicKey[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";  // 43 characters

// Gives the accepted form of the probe document. The 6 is the length of the PUBKEY marker.
std::string probe() {
  std::string doc = kProbe;
  doc.replace(doc.find("PUBKEY"), 6, kPublicKey);
  return doc;
}

// Changes only the first occurrence of `from`, and works on its own copy, so the base document can
// be reused for the next case. If `from` is not found, the expectation fails and names the text;
// without it the case would go on with an unbroken document and the reason would be hard to see.
// The expectation is non-fatal because a fatal gtest assertion cannot be used in a function that
// returns a value.
std::string replaced(std::string doc, std::string_view from, std::string_view to) {
  std::size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// A session-shaped document: TUN inbound, node and fixed outbounds, DNS, rules with balancers.
const char kSession[] = R"({
  "log": {"access": "none", "error": "none", "loglevel": "none"},
  "inbounds": [{"protocol": "tun", "tag": "tun",
    "settings": {"name": "ProxyTun", "desc": "kestrovenetwork TUN", "mtu": 1500,
      "gateway": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "dns": ["172.19.0.2"],
      "autoSystemRoutingTable": ["0.0.0.0/0", "::/0"], "autoOutboundsInterface": "eth0",
      "autoSystemDnsToGateway": false, "autoSystemWfpBlockLeak": ["dns", "misconfigtun"]},
    "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true}}],
  "outbounds": [
    {"protocol": "trojan", "tag": "node-0",
     "settings": {"servers": [{"address": "192.0.2.1", "port": 443, "password": "pw"}]},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"allowInsecure": false, "fingerprint": "chrome", "serverName": "t.example"},
       "sockopt": {"domainStrategy": "UseIP", "interface": "eth0"}}},
    {"protocol": "vmess", "tag": "node-ai-1",
     "settings": {"vnext": [{"address": "192.0.2.2", "port": 8443,
       "users": [{"alterId": 0, "id": "6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a", "security": "auto"}]}]},
     "streamSettings": {"network": "ws", "security": "tls",
       "tlsSettings": {"allowInsecure": false, "fingerprint": "hellochrome_120", "serverName": ""},
       "wsSettings": {"headers": {"Host": "w.example"}, "path": "/ws"}}},
    {"protocol": "freedom", "tag": "direct", "settings": {"domainStrategy": "UseIP"}},
    {"protocol": "dns", "tag": "dns-out", "settings": {"rules": []}},
    {"protocol": "blackhole", "tag": "block"}],
  "dns": {"tag": "dns-proxy", "queryStrategy": "UseIP", "disableFallbackIfMatch": true,
    "useSystemHosts": false,
    "servers": [{"address": "https://192.0.2.53/dns-query", "domains": ["domain:cn.example"],
                 "skipFallback": true, "tag": "dns-direct", "finalQuery": true},
                {"address": "https://192.0.2.54/dns-query", "tag": "dns-proxy",
                 "skipFallback": false, "finalQuery": true}]},
  "routing": {"domainStrategy": "AsIs",
    "balancers": [{"tag": "auto", "selector": ["node-"], "strategy": {"type": "leastPing"},
                   "fallbackTag": "node-0"}],
    "rules": [
      {"type": "field", "inboundTag": ["dns-direct"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["dns-proxy"], "balancerTag": "auto"},
      {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"},
      {"type": "field", "ip": ["127.0.0.0/8", "fe80::/10"], "outboundTag": "direct"},
      {"type": "field", "domain": ["regexp:^ads\\.", "keyword:track"], "outboundTag": "block"},
      {"type": "field", "network": "tcp,udp", "balancerTag": "auto"}]},
  "observatory": {"subjectSelector": ["node-"], "probeUrl": "https://check.example/generate_204",
    "probeInterval": "5m", "enableConcurrency": true}
})";

// The one account of the inbound must arrive in the fields that Socks5Server later compares with
// what a client sends. A document without a TUN inbound must leave that list empty.
TEST(ReadCoreConfig, ProbeDocumentGivesItsListener) {
  auto config = ReadCoreConfig(probe());
  ASSERT_TRUE(config.ok()) << config.error().describe();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(config->socks.size(), 1u);
  EXPECT_EQ(config->socks[0].listen, "127.0.0.1");
  EXPECT_EQ(config->socks[0].port, 20808);
  EXPECT_EQ(config->socks[0].account.user, "u1");
  EXPECT_EQ(config->socks[0].account.password, "0123456789abcdef0123");
  EXPECT_TRUE(config->tun.empty());
}

// The gateway texts are expected in document order and with their prefixes still attached, the
// IPv4 one first.
TEST(ReadCoreConfig, SessionDocumentGivesItsTunnel) {
  auto config = ReadCoreConfig(kSession);
  ASSERT_TRUE(config.ok()) << config.error().describe();
  ASSERT_EQ(config->tun.size(), 1u);
  EXPECT_EQ(config->tun[0].name, "ProxyTun");
  EXPECT_EQ(config->tun[0].mtu, 1500);
  EXPECT_EQ(config->tun[0].gateway,
            (std::vector<std::string>{"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
}

// The two tests above show that both base documents pass, so a refusal here comes from the
// replacement made. A new case should likewise start from p or s and change one thing, or it may
// be refused for a reason other than the one it is named after.
TEST(ReadCoreConfig, RefusesWhatTheCoreRefuses) {
  // The name goes into the failure trace. The document is an owned string because replaced()
  // returns a new one for each case.
  struct Case {
    const char* name;
    std::string doc;
  };
  const std::string p = probe();
  const std::string s = kSession;
  const Case cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"unknown top-level member", replaced(p, "\"log\"", "\"logs\"")},
      {"no outbounds", replaced(p, "\"outbounds\"", "\"transport\"")},
      {"unknown outbound protocol", replaced(p, "\"vless\"", "\"wireguard\"")},
      {"port 0", replaced(p, "\"port\": 443", "\"port\": 0")},
      {"port 65536", replaced(p, "\"port\": 443", "\"port\": 65536")},
      {"port as text", replaced(p, "\"port\": 443", "\"port\": \"443\"")},
      {"fractional port", replaced(p, "\"port\": 20808", "\"port\": 20808.5")},
      {"listen not an address", replaced(p, "\"127.0.0.1\"", "\"localhost\"")},
      {"open listener", replaced(p, "\"auth\": \"password\"", "\"auth\": \"noauth\"")},
      {"udp not a bool", replaced(p, "\"udp\": false", "\"udp\": 0")},
      {"no accounts", replaced(p, R"([{"pass": "0123456789abcdef0123", "user": "u1"}])", "[]")},
      {"vless encryption", replaced(p, "\"encryption\": \"none\"", "\"encryption\": \"aes\"")},
      {"vless unknown flow", replaced(p, "\"flow\": \"\"", "\"flow\": \"xtls-rprx-direct\"")},
      {"no users",
       replaced(
           p,
           R"("users": [{"encryption": "none", "flow": "", "id": "6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"}])",
           "\"users\": []")},
      {"reality without key",
       replaced(p, std::string("\"publicKey\": \"") + kPublicKey + "\", ", "")},
      {"reality short key", replaced(p, kPublicKey, "abc")},
      {"reality odd short id", replaced(p, "\"ab12\"", "\"ab1\"")},
      {"unknown fingerprint", replaced(p, "\"hellochrome_120\"", "\"netscape\"")},
      {"unknown network", replaced(p, "\"network\": \"tcp\"", "\"network\": \"carrier-pigeon\"")},
      {"unknown security", replaced(p, "\"security\": \"reality\"", "\"security\": \"xtls\"")},
      {"rule to a missing outbound",
       replaced(p, "\"outboundTag\": \"proxy\"", "\"outboundTag\": \"nowhere\"")},
      {"rule without destination", replaced(p, ", \"outboundTag\": \"proxy\"", "")},
      {"unknown rule type", replaced(p, "\"type\": \"field\"", "\"type\": \"chinaip\"")},
      {"duplicate outbound tag", replaced(s, "\"tag\": \"node-ai-1\"", "\"tag\": \"node-0\"")},
      {"balancer to a missing fallback",
       replaced(s, "\"fallbackTag\": \"node-0\"", "\"fallbackTag\": \"node-9\"")},
      {"rule to a missing balancer",
       replaced(s, "{\"type\": \"field\", \"network\": \"tcp,udp\", \"balancerTag\": \"auto\"}",
                "{\"type\": \"field\", \"network\": \"tcp,udp\", \"balancerTag\": \"ai\"}")},
      {"unknown balancer strategy", replaced(s, "\"leastPing\"", "\"fastest\"")},
      {"regexp the core cannot compile", replaced(s, R"("regexp:^ads\\.")", R"("regexp:\\C")")},
      {"malformed domain rule", replaced(s, "\"keyword:track\"", "\"keyword:Track\"")},
      {"address with a zone", replaced(s, "\"fe80::/10\"", "\"fe80::1%3\"")},
      {"malformed address", replaced(s, "\"127.0.0.0/8\"", "\"127.0.0.0/33\"")},
      {"malformed resolver domain", replaced(s, "\"domain:cn.example\"", "\"cn.example\"")},
      {"shadowsocks without method",
       replaced(s, R"("protocol": "trojan")", R"("protocol": "shadowsocks")")},
      {"tun name too long", replaced(s, "\"ProxyTun\"", "\"ProxyTunnelDevice\"")},
      {"tun gateway without prefix", replaced(s, "\"172.19.0.1/30\"", "\"172.19.0.1\"")},
      {"bad probe interval", replaced(s, "\"5m\"", "\"five minutes\"")},
      {"unknown query strategy",
       replaced(s, "\"queryStrategy\": \"UseIP\"", "\"queryStrategy\": \"UseIPv5\"")},
      {"unknown log level", replaced(p, "\"loglevel\": \"none\"", "\"loglevel\": \"verbose\"")},
  };
  for (const Case& c : cases) {
    // All cases share the assertions below, so the trace is what tells which document failed.
    SCOPED_TRACE(c.name);
    auto config = ReadCoreConfig(c.doc);
    // Fatal, since the next line reads the error, which an accepted document does not have. The
    // first document wrongly accepted therefore ends the test, and later cases are not run.
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().firstCode(), ErrorCode::INVALID_INPUT);
  }
}

// Every probe document the client builds for a node it would probe passes the check, so the
// stand-in never refuses what the product sends it.
TEST(ReadCoreConfig, AcceptsEveryProbeDocumentTheClientBuilds) {
  // Four protocols, three securities, two transports and two levels of detail give 48 documents.
  // The combinations are not filtered for sense, so a Shadowsocks node with REALITY over ws is
  // tried too.
  for (const char* protocolName : {"vless", "vmess", "trojan", "shadowsocks"}) {
    for (const char* security : {"none", "tls", "reality"}) {
      for (const char* transport : {"tcp", "ws"}) {
        for (bool optionalsSet : {true, false}) {
          SCOPED_TRACE(testing::Message() << protocolName << " " << security << " " << transport
                                          << (optionalsSet ? " all set" : " minimal"));
          protocol::OutboundNode n;
          n.protocol = protocolName;
          n.host = "node.example";
          n.port = 443;
          // VLESS and VMess identify the user by a UUID, while Trojan and Shadowsocks take a
          // free-form password.
          n.credential = n.protocol == "vless" || n.protocol == "vmess"
                             ? "6f1c1e0a-2d4b-4c3e-9f7a-0b1c2d3e4f5a"
                             : "secret";
          n.transport = transport;
          n.security = security;
          n.compatible = n.tcp = n.udp = true;
          // What the share-link parser always gives: a method for Shadowsocks, a REALITY key.
          if (n.protocol == "shadowsocks") n.method = "aes-256-gcm";
          // Set outside the optional part because a REALITY node without a key is refused, as the
          // "reality without key" case shows, so even the minimal variant needs it.
          if (n.security == "reality") n.publicKey = kPublicKey;
          // The minimal variant leaves these fields at their defaults, which checks that what
          // CompileProbe writes for an unset field is also accepted. The full variant sets them
          // whatever the security and transport are, so a tcp node carries a ws path as well.
          if (optionalsSet) {
            // Only VMess changes its method here; Shadowsocks keeps the one set above in both
            // variants.
            if (n.protocol == "vmess") n.method = "chacha20-poly1305";
            n.sni = "s.example";
            // The flow belongs to VLESS, so the other protocols keep it empty.
            n.flow = n.protocol == "vless" ? "xtls-rprx-vision" : "";
            // Sixteen hex digits, an even number; the "reality odd short id" case shows that three
            // are refused.
            n.shortId = "0123456789abcdef";
            n.fingerprint = "firefox";
            n.wsPath = "/ws";
            n.wsHost = "w.example";
          }
          auto doc = protocol::CompileProbe(20808, "user", "0123456789abcdef", n);
          // Fatal here and after the encoding, because both results are dereferenced next.
          ASSERT_TRUE(doc.ok());
          auto bytes = EncodeJSON(*doc);
          ASSERT_TRUE(bytes.ok());
          auto config = ReadCoreConfig(*bytes);
          // Non-fatal, so one run reports all refused combinations, with the document itself
          // printed beside the trace.
          EXPECT_TRUE(config.ok()) << *bytes;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrove::standin
