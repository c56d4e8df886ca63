/*
 * Reads route, rule and link dumps of the kernel into the few values the helper needs. Each public
 * function gives `netlink::forEachMessage` a callback, which copies the fixed header, skips
 * messages for another family or device, and then reads the attributes behind the aligned header.
 * Routes and rules are all or nothing: when the walk fails, what was collected is dropped and an
 * error returned. The link question answers no instead.
 */
#include "client/helper/network/route_messages.h"

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/ipv6.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "client/base/netlink.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

// A message body's fixed part; the walk has checked that the body holds it.
template <typename Header>
Header fixedPart(std::span<const std::uint8_t> body) {
  // Copied rather than cast, because the bytes need not be aligned for `Header`. The minimum size
  // passed to the walk must match the type used here.
  Header header{};
  std::memcpy(&header, body.data(), sizeof header);
  return header;
}

// Whether a link message says the device carries IPv6.
bool carriesIPv6(std::span<const std::uint8_t> linkBody) {
  Result<std::vector<netlink::Attribute>> attrs =
      netlink::attributes(linkBody.subspan(std::min(linkBody.size(), NLMSG_ALIGN(sizeof(ifinfomsg)))));
  if (!attrs.ok()) return false;
  // The setting is nested three deep: the per-family block, then the entry whose type is the
  // address family number, then the configuration array.
  for (const netlink::Attribute& spec : *attrs) {
    if (spec.type != IFLA_AF_SPEC) continue;
    Result<std::vector<netlink::Attribute>> families = netlink::attributes(spec.value);
    if (!families.ok()) return false;
    for (const netlink::Attribute& f : *families) {
      if (f.type != AF_INET6) continue;
      Result<std::vector<netlink::Attribute>> inet6 = netlink::attributes(f.value);
      if (!inet6.ok()) return false;
      for (const netlink::Attribute& a : *inet6) {
        if (a.type != IFLA_INET6_CONF) continue;
        // The array holds 32-bit values, so entry i starts at byte 4i and needs 4i + 4 bytes. A
        // shorter array does not reach the setting and counts as no IPv6.
        const std::size_t at = DEVCONF_DISABLE_IPV6 * sizeof(std::int32_t);
        if (a.value.size() < at + sizeof(std::int32_t)) return false;
        std::int32_t disabled = 1;
        std::memcpy(&disabled, a.value.data() + at, sizeof disabled);
        return disabled == 0;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::vector<Route>> parseRoutes(std::span<const std::uint8_t> bytes, int family) {
  std::vector<Route> out;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    const auto header = fixedPart<rtmsg>(body);
    if (header.rtm_family != family) return okStatus();
    Route route;
    route.family = family;
    route.destinationLength = header.rtm_dst_len;
    route.type = header.rtm_type;
    route.scope = header.rtm_scope;
    // The header has one byte for the table, so a number above 255, such as 1000, arrives only in
    // RTA_TABLE, which takes precedence below.
    route.table = header.rtm_table;
    KN_ASSIGN_OR_RETURN(const std::vector<netlink::Attribute> attrs,
                        netlink::attributes(body.subspan(NLMSG_ALIGN(sizeof(rtmsg)))));
    for (const netlink::Attribute& a : attrs) {
      switch (a.type) {
        case RTA_TABLE:
          route.table = netlink::attributeU32(a.value).value_or(route.table);
          break;
        case RTA_OIF:
          // A value of the wrong size reads as 0, the same as no device.
          route.device = netlink::attributeU32(a.value).value_or(0);
          break;
        case RTA_PRIORITY:
          route.metric = netlink::attributeU32(a.value);
          break;
        case RTA_GATEWAY:
          route.gateway = netlink::addressText(family, a.value);
          break;
        default:
          break;
      }
    }
    out.push_back(std::move(route));
    return okStatus();
  };
  if (!netlink::forEachMessage(bytes, RTM_NEWROUTE, sizeof(rtmsg), take).ok()) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return out;
}

Result<std::vector<Rule>> parseRules(std::span<const std::uint8_t> bytes, int family) {
  std::vector<Rule> out;
  auto take = [&](std::span<const std::uint8_t> body) -> Status {
    const auto header = fixedPart<fib_rule_hdr>(body);
    if (header.family != family) return okStatus();
    Rule rule;
    rule.family = family;
    rule.table = header.table;
    KN_ASSIGN_OR_RETURN(const std::vector<netlink::Attribute> attrs,
                        netlink::attributes(body.subspan(NLMSG_ALIGN(sizeof(fib_rule_hdr)))));
    for (const netlink::Attribute& a : attrs) {
      // A rule without this attribute keeps priority 0, which is a valid priority.
      if (a.type == FRA_PRIORITY) rule.priority = netlink::attributeU32(a.value).value_or(0);
      if (a.type == FRA_TABLE) rule.table = netlink::attributeU32(a.value).value_or(rule.table);
      // The kernel reports -1 for "not set".
      if (a.type == FRA_SUPPRESS_PREFIXLEN) {
        const std::optional<std::uint32_t> v = netlink::attributeU32(a.value);
        // As unsigned, -1 is 0xffffffff. A length of 0 is a real setting that suppresses default
        // routes, so it must stay distinct from an empty optional.
        if (v && *v != 0xffffffffu) rule.suppressPrefixLength = *v;
      }
    }
    out.push_back(rule);
    return okStatus();
  };
  if (!netlink::forEachMessage(bytes, RTM_NEWRULE, sizeof(fib_rule_hdr), take).ok()) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  return out;
}

bool linkCarriesIPv6(std::span<const std::uint8_t> bytes, std::uint32_t index) {
  bool ipv6 = false;
  auto take = [&](std::span<const std::uint8_t> body) {
    if (static_cast<std::uint32_t>(fixedPart<ifinfomsg>(body).ifi_index) == index) {
      // Should several messages name the device, the last one decides.
      ipv6 = carriesIPv6(body);
    }
    return okStatus();
  };
  // A failed walk says no even if a matching message was read before it.
  if (!netlink::forEachMessage(bytes, RTM_NEWLINK, sizeof(ifinfomsg), take).ok()) return false;
  return ipv6;
}

}  // namespace kestrove::helper
