/*
 * Puts a tunnel session into the Linux network stack and takes it out again. Links, routes, rules
 * and addresses are read and changed over netlink, the guard is an nftables document handed to the
 * firewall, and DNS goes through one of two forms. platformTakeOver needs the tunnel device to
 * exist and sends traffic to it with a routing table of its own and policy rules; platformRecover
 * undoes this from the journal and the kernel's current state. The journal's id names the guard
 * table and its dnsForm selects the DNS code, so both calls must see the same values.
 */
#include "client/helper/network/network.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "client/base/atomic_file.h"
#include "client/base/json_writer.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/prefix.h"
#include "client/helper/network/route_messages.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

Error layerFailure() {
  return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

JSONValue text(std::string s) {
  return JSONValue::string(std::move(s));
}

// {"add": {kind: body}} and the like.
JSONValue command(std::string verb, std::string kind, JSONValue body) {
  return JSONValue::object({{std::move(verb), JSONValue::object({{std::move(kind), std::move(body)}})}});
}

JSONValue tableRef(const std::string& name) {
  return JSONValue::object({{"family", text("inet")}, {"name", text(name)}});
}

constexpr int kFamilies[] = {AF_INET, AF_INET6};

// The header selects the family alone; the dump covers all routing tables, so callers filter by
// table themselves.
netlink::Request routeDump(int family) {
  rtmsg header{};
  header.rtm_family = static_cast<std::uint8_t>(family);
  return netlink::Request(RTM_GETROUTE, NLM_F_DUMP, header);
}

netlink::Request ruleDump(int family) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  return netlink::Request(RTM_GETRULE, NLM_F_DUMP, header);
}

// The two policy rules of one family: the main table for everything more specific than a
// default route, then the tunnel table.
netlink::Request mainRule(std::uint16_t type, std::uint16_t flags, int family) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_MAIN;
  netlink::Request r(type, flags, header);
  r.addU32(FRA_PRIORITY, kMainRulePriority).addU32(FRA_TABLE, RT_TABLE_MAIN).addU32(FRA_SUPPRESS_PREFIXLEN, 0);
  return r;
}

// While IPv6 is blocked (the tunnel carries none): sockets bound to the physical device (the
// core's outbounds, the helper's physical transport) keep the main table, since the tunnel
// table's unreachable default would otherwise answer them before they can fall through.
netlink::Request boundRule(std::uint16_t type, std::uint16_t flags, int family,
                           std::string_view physical) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_MAIN;
  netlink::Request r(type, flags, header);
  r.addU32(FRA_PRIORITY, kBoundRulePriority).addU32(FRA_TABLE, RT_TABLE_MAIN);
  // An empty name leaves the device out, which removeRules uses: a delete request matches on the
  // attributes it carries, so it finds the rule whatever device it names. A rule being added must
  // have the name.
  if (!physical.empty()) r.addText(FRA_OIFNAME, physical);
  return r;
}

netlink::Request tunnelRule(std::uint16_t type, std::uint16_t flags, int family) {
  fib_rule_hdr header{};
  header.family = static_cast<std::uint8_t>(family);
  header.action = FR_ACT_TO_TBL;
  header.table = RT_TABLE_UNSPEC;  // the number is above 255: it goes in FRA_TABLE
  netlink::Request r(type, flags, header);
  r.addU32(FRA_PRIORITY, kTunnelRulePriority).addU32(FRA_TABLE, kTunnelTable);
  return r;
}

// An index not in the list gives an empty name, which callers must expect: a route may name no
// device, or one that came up after the link dump.
std::string deviceName(const std::vector<LinkInfo>& links, std::uint32_t index) {
  for (const LinkInfo& l : links) {
    if (l.index == index) return l.name;
  }
  return {};
}

}  // namespace

bool validDeviceName(std::string_view name) {
  // The kernel's limit is 16 bytes with the ending zero, hence 15 characters.
  if (name.empty() || name.size() > 15 || name[0] == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<netlink::Answer> KernelRouteChannel::exchange(const Context& ctx,
                                                     const netlink::Request& request) {
  // The socket serves one request and closes on return, so a late reply to an earlier request
  // cannot be taken for this one's.
  KN_ASSIGN_OR_RETURN(netlink::Socket socket, netlink::Socket::open());
  return socket.exchange(ctx, request);
}

std::vector<std::string> guardPrefixes(const Journal& journal) {
  std::vector<std::string> out = blockedAddresses(journal);
  for (std::string_view network : kTunnelNetworks) {
    // The result is used without a check, so every entry of kTunnelNetworks must parse as a
    // prefix.
    std::vector<Prefix> left = {*parsePrefix(network)};
    for (const std::string& entry : journal.bypass) {
      const std::optional<Prefix> b = parsePrefix(entry);
      // An entry that does not parse cuts nothing out, so its addresses stay blocked.
      if (!b) continue;
      std::vector<Prefix> next;
      // Each bypass entry is cut from every piece the earlier ones left, since one cut can split a
      // network into several prefixes.
      for (const Prefix& p : left) {
        for (const Prefix& q : subtractPrefix(p, *b)) next.push_back(q);
      }
      left = std::move(next);
    }
    for (const Prefix& p : left) out.push_back(prefixText(p));
  }
  return out;
}

// Drops the hyphens, so "ab-cd" gives "abcd". The result begins the guard table's name and the
// tunnel's alias, and tunnelDevice searches for it there.
std::string firewallTag(std::string_view productId) {
  std::string tag;
  for (char c : productId) {
    if (c != '-') tag.push_back(c);
  }
  return tag;
}

// Tag "abcd" and journal id "7" give "abcd.7". The same text names the nftables table and is the
// alias of the tunnel device; changing its form would keep an existing guard from being found for
// removal.
std::string guardTableName(std::string_view tag, std::string_view journalId) {
  std::string name(tag);
  name.push_back('.');
  name.append(journalId);
  return name;
}

// Builds the document that drops packets to the blocked prefixes when they leave by the physical
// interface. The same destinations stay reachable through the tunnel, because the rules match the
// outgoing device and the chain's policy is accept.
Result<std::string> guardDocument(std::string_view tag, std::string_view journalId,
                                  std::string_view physicalInterface,
                                  const std::vector<std::string>& blocked) {
  if (physicalInterface.empty()) return failure(ErrorCode::INVALID_INPUT);
  const std::string table = guardTableName(tag, journalId);
  JSONValue::Array elements4;
  JSONValue::Array elements6;
  for (const std::string& entry : blocked) {
    const std::optional<Prefix> p = parsePrefix(entry);
    // One bad entry refuses the whole document, so a guard with a gap in it is not produced.
    if (!p) return failure(ErrorCode::INVALID_INPUT);
    std::string address = prefixText(*p);
    address.resize(address.find('/'));
    JSONValue element = JSONValue::object(
        {{"prefix", JSONValue::object({{"addr", text(std::move(address))},
                                       {"len", JSONValue::number(std::to_string(p->length))}})}});
    (p->v6 ? elements6 : elements4).push_back(std::move(element));
  }
  // The interval flag is what lets a set hold prefixes and not just single addresses. With no
  // elements the set is still declared, without "elem", because the rule for its family refers to
  // it by name.
  const auto set = [&](std::string name, std::string type, JSONValue::Array elements) {
    std::vector<JSONValue::Member> body = {
        {"family", text("inet")},
        {"table", text(table)},
        {"name", text(std::move(name))},
        {"type", text(std::move(type))},
        {"flags", JSONValue::array({text("interval")})},
    };
    if (!elements.empty()) body.emplace_back("elem", JSONValue::array(std::move(elements)));
    return command("add", "set", JSONValue::object(std::move(body)));
  };
  // Both matches must hold before the drop is reached: the packet leaves by the physical device
  // and its destination is in the set. The "@" makes the right side a reference to a named set.
  const auto rule = [&](std::string protocol, std::string setName) {
    JSONValue::Array expr = {
        JSONValue::object({{"match", JSONValue::object({
                                         {"op", text("==")},
                                         {"left", JSONValue::object({{"meta", JSONValue::object({{"key", text("oifname")}})}})},
                                         {"right", text(std::string(physicalInterface))},
                                     })}}),
        JSONValue::object({{"match", JSONValue::object({
                                         {"op", text("==")},
                                         {"left", JSONValue::object({{"payload", JSONValue::object({{"protocol", text(std::move(protocol))}, {"field", text("daddr")}})}})},
                                         {"right", text("@" + setName)},
                                     })}}),
        JSONValue::object({{"drop", JSONValue()}}),
    };
    return command("add", "rule",
                   JSONValue::object({{"family", text("inet")},
                                      {"table", text(table)},
                                      {"chain", text("output")},
                                      {"expr", JSONValue::array(std::move(expr))}}));
  };
  // Adding the table first makes the delete that follows valid whether or not it was there, so a
  // guard put up again replaces the old one in the same transaction.
  JSONValue::Array commands = {
      command("add", "table", tableRef(table)),
      command("delete", "table", tableRef(table)),
      command("add", "table", tableRef(table)),
      set("blocked4", "ipv4_addr", std::move(elements4)),
      set("blocked6", "ipv6_addr", std::move(elements6)),
      command("add", "chain",
              JSONValue::object({{"family", text("inet")},
                                 {"table", text(table)},
                                 {"name", text("output")},
                                 {"type", text("filter")},
                                 {"hook", text("output")},
                                 {"prio", JSONValue::number("0")},
                                 {"policy", text("accept")}})),
      rule("ip", "blocked4"),
      rule("ip6", "blocked6"),
  };
  return EncodeJSON(JSONValue::object({{"nftables", JSONValue::array(std::move(commands))}}));
}

// Adding the table before deleting it lets this succeed when no guard is there, so recovery can be
// run again.
Result<std::string> unguardDocument(std::string_view tag, std::string_view journalId) {
  const std::string table = guardTableName(tag, journalId);
  JSONValue::Array commands = {
      command("add", "table", tableRef(table)),
      command("delete", "table", tableRef(table)),
  };
  return EncodeJSON(JSONValue::object({{"nftables", JSONValue::array(std::move(commands))}}));
}


// Sends one request and judges the answer; `fine` lists the kernel errors that count as success,
// such as ENOENT when the thing to delete is already gone.
Status LinuxNetwork::change(const Context& ctx, const netlink::Request& request,
                            std::initializer_list<int> fine) {
  return changed(routes_.exchange(ctx, request), fine);
}

// Kept apart from change so that platformTakeOver can look at the kernel's error before it is
// judged. A failed exchange is a failure whatever `fine` holds, since it says nothing about what
// the kernel did.
Status LinuxNetwork::changed(Result<netlink::Answer> answer, std::initializer_list<int> fine) {
  if (!answer.ok()) return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, std::move(answer).error());
  if (answer->error == 0) return okStatus();
  for (int e : fine) {
    if (answer->error == e) return okStatus();
  }
  return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                     Error::plain("netlink change refused: " + std::string(std::strerror(answer->error))));
}

