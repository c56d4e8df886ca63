// Validating the largest rule set the format allows: 200,000 domain rules and 100,000 address
// rules over 64 sections, with distinct regular expressions among the domain rules.
#include <benchmark/benchmark.h>

#include <string>

#include "client/base/json_codec.h"
#include "client/protocol/rules.h"
#include "client/protocol/testing/largest_rules.h"

namespace kestrove::protocol {
namespace {

using testing::largestRuleSet;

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
