// What "prepare" spends on the candidate before the network: reading the request line, checking
// the candidate, and compiling the session document, for the largest rule set the format allows
// (200,000 domain rules, 1% of them distinct regular expressions, and 100,000 address rules).
//
// Argument: the pool size. 63 is the largest pool a candidate may carry; 4,999 (with the chosen
// node, 5,000 nodes, the most a subscription holds) shows how the work grows with the nodes and
// skips only the pool-size rule, checking every node as the helper would.
#include <benchmark/benchmark.h>

#include <string>

#include "client/helper/network/session_config.h"
#include "client/protocol/helper_wire.h"
#include "client/protocol/testing/largest_rules.h"
#include "client/protocol/testing/sample_candidate.h"

namespace kestrove::helper {
namespace {

using protocol::Candidate;
using protocol::Node;
namespace samples = protocol::testing;

constexpr std::int64_t kNow = 1'800'000'000'000;

struct Prepared {
  std::string line;  // the request line without its line feed
  Journal journal;
};

Prepared maximalRequest(std::size_t poolSize) {
  const Node forms[] = {samples::vlessRealityNode(), samples::vlessTLSNode(), samples::vmessNode(),
                        samples::trojanNode(), samples::shadowsocksNode()};
  protocol::Request request = protocol::newRequest("prepare", std::string(48, 'a'), "kestrove-network");
  Candidate c = samples::sampleCandidate(kNow);
  c.automatic = true;
  Prepared out;
  out.journal.interface.name = "eth0";
  out.journal.nodeAddress = "198.51.100.1";
  for (std::size_t i = 0; i < poolSize; ++i) {
    Node n = forms[i % std::size(forms)];
    n.ai = i % 7 == 3;
    c.pool.push_back(n);
    out.journal.poolAddresses.push_back("10." + std::to_string(i / 65536 % 256) + "." +
                                        std::to_string(i / 256 % 256) + "." +
                                        std::to_string(i % 256));
  }
  protocol::Rules rules = samples::largestRuleSet(10);
  c.rules.schemaVersion = rules.schemaVersion;
  c.rules.sections = std::move(rules.sections);
  request.candidate = std::move(c);
  Result<std::string> line = protocol::encodeRequestLine(request);
  if (line.ok()) {
    line->pop_back();
    out.line = std::move(*line);
  }
  return out;
}

// The helper's checks, with the pool-size rule left out for pools beyond it.
Status check(std::optional<Candidate>& candidate) {
  if (candidate->pool.size() <= protocol::kMaxPoolNodes) {
    return protocol::validateCandidate(candidate, kNow);
  }
  KN_TRY(protocol::validateNode(candidate->node));
  for (Node& n : candidate->pool) KN_TRY(protocol::validateNode(n));
  return candidate->rules.check();
}

void BM_ReadCheckAndCompile(benchmark::State& state) {
  const Prepared prepared = maximalRequest(static_cast<std::size_t>(state.range(0)));
  const SessionEndpoints endpoints{"192.0.2.53", "192.0.2.54", "https://203.0.113.9/generate_204"};
  std::size_t documentBytes = 0;
  for (auto _ : state) {
    protocol::Request request;
    if (!protocol::decodeRequest(prepared.line, request).ok() || !check(request.candidate).ok()) {
      state.SkipWithError("candidate refused");
      return;
    }
    const std::string document =
        compileCore(*request.candidate, prepared.journal, "kestrove-network", endpoints);
    documentBytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.counters["lineMB"] = static_cast<double>(prepared.line.size()) / 1e6;
  state.counters["documentMB"] = static_cast<double>(documentBytes) / 1e6;
}
BENCHMARK(BM_ReadCheckAndCompile)->Arg(63)->Arg(4999)->Unit(benchmark::kMillisecond);

// The three steps apart, for the largest pool a candidate may carry.
void BM_Steps(benchmark::State& state) {
  const Prepared prepared = maximalRequest(63);
  const SessionEndpoints endpoints{"192.0.2.53", "192.0.2.54", "https://203.0.113.9/generate_204"};
  protocol::Request checked;
  if (!protocol::decodeRequest(prepared.line, checked).ok() || !check(checked.candidate).ok()) {
    state.SkipWithError("candidate refused");
    return;
  }
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: {
        protocol::Request request;
        benchmark::DoNotOptimize(protocol::decodeRequest(prepared.line, request));
        break;
      }
      case 1: {
        state.PauseTiming();
        std::optional<Candidate> copy = checked.candidate;
        state.ResumeTiming();
        benchmark::DoNotOptimize(check(copy));
        break;
      }
      default: {
        const std::string document =
            compileCore(*checked.candidate, prepared.journal, "kestrove-network", endpoints);
        benchmark::DoNotOptimize(document.data());
      }
    }
  }
  state.SetLabel(state.range(0) == 0 ? "read" : state.range(0) == 1 ? "check" : "compile");
}
BENCHMARK(BM_Steps)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::helper