Result<std::vector<std::uint8_t>> LinuxNetwork::dump(const Context& ctx,
                                                     const netlink::Request& request) {
  // A dump that a concurrent change interrupted may miss entries (the tunnel device, one of our
  // rules): it is asked again, and one that never comes out whole is no answer at all.
  for (int attempt = 1;; ++attempt) {
    Result<netlink::Answer> answer = routes_.exchange(ctx, request);
    if (!answer.ok()) return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, std::move(answer).error());
    // A kernel booted without IPv6 knows no IPv6 rules: it holds none of ours either.
    if (answer->error == EAFNOSUPPORT) return std::vector<std::uint8_t>();
    if (answer->error != 0) {
      return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                         Error::plain("netlink dump refused: " + std::string(std::strerror(answer->error))));
    }
    if (!answer->interrupted) return std::move(answer->messages);
    // Attempts count from 1, so kDumpAttempts is the total number of exchanges, the first
    // included.
    if (attempt >= netlink::kDumpAttempts) {
      return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                         Error::plain("netlink dump kept changing"));
    }
  }
}

// Finds the physical way out: the device of the IPv4 default route with the lowest metric in the
// main table, tunnel excluded. Its gateway and addresses go into the result. IPv6 routes play no
// part in the choice.
Result<Interface> LinuxNetwork::discoverInterface(const Context& ctx) {
  KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> linkBytes, dump(ctx, netlink::linkDump()));
  Result<std::vector<LinkInfo>> links = parseLinkMessages(linkBytes);
  if (!links.ok()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> routeBytes, dump(ctx, routeDump(AF_INET)));
  KN_ASSIGN_OR_RETURN(const std::vector<Route> routes, parseRoutes(routeBytes, AF_INET));
  const Route* best = nullptr;
  std::string bestName;
  for (const Route& route : routes) {
    // Only a plain default route that names a device can serve; unreachable and similar types, and
    // other tables, are passed over.
    if (route.table != RT_TABLE_MAIN || route.destinationLength != 0 ||
        route.type != RTN_UNICAST || route.device == 0) {
      continue;
    }
    const std::string dev = deviceName(*links, route.device);
    if (dev.empty() || dev == options_.tun || !validDeviceName(dev)) continue;
    // A missing metric counts as 0, and the strict comparison keeps the first of equals: metrics
    // 600, 100, 100 select the second route.
    if (best == nullptr || route.metric.value_or(0) < best->metric.value_or(0)) {
      // This points into `routes`, which therefore has to stay alive and unchanged until the
      // gateway has been copied below.
      best = &route;
      bestName = dev;
    }
  }
  if (best == nullptr) return layerFailure();
  Interface found;
  found.name = bestName;
  found.index = best->device;
  found.gateway = best->gateway;
  // A zeroed header means no particular family, so IPv4 and IPv6 addresses both come back.
  const ifaddrmsg anyAddress{};
  KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> addressBytes,
                      dump(ctx, netlink::Request(RTM_GETADDR, NLM_F_DUMP, anyAddress)));
  Result<std::vector<NetworkAddress>> addresses = parseAddressMessages(addressBytes, *links);
  if (!addresses.ok()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  for (NetworkAddress& a : *addresses) {
    if (a.Name == found.name) found.addresses.push_back(std::move(a.Address));
  }
  return found;
}

