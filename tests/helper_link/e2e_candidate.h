// The connection candidate of the end-to-end programs: one Trojan node at `host` (the stand-in
// core connects directly, so only its address matters), rule mode, authorised for an hour.
#pragma once

#include <cstdint>
#include <string>

#include "client/desktop/core/connection/network_controller.h"

namespace kestrove::desktop::testing {

inline Candidate e2eCandidate(std::string host, std::int64_t nowMs) {
  Candidate c;
  c.Node.protocol = "trojan";
  c.Node.host = std::move(host);
  c.Node.port = 443;
  c.Node.credential = "secret";
  c.Node.transport = "tcp";
  c.Node.security = "tls";
  c.Node.sni = "node.example";
  c.Node.compatible = c.Node.tcp = c.Node.udp = true;
  c.Mode = "rule";
  c.AuthorizedUntil = nowMs + 3'600'000;
  return c;
}

}  // namespace kestrove::desktop::testing
