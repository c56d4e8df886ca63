// Strict reading and canonical writing of the two large documents the client handles: a rule set
// (long arrays of short strings, about 30 MB) and a 5,000-node snapshot; nlohmann::json parses
// the same bytes as the reference. The comparison with the other common readers, typed reads and
// memory is client/desktop/core/model/json_reading_bench.cpp.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client/base/json_writer.h"
#include "client/base/strict_json.h"
#include "client/base/testing/json_documents.h"

namespace kestrove {
namespace {

using testing::ruleSetDocument;
using testing::snapshotDocument;

void strictRead(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto r = StrictJSON(doc, doc.size());
    if (!r.ok()) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void nlohmannRead(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void canonicalWrite(benchmark::State& state, const std::string& doc) {
  auto tree = StrictJSON(doc, doc.size());
  if (!tree.ok()) {
    state.SkipWithError("document refused");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = EncodeJSON(*tree);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_StrictJSON_RuleSet(benchmark::State& s) {
  strictRead(s, ruleSetDocument());
}
void BM_Nlohmann_RuleSet(benchmark::State& s) {
  nlohmannRead(s, ruleSetDocument());
}
void BM_EncodeJSON_RuleSet(benchmark::State& s) {
  canonicalWrite(s, ruleSetDocument());
}
void BM_StrictJSON_Snapshot(benchmark::State& s) {
  strictRead(s, snapshotDocument());
}
void BM_Nlohmann_Snapshot(benchmark::State& s) {
  nlohmannRead(s, snapshotDocument());
}
void BM_EncodeJSON_Snapshot(benchmark::State& s) {
  canonicalWrite(s, snapshotDocument());
}

BENCHMARK(BM_StrictJSON_RuleSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_RuleSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJSON_RuleSet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictJSON_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nlohmann_Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJSON_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove
