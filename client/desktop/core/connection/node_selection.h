// Which node a connection uses, and the fallback pool that goes with it. `SelectNode` filters the
// snapshot's nodes by compatibility and by the operator's node operations, then probes the node the
// user picked, or ranks the eligible nodes and probes the best three, two at a time, within one
// 6-second budget; the first healthy one wins. `ConnectionPool` lists the other nodes the helper
// may fall back to or send "ai" traffic through.
//
// Threads: the inputs are the caller's copies and nothing is locked. Probes run as tasks of the
// caller's `TaskGroup` under the budget's context; a batch that gives up (the budget ran out) does
// not wait for them: they see their context end, finish on their own, and their outcomes are
// dropped. The group's `stop` joins any that are still winding down.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/desktop/core/connection/probe.h"
#include "client/desktop/core/model/policy.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

inline constexpr Duration kSelectionBudget = std::chrono::seconds(6);
// How many ranked nodes an automatic selection probes, and how many at a time.
inline constexpr std::size_t kSelectionCandidates = 3;
inline constexpr std::size_t kSelectionBatchSize = 2;
// The largest fallback pool the helper takes.
inline constexpr std::size_t kMaxPoolNodes = 63;

// "CN", "HK" or "MO", exactly.
bool isDomesticRegion(std::string_view region);
// The node has a region, it is not empty and not domestic. The same test marks a node for the
// "ai" routing target.
bool nodeIsAbroad(const ProxyNode& node);

// One probe's outcome in its batch: the node's position and the probe's answer or error.
struct ProbeOutcome {
  std::size_t index = 0;
  Result<ProbeResult> result = ProbeResult{};
};

// Probes every node at once, each on its own task of `tasks` with the budget's context, and
// returns the outcomes in node order. "CANCELLED" when the budget has no time left before the
// probes start, runs out while they run, or has none left after the last outcome (even if a probe
// succeeded: what it measured cannot be used within the budget).
Result<std::vector<ProbeOutcome>> probeBatch(TaskGroup& tasks, const Budget& budget,
                                             std::span<const ProxyNode> nodes,
                                             const ProbeFunc& probe);

// The ids that steer a selection; an empty id counts as none.
struct SelectionHints {
  std::string chosen{};  // the user's preferred node: probed alone, never replaced
  std::string last{};    // the node of the last successful connection: ranked first
  std::string hint{};    // a further node to try early
};

// The node to connect with, within a 6 s budget on `clock` under `ctx`; `policy` may be null.
// Errors: "CANCELLED" (no time left), "NO_AUTHORIZED_NODES" (the chosen node is not eligible),
// "CONNECT_TIMEOUT" (the chosen node, or each of the three ranked ones, probed unhealthy or
// failed), "NO_COMPATIBLE_NODES" (nothing eligible for an automatic choice), or the chosen node's
// own probe error.
Result<ProxyNode> SelectNode(std::span<const ProxyNode> nodes, const Policy* policy,
                             const SelectionHints& hints, const ProbeFunc& probe,
                             const Context& ctx, Clock& clock, TaskGroup& tasks);

// The fallback pool for `selected`: at most 63 other nodes in input order that are compatible,
// carry TCP and UDP, and are not disabled and are eligible for automatic use by the policy. For a
// manual choice (`automatic` false) only nodes abroad qualify, and a manual choice of a node
// abroad gets no pool at all.
std::vector<ProxyNode> ConnectionPool(std::span<const ProxyNode> nodes, bool automatic,
                                      const Policy* policy, const ProxyNode& selected);

}  // namespace kestrove::desktop
