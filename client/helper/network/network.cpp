#include "client/helper/network/network.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "client/base/json_writer.h"
#include "client/base/strict_json.h"
#include "client/base/unique_fd.h"
#include "client/helper/network/prefix.h"
#include "client/helper/os/common.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

// The programs' own JSON: read as a plain value tree, only the members used are looked at.
constexpr JSONReadMode kToolJSON{
    .maxDepth = 24,
    .refuseReservedNames = false,
    .safeNumbers = false,
    .requireMembers = false,
    .nameEquals = nullptr,
    .refuseAmbiguousNames = false,
    .integers = JSONIntegerRule::kIntegerText,
};

Error toolFailure() {
  return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
}

// A list answer of `ip -j`. An empty output is an empty list.
Result<JSONValue::Array> toolList(std::string_view output) {
  if (output.find_first_not_of(" \t\r\n") == std::string_view::npos) return JSONValue::Array{};
  Result<JSONValue> value = StrictJSON(output, kChildOutputLimit, kToolJSON);
  if (!value.ok() || !value->isArray()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  return std::move(*value).items();
}

std::string textMember(const JSONValue& object, std::string_view name) {
  const JSONValue* v = object.find(name);
  return v != nullptr && v->isString() ? v->stringValue() : std::string();
}

std::optional<std::int64_t> integerMember(const JSONValue& object, std::string_view name) {
  const JSONValue* v = object.find(name);
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  std::int64_t n = 0;
  const std::string& text = v->numberText();
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

JSONValue text(std::string s) {
  return JSONValue::string(std::move(s));
}

JSONValue member(const JSONValue& object, std::string_view name) {
  const JSONValue* v = object.find(name);
  return v != nullptr ? *v : JSONValue();
}

// {"add": {kind: body}} and the like.
JSONValue command(std::string verb, std::string kind, JSONValue body) {
  return JSONValue::object({{std::move(verb), JSONValue::object({{std::move(kind), std::move(body)}})}});
}

JSONValue tableRef(const std::string& name) {
  return JSONValue::object({{"family", text("inet")}, {"name", text(name)}});
}

}  // namespace

std::string firewallTag(std::string_view productId) {
  std::string tag;
  for (char c : productId) {
    if (c != '-') tag.push_back(c);
  }
  return tag;
}

std::string guardTableName(std::string_view tag, std::string_view journalId) {
  std::string name(tag);
  name.push_back('.');
  name.append(journalId);
  return name;
}

Result<std::string> guardDocument(std::string_view tag, std::string_view journalId,
                                  std::string_view physicalInterface,
                                  const std::vector<std::string>& blocked) {
  if (physicalInterface.empty()) return failure(ErrorCode::INVALID_INPUT);
  const std::string table = guardTableName(tag, journalId);
  JSONValue::Array elements4;
  JSONValue::Array elements6;
  for (const std::string& entry : blocked) {
    const std::optional<Prefix> p = parsePrefix(entry);
    if (!p) return failure(ErrorCode::INVALID_INPUT);
    std::string address = prefixText(*p);
    address.resize(address.find('/'));
    JSONValue element = JSONValue::object(
        {{"prefix", JSONValue::object({{"addr", text(std::move(address))},
                                       {"len", JSONValue::number(std::to_string(p->length))}})}});
    (p->v6 ? elements6 : elements4).push_back(std::move(element));
  }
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

Result<std::string> unguardDocument(std::string_view tag, std::string_view journalId) {
  const std::string table = guardTableName(tag, journalId);
  JSONValue::Array commands = {
      command("add", "table", tableRef(table)),
      command("delete", "table", tableRef(table)),
  };
  return EncodeJSON(JSONValue::object({{"nftables", JSONValue::array(std::move(commands))}}));
}

Result<Interface> LinuxNetwork::discoverInterface(const Context& ctx) {
  KN_ASSIGN_OR_RETURN(const std::string routesText,
                      tools_.ip(ctx, {"-4", "route", "show", "table", "main", "default"}));
  KN_ASSIGN_OR_RETURN(const JSONValue::Array routes, toolList(routesText));
  const JSONValue* best = nullptr;
  std::int64_t bestMetric = 0;
  for (const JSONValue& route : routes) {
    if (!route.isObject()) continue;
    const std::string dev = textMember(route, "dev");
    if (dev.empty() || dev == options_.tun || !validDeviceName(dev)) continue;
    const std::int64_t metric = integerMember(route, "metric").value_or(0);
    if (best == nullptr || metric < bestMetric) {
      best = &route;
      bestMetric = metric;
    }
  }
  if (best == nullptr) return toolFailure();
  Interface found;
  found.name = textMember(*best, "dev");
  found.gateway = textMember(*best, "gateway");
  KN_ASSIGN_OR_RETURN(const std::string linkText,
                      tools_.ip(ctx, {"address", "show", "dev", found.name}));
  KN_ASSIGN_OR_RETURN(const JSONValue::Array links, toolList(linkText));
  if (links.size() != 1 || !links[0].isObject()) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  const std::optional<std::int64_t> index = integerMember(links[0], "ifindex");
  if (!index || *index <= 0) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  found.index = *index;
  const JSONValue* addresses = links[0].find("addr_info");
  if (addresses != nullptr && addresses->isArray()) {
    for (const JSONValue& a : addresses->items()) {
      if (!a.isObject()) continue;
      std::string local = textMember(a, "local");
      if (!local.empty()) found.addresses.push_back(std::move(local));
    }
  }
  return found;
}

Result<LinuxNetwork::TunnelDevice> LinuxNetwork::tunnelDevice(const Context& ctx) {
  KN_ASSIGN_OR_RETURN(const std::string linkText, tools_.ip(ctx, {"link", "show"}));
  KN_ASSIGN_OR_RETURN(const JSONValue::Array links, toolList(linkText));
  TunnelDevice device;
  for (const JSONValue& link : links) {
    if (!link.isObject() || textMember(link, "ifname") != options_.tun) continue;
    device.exists = true;
    device.tagged = textMember(link, "ifalias").find(tag_) != std::string::npos;
  }
  return device;
}

Status LinuxNetwork::platformPrepare(const Context& ctx, const Journal&) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  if (device.exists) return toolFailure();
  UniqueFd tun(::open(options_.tunDevicePath.c_str(), O_RDWR | O_CLOEXEC));
  if (!tun) return toolFailure();
  return okStatus();
}

Status LinuxNetwork::platformProtect(const Context& ctx, const Journal& journal) {
  KN_ASSIGN_OR_RETURN(const std::string document,
                      guardDocument(tag_, journal.id, journal.interface.name,
                                    blockedAddresses(journal)));
  return tools_.nft(ctx, document);
}

Status LinuxNetwork::platformUnprotect(const Context& ctx, const Journal& journal) {
  if (!journal.protection) return okStatus();
  KN_ASSIGN_OR_RETURN(const std::string document, unguardDocument(tag_, journal.id));
  return tools_.nft(ctx, document);
}

Status LinuxNetwork::removeRules(const Context& ctx) {
  for (const char* family : {"-4", "-6"}) {
    KN_ASSIGN_OR_RETURN(const std::string rulesText, tools_.ip(ctx, {family, "rule", "show"}));
    KN_ASSIGN_OR_RETURN(const JSONValue::Array rules, toolList(rulesText));
    for (const JSONValue& rule : rules) {
      if (!rule.isObject()) continue;
      const std::optional<std::int64_t> priority = integerMember(rule, "priority");
      const std::string table = textMember(rule, "table");
      if (priority == std::stoll(std::string(kMainRulePriority)) && table == "main" &&
          integerMember(rule, "suppress_prefixlen") == 0) {
        KN_TRY(tools_.ip(ctx, {family, "rule", "del", "priority", std::string(kMainRulePriority),
                               "lookup", "main", "suppress_prefixlength", "0"}));
      } else if (priority == std::stoll(std::string(kTunnelRulePriority)) &&
                 table == kTunnelTable) {
        KN_TRY(tools_.ip(ctx, {family, "rule", "del", "priority",
                               std::string(kTunnelRulePriority), "lookup",
                               std::string(kTunnelTable)}));
      }
    }
  }
  return okStatus();
}

Status LinuxNetwork::platformTakeOver(const Context& ctx, const Journal& journal) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  if (!device.exists) return toolFailure();
  const std::string& tun = options_.tun;
  KN_TRY(tools_.ip(ctx, {"link", "set", "dev", tun, "alias", guardTableName(tag_, journal.id)}));
  KN_TRY(removeRules(ctx));
  for (const char* family : {"-4", "-6"}) {
    KN_TRY(tools_.ip(ctx, {family, "route", "replace", "default", "dev", tun, "table",
                           std::string(kTunnelTable)}));
    KN_TRY(tools_.ip(ctx, {family, "rule", "add", "priority", std::string(kMainRulePriority),
                           "lookup", "main", "suppress_prefixlength", "0"}));
    KN_TRY(tools_.ip(ctx, {family, "rule", "add", "priority", std::string(kTunnelRulePriority),
                           "lookup", std::string(kTunnelTable)}));
  }
  return dns_.point(ctx, tun);
}

