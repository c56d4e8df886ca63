// The largest rule set the format allows, for benchmarks: 200,000 domain rules and 100,000
// address rules over 64 sections, with distinct regular expressions among the domain rules.
#pragma once

#include <cstdio>
#include <string>

#include "client/protocol/rules.h"

namespace kestrove::protocol::testing {

// `regexpPermille` of every thousand domain rules are distinct regular expressions.
inline Rules largestRuleSet(int regexpPermille) {
  Rules rules;
  rules.sections.resize(kMaxRuleSections);
  const char* targets[] = {"direct", "proxy", "ai", "block"};
  for (std::size_t i = 0; i < rules.sections.size(); ++i) rules.sections[i].target = targets[i % 4];
  for (std::size_t i = 0; i < kMaxDomainRules; ++i) {
    std::string n = std::to_string(i);
    std::string rule;
    int slot = static_cast<int>(i % 1000);
    if (slot < regexpPermille) {
      rule = "regexp:^(www\\.|cdn" + n + "\\.)?example" + n + "\\.(com|net|org)$";
    } else if (slot < 600) {
      rule = "domain:site" + n + ".example.com";
    } else if (slot < 850) {
      rule = "full:www.host-" + n + ".example.org";
    } else {
      rule = "keyword:track" + n;
    }
    rules.sections[i % rules.sections.size()].domains.push_back(std::move(rule));
  }
  for (std::size_t i = 0; i < kMaxAddressRules; ++i) {
    std::string rule;
    if (i % 4 == 3) {
      char text[32];
      std::snprintf(text, sizeof text, "2001:db8:%zx::/48", i % 65536);
      rule = text;
    } else {
      rule = std::to_string(i % 223 + 1) + "." + std::to_string((i / 223) % 256) + "." +
             std::to_string(i % 256) + ".0/24";
    }
    rules.sections[i % rules.sections.size()].ips.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace kestrove::protocol::testing
