// Nodes and candidates that pass the helper's checks, one per protocol form, for the tests of the
// wire and of the session document.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "client/protocol/helper_wire.h"

namespace kestrove::protocol::testing {

inline constexpr std::string_view kSampleUUID = "3f1c2a9e-7b4d-4e8a-9c21-5d6e7f8a9b0c";
inline constexpr std::string_view kSamplePublicKey = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx";

// The only sample with a flow, a public key and a short id.
inline Node vlessRealityNode() {
  Node n;
  n.protocol = "vless";
  n.host = "reality.example.net";
  n.port = 443;
  n.credential = std::string(kSampleUUID);
  n.transport = "tcp";
  n.security = "reality";
  n.sni = "www.example.com";
  n.flow = "xtls-rprx-vision";
  n.publicKey = std::string(kSamplePublicKey);
  n.shortId = "0a1b";
  n.fingerprint = "chrome";
  return n;
}

// The host is an IPv4 literal, so the server name and the WebSocket host carry the DNS name.
inline Node vlessTLSNode() {
  Node n;
  n.protocol = "vless";
  n.host = "203.0.113.7";
  n.port = 8443;
  n.credential = std::string(kSampleUUID);
  n.transport = "ws";
  n.security = "tls";
  n.sni = "edge.example.org";
  n.wsPath = "/ray";
  n.wsHost = "edge.example.org";
  return n;
}

// The UUID is in upper case, unlike the one the vless samples share, so both spellings have to
// pass.
inline Node vmessNode() {
  Node n;
  n.protocol = "vmess";
  n.host = "vm.example.com";
  n.port = 443;
  n.credential = "AB1C2A9E-7B4D-4E8A-9C21-5D6E7F8A9B0C";
  n.transport = "ws";
  n.security = "tls";
  n.sni = "vm.example.com";
  n.wsPath = "/v";
  n.wsHost = "vm.example.com";
  return n;
}

// The IPv6 host is written without brackets, and the credential is free text with spaces.
inline Node trojanNode() {
  Node n;
  n.protocol = "trojan";
  n.host = "2001:db8::10";
  n.port = 443;
  n.credential = "correct horse battery staple";
  n.transport = "tcp";
  n.security = "tls";
  n.sni = "trojan.example.com";
  n.fingerprint = "firefox";
  return n;
}

// No TLS and so no sni; the cipher in method protects the traffic. The credential holds characters
// that some JSON writers escape.
inline Node shadowsocksNode() {
  Node n;
  n.protocol = "shadowsocks";
  n.host = "ss.example.com";
  n.port = 8388;
  n.credential = "s3cret<&>";
  n.method = "chacha20-ietf-poly1305";
  n.transport = "tcp";
  n.security = "none";
  return n;
}

// Covers all four targets and all four kinds of domain rule.
inline HelperRules sampleRules() {
  HelperRules rules;
  rules.schemaVersion = kRulesSchemaVersion;
  // The optional starts empty and must hold a list before anything is pushed through it.
  rules.sections.emplace();
  rules.sections->push_back(RuleSection{"block", {"domain:ads.example.com"}, {}});
  rules.sections->push_back(
      RuleSection{"direct", {"domain:example.cn", "full:intranet.example.com"}, {"10.20.0.0/16"}});
  rules.sections->push_back(RuleSection{"ai", {"keyword:openai"}, {}});
  rules.sections->push_back(RuleSection{"proxy", {"regexp:^(.+\\.)?google\\.com$"}, {"8.8.8.8/32"}});
  return rules;
}

// The caller supplies the clock, so results are repeatable; authorization ends 3,600,000 ms, one
// hour, after it.
inline Candidate sampleCandidate(std::int64_t nowUnixMs) {
  Candidate c;
  c.authorizedUntil = nowUnixMs + 3'600'000;
  c.automatic = false;
  c.mode = "rule";
  c.node = vlessRealityNode();
  c.rules = sampleRules();
  return c;
}

}  // namespace kestrove::protocol::testing