// A missing device is a successful answer with `exists` false, because callers differ:
// platformPrepare wants it absent, platformTakeOver wants it present, and platformRecover accepts
// either.
Result<LinuxNetwork::TunnelDevice> LinuxNetwork::tunnelDevice(const Context& ctx) {
  KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, dump(ctx, netlink::linkDump()));
  Result<std::vector<LinkInfo>> links = parseLinkMessages(bytes);
  if (!links.ok()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  TunnelDevice device;
  for (const LinkInfo& link : *links) {
    if (link.name != options_.tun) continue;
    device.exists = true;
    device.index = link.index;
    // Looks for the tag without the journal id, so a device marked by an earlier session is
    // recognised as well.
    device.tagged = link.alias.find(tag_) != std::string::npos;
  }
  if (!device.exists) return device;
  // The device's own IPv6 state is in its link message (the dump has been read whole above).
  device.ipv6 = linkCarriesIPv6(bytes, device.index);
  return device;
}

Status LinuxNetwork::platformPrepare(const Context& ctx, const Journal&) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  // A device that already has the tunnel's name stops the session before anything is changed.
  if (device.exists) return layerFailure();
  // The open only tests that the tun device file is there and can be used; the descriptor closes
  // on return.
  UniqueFd tun(::open(options_.tunDevicePath.c_str(), O_RDWR | O_CLOEXEC));
  if (!tun) return layerFailure();
  return okStatus();
}

