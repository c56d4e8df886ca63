#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/connection/node_selection.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

// Probes that take real time and stop when their context ends, racing budgets that end while
// they run: every batch either has all its outcomes or is "CANCELLED", and no probe outlives the
// task group that ran it.
TEST(NodeSelectionConcurrency, BatchesRacingTheirBudgets) {
  SystemClock clock;
  std::atomic<int> running{0};
  const ProbeFunc probe = [&](const Context& ctx, const ProxyNode& node) -> Result<ProbeResult> {
    ++running;
    const auto delay = std::chrono::milliseconds(node.order % 40);
    const bool ended = ctx.waitForReal(delay);
    --running;
    if (ended) return NewAppError(ErrorCode::CANCELLED);
    return ProbeResult{node.order % 3 != 0, 10};
  };
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 2; ++i) {
    ProxyNode n = testing::sampleNode();
    n.id = std::string(63, 'a') + static_cast<char>('0' + i);
    n.udp = true;
    nodes.push_back(n);
  }

  {
    TaskGroup tasks;
    std::vector<std::thread> callers;
    std::atomic<int> complete{0};
    std::atomic<int> cancelled{0};
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          std::vector<ProxyNode> batch = nodes;
          batch[0].order = t * 7 + round;
          batch[1].order = t * 3 + round * 5;
          Budget budget(clock, std::chrono::milliseconds(20));
          auto outcomes = probeBatch(tasks, budget, batch, probe);
          if (outcomes.ok()) {
            EXPECT_EQ(outcomes->size(), 2u);
            ++complete;
          } else {
            EXPECT_EQ(failureCode(outcomes), ErrorCode::CANCELLED);
            ++cancelled;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(complete + cancelled, 160);
    tasks.stop();
  }
  EXPECT_EQ(running.load(), 0);
}

}  // namespace
}  // namespace kestrove::desktop