Status LinuxNetwork::platformRecover(const Context& ctx, Journal& journal) {
  KN_ASSIGN_OR_RETURN(const TunnelDevice device, tunnelDevice(ctx));
  KN_TRY(removeRules(ctx));
  // Only our table holds routes under this number; a device that went took its routes with it.
  for (const char* family : {"-4", "-6"}) {
    KN_ASSIGN_OR_RETURN(const std::string routesText,
                        tools_.ip(ctx, {family, "route", "show", "table", "all", "default"}));
    KN_ASSIGN_OR_RETURN(const JSONValue::Array routes, toolList(routesText));
    for (const JSONValue& route : routes) {
      if (!route.isObject() || textMember(route, "table") != kTunnelTable) continue;
      KN_TRY(tools_.ip(ctx, {family, "route", "del", "default", "table",
                             std::string(kTunnelTable)}));
    }
  }
  KN_TRY(dns_.restore(ctx, options_.tun, device.exists && device.tagged));
  KN_ASSIGN_OR_RETURN(const std::string document, unguardDocument(tag_, journal.id));
  KN_TRY(tools_.nft(ctx, document));
  journal.protection = false;
  return okStatus();
}

Result<std::string> LinuxNetwork::platformNetworkFingerprint(const Context& ctx) {
  JSONValue::Array routes;
  for (const char* family : {"-4", "-6"}) {
    KN_ASSIGN_OR_RETURN(const std::string routesText,
                        tools_.ip(ctx, {family, "route", "show", "table", "all", "default"}));
    KN_ASSIGN_OR_RETURN(const JSONValue::Array list, toolList(routesText));
    for (const JSONValue& route : list) {
      if (!route.isObject() || textMember(route, "dev") == options_.tun) continue;
      routes.push_back(JSONValue::object({
          {"family", text(family)},
          {"dev", member(route, "dev")},
          {"dst", member(route, "dst")},
          {"gateway", member(route, "gateway")},
          {"metric", member(route, "metric")},
          {"table", member(route, "table")},
      }));
    }
  }
  // Each route is one canonical text, so the list's order can be made the same every time.
  std::vector<std::string> routeTexts;
  for (const JSONValue& r : routes) {
    KN_ASSIGN_OR_RETURN(std::string t, EncodeJSON(r));
    routeTexts.push_back(std::move(t));
  }
  std::sort(routeTexts.begin(), routeTexts.end());
  JSONValue::Array sorted;
  for (std::string& t : routeTexts) sorted.push_back(text(std::move(t)));
  KN_ASSIGN_OR_RETURN(JSONValue dns, dns_.physicalSettings(ctx));
  KN_ASSIGN_OR_RETURN(const std::string document,
                      EncodeJSON(JSONValue::object({{"routes", JSONValue::array(std::move(sorted))},
                                                    {"dns", std::move(dns)}})));
  return stringHash(document);
}

}  // namespace kestrove::helper