// The document replaces a guard of the same journal in one transaction, so this can be called
// again when the blocked prefixes change.
Status LinuxNetwork::platformProtect(const Context& ctx, const Journal& journal) {
  KN_ASSIGN_OR_RETURN(const std::string document,
                      guardDocument(tag_, journal.id, journal.interface.name,
                                    guardPrefixes(journal)));
  return firewall_.apply(ctx, document);
}

Status LinuxNetwork::platformUnprotect(const Context& ctx, const Journal& journal) {
  // With no guard recorded there is nothing to send. The journal is const here, so clearing the
  // flag is left to the caller; platformRecover clears it itself.
  if (!journal.protection) return okStatus();
  KN_ASSIGN_OR_RETURN(const std::string document, unguardDocument(tag_, journal.id));
  return firewall_.apply(ctx, document);
}

// Deletes the session's rules by what the kernel holds now and not by what the journal says. Each
// rule found gets its own request, so duplicates go too. ENOENT is fine because a rule may vanish
// between the dump and the request.
Status LinuxNetwork::removeRules(const Context& ctx) {
  for (int family : kFamilies) {
    KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, dump(ctx, ruleDump(family)));
    KN_ASSIGN_OR_RETURN(const std::vector<Rule> rules, parseRules(bytes, family));
    for (const Rule& rule : rules) {
      // Priority and table must both match, and here the suppress length too, so that a rule of
      // someone else which shares just the priority is left alone.
      if (rule.priority == kMainRulePriority && rule.table == RT_TABLE_MAIN &&
          rule.suppressPrefixLength == 0u) {
        KN_TRY(change(ctx, mainRule(RTM_DELRULE, 0, family), {ENOENT}));
      } else if (rule.priority == kBoundRulePriority && rule.table == RT_TABLE_MAIN) {
        KN_TRY(change(ctx, boundRule(RTM_DELRULE, 0, family, {}), {ENOENT}));
      } else if (rule.priority == kTunnelRulePriority && rule.table == kTunnelTable) {
        KN_TRY(change(ctx, tunnelRule(RTM_DELRULE, 0, family), {ENOENT}));
      }
    }
  }
  return okStatus();
}

std::string LinuxNetwork::dnsForm() {
  // An unset resolvedRuns counts as not running.
  return std::string(dns_.resolvedRuns && dns_.resolvedRuns() ? kDNSFormResolved
                                                              : kDNSFormResolvConf);
}

TunnelDNS& LinuxNetwork::form(std::string_view name) {
  // Any name other than kDNSFormResolved, the empty one included, selects resolvConf;
  // platformRecover therefore treats an empty name before it gets here.
  return name == kDNSFormResolved ? dns_.resolved : dns_.resolvConf;
}

