// Validating the largest rule set the format allows: 200,000 domain rules and 100,000 address
// rules over 64 sections, with distinct regular expressions among the domain rules.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "client/base/json_codec.h"
#include "client/protocol/rules.h"

namespace kestrove::protocol {
namespace {

// `regexpPermille` of every thousand domain rules are distinct regular expressions.
Rules largestRuleSet(int regexpPermille) {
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

void BM_ValidateLargestRuleSet(benchmark::State& state) {
  Rules rules = largestRuleSet(static_cast<int>(state.range(0)));
  if (!rules.Validate().ok()) {
    state.SkipWithError("rule set refused");
    return;
  }
  for (auto _ : state) {
    Status s = rules.Validate();
    benchmark::DoNotOptimize(s);
  }
  state.counters["rules"] = static_cast<double>(kMaxDomainRules + kMaxAddressRules);
}
// 1%, 5% and all of the domain rules are regular expressions (2,000, 10,000 and 200,000
// distinct ones).
BENCHMARK(BM_ValidateLargestRuleSet)->Arg(10)->Arg(50)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same rule set as the client meets it: strict decoding of the document bytes, which runs
// the validation.
void BM_DecodeAndValidateLargestRuleSet(benchmark::State& state) {
  auto bytes = EncodeJSON(largestRuleSet(10));
  if (!bytes.ok()) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    Rules rules;
    Status s = DecodeStrict(*bytes, rules, 32u << 20);
    if (!s.ok()) state.SkipWithError("refused");
    benchmark::DoNotOptimize(rules);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_DecodeAndValidateLargestRuleSet)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::protocol
