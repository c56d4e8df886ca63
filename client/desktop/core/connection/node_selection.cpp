/*
 * Picks the proxy node to connect through and lists the further nodes that may serve beside it.
 * Both jobs first drop nodes that lack a needed capability or that the policy rules out. Selection
 * then either probes the one node the user chose or ranks the rest and probes them batch by batch,
 * under one time budget. Probes run on the task group and meet the waiting caller in a shared,
 * locked batch state. The pool is built from the node list alone, without probing.
 */
#include "client/desktop/core/connection/node_selection.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "client/base/mutex.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// The operator's node operations by node id; the first entry with an id counts.
class NodeOperations {
 public:
  explicit NodeOperations(const Policy* policy) {
    if (policy == nullptr) return;
    byId_.reserve(policy->nodeOperations.size());
    // The map keeps pointers into the policy's list, so the policy must outlive this object.
    // emplace leaves an existing key alone, which is what makes the first entry count.
    for (const NodeOperation& op : policy->nodeOperations) byId_.emplace(op.nodeId, &op);
  }

  const NodeOperation* find(std::string_view id) const {
    if (byId_.empty()) return nullptr;
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const NodeOperation*> byId_;
};

bool usable(const ProxyNode& node) { return node.compatible && node.tcp && node.udp; }

// A node with an operation must not be disabled; without a chosen node it must also be eligible
// for automatic use.
bool permitted(const NodeOperation* op, bool requireAuto) {
  if (op == nullptr) return true;
  if (op->disabledForConnection) return false;
  return !requireAuto || op->eligibleForAuto;
}

// Held by shared pointer, because a probe may still deliver after the waiting caller has given up
// and returned.
struct BatchState {
  explicit BatchState(std::size_t n) : outcomes(n) {}
  Mutex mu;
  CondVar arrivedCv;
  std::vector<std::optional<Result<ProbeResult>>> outcomes KN_GUARDED_BY(mu);
  std::size_t arrived KN_GUARDED_BY(mu) = 0;

  void deliver(std::size_t index, Result<ProbeResult> result) {
    MutexLock lock(mu);
    outcomes[index] = std::move(result);
    ++arrived;
    arrivedCv.notifyAll();
  }
};

// The first node of a finished batch whose probe succeeded and found it healthy.
const ProxyNode* firstHealthy(const std::vector<ProbeOutcome>& outcomes,
                              std::span<const ProxyNode> batch) {
  // Outcomes stand in batch order, not in order of arrival, so the better ranked node wins even
  // when a lower one answered sooner.
  for (const ProbeOutcome& outcome : outcomes) {
    if (outcome.result.ok() && outcome.result->Healthy) return &batch[outcome.index];
  }
  return nullptr;
}

}  // namespace

bool isDomesticRegion(std::string_view region) {
  return region == "CN" || region == "HK" || region == "MO";
}

// A node with a missing or empty region does not count as abroad.
bool nodeIsAbroad(const ProxyNode& node) {
  return node.region && !node.region->empty() && !isDomesticRegion(*node.region);
}

Result<std::vector<ProbeOutcome>> probeBatch(TaskGroup& tasks, const Budget& budget,
                                             std::span<const ProxyNode> nodes,
                                             const ProbeFunc& probe) {
  if (budget.Spent()) return NewAppError(ErrorCode::CANCELLED);
  const Context ctx = budget.context();
  auto state = std::make_shared<BatchState>(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const bool started =
        tasks.spawn([state, probe, node = nodes[i], ctx, i](const Context&) {
          // A probe that throws is a node that did not answer, never the end of the program.
          state->deliver(i, withoutExceptions(ErrorCode::CONNECT_TIMEOUT,
                                              [&] { return probe(ctx, node); }));
        });
    // A task that never started must still be counted, or the wait below would last until the
    // budget ends.
    if (!started) state->deliver(i, NewAppError(ErrorCode::CANCELLED));
  }

  // The end of the budget wakes the wait below. Registered before the lock is taken: the callback
  // takes it, and runs at once when the budget has already ended.
  DoneRegistration wake = ctx.onDone([state] {
    // Taking the lock keeps this wake-up from falling between the waiter's check of the context
    // and its wait, where it would be lost.
    MutexLock lock(state->mu);
    state->arrivedCv.notifyAll();
  });
  std::vector<ProbeOutcome> outcomes;
  {
    MutexLock lock(state->mu);
    while (state->arrived < nodes.size() && !ctx.done()) state->arrivedCv.wait(lock);
    if (state->arrived < nodes.size()) return NewAppError(ErrorCode::CANCELLED);
    outcomes.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // Each index is delivered once, so with all arrived every slot holds a value.
      outcomes.push_back(ProbeOutcome{i, std::move(*state->outcomes[i])});
    }
  }
  if (budget.Spent()) return NewAppError(ErrorCode::CANCELLED);
  return outcomes;
}

Result<ProxyNode> SelectNode(std::span<const ProxyNode> nodes, const Policy* policy,
                             const SelectionHints& hints, const ProbeFunc& probe,
                             const Context& ctx, Clock& clock, TaskGroup& tasks) {
  const NodeOperations operations(policy);
  const bool manual = !hints.chosen.empty();

  struct Eligible {
    const ProxyNode* node;
    const NodeOperation* op;
  };
  std::vector<Eligible> eligible;
  for (const ProxyNode& node : nodes) {
    if (!usable(node)) continue;
    const NodeOperation* op = operations.find(node.id);
    // A node the user chose need not be eligible for automatic use, but a disabled one is refused
    // even then.
    if (permitted(op, !manual)) eligible.push_back({&node, op});
  }

  // One budget spans all batches, so slow early batches leave less time for later ones.
  Budget budget(clock, kSelectionBudget, ctx);
  if (budget.Spent()) return NewAppError(ErrorCode::CANCELLED);

  if (manual) {
    auto it = std::find_if(eligible.begin(), eligible.end(),
                           [&](const Eligible& e) { return e.node->id == hints.chosen; });
    // A chosen node that is unknown, unusable or disabled ends here alike; no other node is tried
    // in its place.
    if (it == eligible.end()) return NewAppError(ErrorCode::NO_AUTHORIZED_NODES);
    const ProxyNode chosen = *it->node;
    KN_ASSIGN_OR_RETURN(std::vector<ProbeOutcome> outcomes,
                        probeBatch(tasks, budget, std::span(&chosen, 1), probe));
    Result<ProbeResult>& result = outcomes.front().result;
    if (!result.ok()) return std::move(result).error();
    if (!result->Healthy) return NewAppError(ErrorCode::CONNECT_TIMEOUT);
    return chosen;
  }

  if (eligible.empty()) return NewAppError(ErrorCode::NO_COMPATIBLE_NODES);

  // The region to prefer: the last node's, or the hint's when there is no last node.
  const std::string& referenceId = hints.last.empty() ? hints.hint : hints.last;
  // Stays unset when the reference node is not eligible or has no region; a last node that is gone
  // does not fall back to the hint's region.
  std::optional<std::string_view> referenceRegion;
  if (!referenceId.empty()) {
    for (const Eligible& e : eligible) {
      if (e.node->id == referenceId) {
        if (e.node->region && !e.node->region->empty()) referenceRegion = *e.node->region;
        break;
      }
    }
  }

  // (group, order key, input position): sorting on all three is the stable sort by the first two.
  using Rank = std::tuple<int, std::int64_t, std::size_t>;
  std::vector<Rank> ranks;
  ranks.reserve(eligible.size());
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    const ProxyNode& node = *eligible[i].node;
    // Lower groups come first. With last node A in region JP and hint B, A gets 1, B gets 2, other
    // JP nodes 3 and the rest 4.
    int group = 4;
    if (!hints.last.empty() && node.id == hints.last) {
      group = 1;
    } else if (!hints.hint.empty() && node.id == hints.hint) {
      group = 2;
    } else if (referenceRegion && node.region == *referenceRegion) {
      group = 3;
    }
    const NodeOperation* op = eligible[i].op;
    // The operator's order replaces the node's own but sorts only within a group: a key of 0 in
    // group 4 still follows a key of 9 in group 3.
    const std::int64_t key = op != nullptr && op->order ? *op->order : node.order;
    ranks.emplace_back(group, key, i);
  }
  const std::size_t keep = std::min(kSelectionCandidates, ranks.size());
  std::partial_sort(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(keep),
                    ranks.end());

  std::vector<ProxyNode> candidates;
  candidates.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) candidates.push_back(*eligible[std::get<2>(ranks[i])].node);

  // The next batch starts only when the whole previous one has answered without a healthy node; a
  // spent budget ends the selection with its error.
  for (std::size_t start = 0; start < candidates.size(); start += kSelectionBatchSize) {
    const std::span<const ProxyNode> batch =
        std::span<const ProxyNode>(candidates)
            .subspan(start, std::min(kSelectionBatchSize, candidates.size() - start));
    KN_ASSIGN_OR_RETURN(std::vector<ProbeOutcome> outcomes,
                        probeBatch(tasks, budget, batch, probe));
    if (const ProxyNode* healthy = firstHealthy(outcomes, batch)) return *healthy;
  }
  return NewAppError(ErrorCode::CONNECT_TIMEOUT);
}

std::vector<ProxyNode> ConnectionPool(std::span<const ProxyNode> nodes, bool automatic,
                                      const Policy* policy, const ProxyNode& selected) {
  std::vector<ProxyNode> pool;
  // With a manual choice, the pool only adds nodes abroad to a selected node that is not itself
  // abroad.
  if (!automatic && nodeIsAbroad(selected)) return pool;
  const NodeOperations operations(policy);
  for (const ProxyNode& node : nodes) {
    if (pool.size() == kMaxPoolNodes) break;
    if (node.id == selected.id || !usable(node)) continue;
    // Nobody picked these nodes by hand, so automatic eligibility is required even after a manual
    // choice.
    if (!permitted(operations.find(node.id), /*requireAuto=*/true)) continue;
    if (!automatic && !nodeIsAbroad(node)) continue;
    pool.push_back(node);
  }
  return pool;
}

}  // namespace kestrove::desktop