// Directs the machine's traffic into the tunnel: marks the device, clears old rules, adds route
// and rules for each family, and points DNS at the tunnel last. A failure returns at once and
// leaves the earlier steps in place; platformRecover is what removes their rules, routes and DNS
// settings.
Status LinuxNetwork::platformTakeOver(const Context& ctx, const Journal& journal) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  if (!device.exists) return layerFailure();
  {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = static_cast<int>(device.index);
    // The alias marks the device as this program's. Without it platformRecover would not pass the
    // device on to the DNS code.
    netlink::Request alias(RTM_NEWLINK, 0, header);
    alias.addText(IFLA_IFALIAS, guardTableName(tag_, journal.id));
    KN_TRY(change(ctx, alias));
  }
  // The rules below are added with NLM_F_EXCL, so ones left from an earlier run would make the
  // kernel refuse them.
  KN_TRY(removeRules(ctx));
  for (int family : kFamilies) {
    // IPv6 goes into the tunnel when the tunnel carries it. Otherwise it is blocked: whether
    // the machine routes IPv6 is the physical devices' affair (a device may have IPv6 on while
    // new devices, the tunnel among them, get it off), so the tunnel table's default is then
    // unreachable. Only a kernel without IPv6 has none to take over.
    const bool blocked = family == AF_INET6 && !device.ipv6;
    rtmsg header{};
    header.rtm_family = static_cast<std::uint8_t>(family);
    header.rtm_table = RT_TABLE_UNSPEC;
    header.rtm_protocol = RTPROT_BOOT;
    // The IPv4 route has no gateway, so its destinations count as directly on the link.
    header.rtm_scope = family == AF_INET ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    header.rtm_type = blocked ? RTN_UNREACHABLE : RTN_UNICAST;
    // The route goes in before the rules that lead to its table. NLM_F_REPLACE lets it take the
    // place of a default left there earlier, where a plain create would fail.
    netlink::Request route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, header);
    route.addU32(RTA_TABLE, kTunnelTable);
    if (!blocked) route.addU32(RTA_OIF, device.index);
    // Sent directly and not through change, since the two errors excused below are fine for IPv6
    // alone; for IPv4 they still fail.
    Result<netlink::Answer> made = routes_.exchange(ctx, route);
    if (made.ok() && family == AF_INET6 &&
        (made->error == EAFNOSUPPORT || made->error == EOPNOTSUPP)) {
      continue;  // a kernel without IPv6 (or without its routing): nothing routes IPv6 here
    }
    KN_TRY(changed(std::move(made)));
    if (blocked) {
      // Without a device to match, the rule would send everything to the main table.
      if (!validDeviceName(journal.interface.name)) return layerFailure();
      KN_TRY(change(ctx, boundRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family,
                                   journal.interface.name)));
    }
    // The rule that leads to the tunnel table comes last, so the exceptions to it already stand
    // when it takes effect.
    KN_TRY(change(ctx, mainRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family)));
    KN_TRY(change(ctx, tunnelRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, family)));
  }
  return form(journal.dnsForm).point(ctx, TunnelLink{options_.tun, device.index});
}

// Undoes a session in an order that keeps the guard up to the end: rules, tunnel routes, DNS, then
// the firewall table. Steps that find nothing to remove succeed, so after a failure the whole call
// can be repeated.
Status LinuxNetwork::platformRecover(const Context& ctx, Journal& journal) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  KN_TRY(removeRules(ctx));
  // Only our table holds routes under this number; a device that went took its routes with it.
  for (int family : kFamilies) {
    KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, dump(ctx, routeDump(family)));
    KN_ASSIGN_OR_RETURN(const std::vector<Route> routes, parseRoutes(bytes, family));
    for (const Route& r : routes) {
      if (r.table != kTunnelTable) continue;
      rtmsg header{};
      header.rtm_family = static_cast<std::uint8_t>(family);
      header.rtm_dst_len = static_cast<std::uint8_t>(r.destinationLength);
      header.rtm_table = RT_TABLE_UNSPEC;
      // For a delete this scope means any scope, so the request need not repeat the one the route
      // was made with.
      header.rtm_scope = RT_SCOPE_NOWHERE;
      header.rtm_type = r.type;
      netlink::Request route(RTM_DELROUTE, 0, header);
      route.addU32(RTA_TABLE, kTunnelTable);
      if (r.device != 0) route.addU32(RTA_OIF, r.device);
      // ESRCH is the kernel's answer for a route that is not there, for instance one that went
      // with its device after the dump.
      KN_TRY(change(ctx, route, {ESRCH, ENOENT}));
    }
  }
  std::optional<TunnelLink> ours;
  // An untagged device with the tunnel's name may belong to someone else, so the DNS code is then
  // told of no link.
  if (device.exists && device.tagged) ours = TunnelLink{options_.tun, device.index};
  // A journal written before the form was recorded undoes both: each form finds nothing to do
  // when the session did not use it.
  if (journal.dnsForm.empty()) {
    KN_TRY(dns_.resolvConf.restore(ctx, ours));
    if (dns_.resolvedRuns && dns_.resolvedRuns()) KN_TRY(dns_.resolved.restore(ctx, ours));
  } else {
    KN_TRY(form(journal.dnsForm).restore(ctx, ours));
  }
  KN_ASSIGN_OR_RETURN(const std::string document, unguardDocument(tag_, journal.id));
  // Sent even when the journal records no protection, in case a guard went up without being
  // recorded.
  KN_TRY(firewall_.apply(ctx, document));
  // Cleared only after the firewall has accepted the removal; an earlier failure leaves the flag
  // as it was.
  journal.protection = false;
  return okStatus();
}

