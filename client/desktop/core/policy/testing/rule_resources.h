// For tests: rule resources as the operator publishes them — a rule set's body and the policy
// descriptor that names it — and rule sets of any size.
#pragma once

#include <cstdint>
#include <string>

#include "client/base/json_codec.h"
#include "client/base/sha256.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/policy/testing/signed_policy.h"
#include "client/protocol/rules.h"

namespace kestrove::desktop::testing {

struct PublishedResource {
  std::string body;
  Resource descriptor;
};

// `rules` encoded as the operator's tooling writes them, with a descriptor on
// "https://rules.kestrove.net/" that expires a day after `nowMs`.
inline PublishedResource publishResource(const protocol::Rules& rules, std::string id,
                                         std::int64_t version, std::int64_t nowMs,
                                         std::string path = "/rules.json") {
  PublishedResource r;
  r.body = EncodeJSON(rules).value();
  r.descriptor.id = std::move(id);
  r.descriptor.version = version;
  r.descriptor.url = "https://rules.kestrove.net" + path;
  r.descriptor.sha256 = sha256Hex(r.body).value();
  r.descriptor.bytes = static_cast<std::int64_t>(r.body.size());
  r.descriptor.expiresAt = rfc3339(nowMs + kDayMs);
  return r;
}

// A small valid rule set; `tag` makes different sets of the same shape.
inline protocol::Rules smallRules(const std::string& tag) {
  protocol::Rules rules;
  rules.sections.push_back({"direct", {"domain:" + tag + ".cn", "full:www." + tag + ".cn"},
                            {"10.0.0.0/8"}});
  rules.sections.push_back({"proxy", {"keyword:" + tag}, {}});
  return rules;
}

// A rule set of `domains` domain rules (mostly "domain:" and "full:", some keywords and one
// regular expression per thousand) and `addresses` IPv4 and IPv6 prefixes, spread over the four
// targets.
inline protocol::Rules largeRules(std::size_t domains, std::size_t addresses) {
  protocol::Rules rules;
  const char* const targets[] = {"direct", "proxy", "ai", "block"};
  for (const char* target : targets) rules.sections.push_back({target, {}, {}});
  for (std::size_t i = 0; i < domains; ++i) {
    const std::string name = "site" + std::to_string(i);
    std::string rule;
    if (i % 1000 == 999) {
      rule = "regexp:^(.+\\.)?" + name + "\\.example$";
    } else if (i % 10 == 0) {
      rule = "keyword:" + name;
    } else if (i % 3 == 0) {
      rule = "full:www." + name + ".example.cn";
    } else {
      rule = "domain:" + name + ".example.cn";
    }
    rules.sections[i % 4].domains.push_back(std::move(rule));
  }
  for (std::size_t i = 0; i < addresses; ++i) {
    std::string rule;
    if (i % 4 == 3) {
      char text[64];
      std::snprintf(text, sizeof text, "2001:db8:%zx:%zx::/64", (i >> 16) & 0xffff, i & 0xffff);
      rule = text;
    } else {
      rule = std::to_string(1 + (i >> 16) % 223) + "." + std::to_string((i >> 8) & 0xff) + "." +
             std::to_string(i & 0xff) + ".0/24";
    }
    rules.sections[i % 4].ips.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace kestrove::desktop::testing
