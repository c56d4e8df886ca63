// What the helper reads of the kernel's route, rule and link dumps (client/base/netlink.h gives
// the framing): the few fields of each route and policy rule its steps judge, and whether a
// device carries IPv6. A malformed dump is "COMPONENTS_UNAVAILABLE".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/base/result.h"

namespace kestrove::helper {

// What the helper reads of one route of a dump.
struct Route {
  int family = 0;
  unsigned destinationLength = 0;
  std::uint8_t type = 0;
  std::uint8_t scope = 0;
  std::uint32_t table = 0;
  std::uint32_t device = 0;  // 0: none (a multipath or a blackhole route)
  std::optional<std::uint32_t> metric;
  std::string gateway;
};

// What the helper reads of one policy rule of a dump.
struct Rule {
  int family = 0;
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::optional<std::uint32_t> suppressPrefixLength;
};

// The routes of `family` in a dump (a kernel without the family may answer a dump of it with the
// routes of every family, so the family is looked at).
Result<std::vector<Route>> parseRoutes(std::span<const std::uint8_t> bytes, int family);
// The policy rules of `family` in a dump.
Result<std::vector<Rule>> parseRules(std::span<const std::uint8_t> bytes, int family);
// Whether the link message of device `index` in a link dump says it carries IPv6: the kernel
// knows the family and the device's "disable_ipv6" is off. No such message, or one that cannot be
// read, says no.
bool linkCarriesIPv6(std::span<const std::uint8_t> bytes, std::uint32_t index);

}  // namespace kestrove::helper
