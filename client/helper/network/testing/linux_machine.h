// The real network layer of a test's own namespace: rtnetlink, libnftables and a resolv.conf of
// the test's (the namespace has no resolver service, so sessions take the resolv.conf form).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "client/helper/network/firewall.h"
#include "client/helper/network/network.h"
#include "client/helper/network/tunnel_dns.h"

namespace kestrove::helper::testing {

struct LinuxMachine {
  // `resolvedRuns` stands for the machine's answer to whether systemd-resolved runs (none: it
  // does not).
  LinuxMachine(const std::string& resolvConf, const std::string& backup,
               const std::string& productId = "kestrove-network",
               std::function<bool()> resolvedRuns = {})
      : dns(resolvConf, backup),
        network(LinuxNetworkOptions{.productId = productId}, routes, firewall,
                DNSForms{.resolved = resolved, .resolvConf = dns,
                         .resolvedRuns = std::move(resolvedRuns)}) {}
  KernelRouteChannel routes;
  NftablesFirewall firewall;
  ResolvConfDNS dns;
  ResolvedDNS resolved{"unix:path=/nonexistent"};
  LinuxNetwork network;
};

}  // namespace kestrove::helper::testing
