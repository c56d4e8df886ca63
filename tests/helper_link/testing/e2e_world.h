// What the end-to-end tests and benchmarks of the helper link share around the programs they run:
// the redirection of the helper's fixed outside parties to the test host, and following the
// stand-in client's log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "client/base/testing/network_namespace.h"
#include "client/helper/network/probes.h"
#include "client/helper/session/testing/system_session.h"

namespace kestrove::helper::testing {

// The helper's STUN server and IPv6 resolver are fixed addresses: the stand-in core connects
// directly, so this namespace sends STUN to the node's address (the only one the guard lets
// through, where the session servers answer it) and the IPv6 resolver's connections to the
// session servers' IPv6 resolver (in a local range the guard lets through). Both go through the
// tunnel first.
inline void sendFixedProbesToTheTestHost() {
  using kestrove::testing::runCommand;
  const std::string nft = "/usr/sbin/nft";
  EXPECT_EQ(runCommand({nft, "add", "table", "ip6", "kn_test6"}), 0);
  EXPECT_EQ(runCommand({nft, "add", "chain", "ip6", "kn_test6", "output",
                        "{ type nat hook output priority -100; }"}),
            0);
  EXPECT_EQ(runCommand({nft, "add", "rule", "ip6", "kn_test6", "output", "ip6", "daddr",
                        std::string(kIPv6ResolverAddress), "tcp", "dport", "443", "dnat", "to",
                        std::string(kTestIPv6Resolver)}),
            0);
  EXPECT_EQ(runCommand({nft, "add", "table", "ip", "kn_test"}), 0);
  EXPECT_EQ(runCommand({nft, "add", "chain", "ip", "kn_test", "output",
                        "{ type nat hook output priority -100; }"}),
            0);
  EXPECT_EQ(runCommand({nft, "add", "rule", "ip", "kn_test", "output", "ip", "daddr",
                        std::string(kStunAddress), "udp", "dport", "3478", "dnat", "to",
                        std::string(kTestNode)}),
            0);
}

// The first line of `log` that starts with `prefix`, waiting up to `limit` for it ("" if none).
inline std::string awaitLine(const std::string& log, const std::string& prefix,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    if (std::chrono::steady_clock::now() >= deadline) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrove::helper::testing
