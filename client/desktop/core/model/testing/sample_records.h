// For tests: small records that pass their own validation, to be changed field by field by the
// test that needs a variant.
#pragma once

#include <string>

#include "client/desktop/core/model/records.h"

namespace kestrove::desktop::testing {

inline Session sampleSession(std::string generation = "gen-1") {
  return Session{"acc-1", "user@example.com", "token", std::move(generation)};
}

// A paid account of user@example.com, valid until 2027-01-01T00:00:00Z, 1 GiB quota unused.
inline Account sampleAccount() {
  Account a;
  a.accountId = "acc-1";
  a.email = "user@example.com";
  a.planName = "Pro";
  a.sessionStatus = "valid";
  a.serviceAllowed = "yes";
  a.banned = "no";
  a.hasPlan = "yes";
  a.trafficExhausted = "no";
  a.expiryKind = "finite";
  a.expiresAt = "2027-01-01T00:00:00Z";
  a.quotaKind = "finite";
  a.usedBytes = "0";
  a.quotaBytes = "1073741824";
  a.observedAt = "2026-12-16T05:00:00Z";
  a.sourceEndpointId = "api-1";
  a.authorizationEvidence = "panel:subscribe";
  return a;
}

// A compatible VLESS REALITY node as a subscription gives it.
inline ProxyNode sampleNode() {
  ProxyNode n;
  n.id = std::string(64, 'a');
  n.name = "Tokyo 1";
  n.group = "Asia";
  n.protocol = "vless";
  n.host = "node.example.com";
  n.port = 443;
  n.credential = "uuid";
  n.transport = "tcp";
  n.security = "reality";
  n.sni = "www.example.com";
  n.compatible = true;
  n.tcp = true;
  n.ipv6 = "unknown";
  n.connectionFingerprint = std::string(64, 'b');
  n.source = "subscription";
  return n;
}

}  // namespace kestrove::desktop::testing