// Clears temporary files beside the journal first, then what the platform left; a failure in the
// first step keeps the second from running.
Status removeSessionLeftovers(NetworkPlatform& network, const std::string& stateDir) {
  KN_TRY(removeNonceTemporaries(journalPath(stateDir)));
  return network.removeLeftovers();
}

Status LinuxNetwork::removeLeftovers() {
  KN_TRY(dns_.resolvConf.removeLeftovers());
  return dns_.resolved.removeLeftovers();
}

// Hashes the default routes outside the tunnel and the physical DNS settings, so two calls on an
// unchanged network give the same text. Routes of both families and of every table but the
// tunnel's count.
Result<std::string> LinuxNetwork::platformNetworkFingerprint(const Context& ctx,
                                                             std::string_view sessionForm) {
  KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> linkBytes, dump(ctx, netlink::linkDump()));
  Result<std::vector<LinkInfo>> links = parseLinkMessages(linkBytes);
  if (!links.ok()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  // Each default route outside the tunnel is one canonical text, sorted, so the kernel's order
  // does not count.
  std::vector<std::string> routeTexts;
  for (int family : kFamilies) {
    KN_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, dump(ctx, routeDump(family)));
    KN_ASSIGN_OR_RETURN(const std::vector<Route> routes, parseRoutes(bytes, family));
    for (const Route& r : routes) {
      // The tunnel table is the session's own.
      if (r.destinationLength != 0 || r.table == kTunnelTable) continue;
      // The name goes into the text and not the index, which can change when a device is created
      // anew.
      const std::string dev = deviceName(*links, r.device);
      if (dev == options_.tun) continue;
      KN_ASSIGN_OR_RETURN(
          std::string t,
          EncodeJSON(JSONValue::object({
              {"family", text(family == AF_INET ? "-4" : "-6")},
              {"dev", text(dev)},
              {"gateway", text(r.gateway)},
              {"metric", JSONValue::number(std::to_string(r.metric.value_or(0)))},
              {"table", JSONValue::number(std::to_string(r.table))},
              {"type", JSONValue::number(std::to_string(r.type))},
          })));
      routeTexts.push_back(std::move(t));
    }
  }
  // Sorting comes after encoding, so whole texts are compared and every field takes part in the
  // order.
  std::sort(routeTexts.begin(), routeTexts.end());
  JSONValue::Array sorted;
  for (std::string& t : routeTexts) sorted.push_back(text(std::move(t)));
  // The settings as the session's own form sees them: which form the machine would take now says
  // nothing about the network this session was made for. A journal that names no form is read
  // with the form a session would take now.
  const std::string current = sessionForm.empty() ? dnsForm() : std::string(sessionForm);
  // Without the DNS settings there is no fingerprint at all: a hash of the routes alone would look
  // like a different network.
  KN_ASSIGN_OR_RETURN(JSONValue dns, form(current).physicalSettings(ctx));
  KN_ASSIGN_OR_RETURN(const std::string document,
                      EncodeJSON(JSONValue::object({{"routes", JSONValue::array(std::move(sorted))},
                                                    {"dns", std::move(dns)}})));
  return stringHash(document);
}

}  // namespace kestrove::helper
