// Node selection's own work beyond the probes, over a full-size subscription of 5,000 nodes with a
// node operation for every other one: filtering, ranking and the probe tasks of both batches. The
// probes answer at once, so what is measured is the selection itself.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/desktop/core/connection/node_selection.h"
#include "client/desktop/core/connection/testing/fake_prober.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

constexpr int kNodes = 5000;

std::string nodeId(int i) {
  std::string id = std::to_string(i);
  return std::string(64 - id.size(), 'a') + id;
}

std::vector<ProxyNode> fullSubscription() {
  static const char* const kRegions[] = {"HK", "JP", "US", "SG", "CN"};
  std::vector<ProxyNode> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    ProxyNode n = testing::sampleNode();
    n.id = nodeId(i);
    n.order = (i * 7919) % kNodes;
    n.region = kRegions[i % 5];
    n.udp = i % 10 != 0;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

Policy operationsForHalf() {
  Policy p;
  for (int i = 0; i < kNodes; i += 2) {
    NodeOperation op;
    op.nodeId = nodeId(i);
    op.eligibleForAuto = i % 3 != 0;
    op.disabledForConnection = i % 17 == 0;
    if (i % 4 == 0) op.order = kNodes - i;
    p.nodeOperations.push_back(op);
  }
  return p;
}

// healthy: the first batch selects; otherwise every probe fails and both batches run.
void selectAmong5000(benchmark::State& state, bool healthy) {
  const std::vector<ProxyNode> nodes = fullSubscription();
  const Policy policy = operationsForHalf();
  auto prober = std::make_shared<testing::FakeProber>();
  if (!healthy) {
    for (const auto& n : nodes) prober->set(n.id, {.healthy = false});
  }
  const ProbeFunc probe = testing::FakeProber::func(prober);
  SystemClock clock;
  TaskGroup tasks;
  const SelectionHints hints{.last = nodeId(4001)};
  for (auto _ : state) {
    Result<ProxyNode> selected =
        SelectNode(nodes, &policy, hints, probe, Context::background(), clock, tasks);
    if (selected.ok() != healthy) state.SkipWithError("unexpected selection outcome");
    benchmark::DoNotOptimize(selected);
  }
}

void BM_SelectNodeHealthyFirstBatch(benchmark::State& state) { selectAmong5000(state, true); }
void BM_SelectNodeAllUnhealthy(benchmark::State& state) { selectAmong5000(state, false); }
BENCHMARK(BM_SelectNodeHealthyFirstBatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectNodeAllUnhealthy)->Unit(benchmark::kMillisecond);

void BM_ConnectionPool(benchmark::State& state) {
  const std::vector<ProxyNode> nodes = fullSubscription();
  const Policy policy = operationsForHalf();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ConnectionPool(nodes, true, &policy, nodes[1]));
  }
}
BENCHMARK(BM_ConnectionPool)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrove::desktop
