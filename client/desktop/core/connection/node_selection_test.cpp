/*
 * Exercises node choice, probe batches and the fallback pool against scripted probe answers and a
 * clock that moves only when a test advances it. The fixture holds that clock, the prober and the
 * task group, and its helpers run a selection and cut the prober's call log into batches. Tests in
 * which scripted time passes run the selection on a second thread, wait until the prober reports
 * the expected sleeping probes, and only then advance the clock. The order of that handshake
 * matters, because a probe that starts after the clock has moved sees a smaller remaining budget.
 * The pool tests need none of this and call the functions directly.
 */
#include "client/desktop/core/connection/node_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/base/testing/error_codes.h"
#include "client/desktop/core/connection/testing/fake_prober.h"
#include "client/desktop/core/model/testing/sample_records.h"

namespace kestrove::desktop {
namespace {

using std::chrono::milliseconds;
using testing::FakeProber;

// UDP is switched on because a node without it is not eligible; tests that want an ineligible node
// turn it off again. A node built without a region does not count as abroad.
ProxyNode node(std::string id, std::int64_t order, std::optional<std::string> region = {}) {
  ProxyNode n = testing::sampleNode();
  n.id = std::move(id);
  n.order = order;
  n.region = std::move(region);
  n.udp = true;
  return n;
}

// Leaving `order` empty keeps the node's own order as its rank key, whereas an explicit 0 is a
// real key that replaces it.
NodeOperation operation(std::string id, bool eligibleForAuto, bool disabled,
                        std::optional<std::int64_t> order = {}) {
  NodeOperation op;
  op.nodeId = std::move(id);
  op.eligibleForAuto = eligibleForAuto;
  op.disabledForConnection = disabled;
  op.order = order;
  return op;
}

Policy policyWith(std::vector<NodeOperation> ops) {
  Policy p;
  p.nodeOperations = std::move(ops);
  return p;
}

std::vector<std::string> ids(const std::vector<ProxyNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

class NodeSelectionTest : public ::testing::Test {
 protected:
  // Probes answer at once unless a test gives them a delay.
  Result<ProxyNode> select(const std::vector<ProxyNode>& nodes, const Policy* policy,
                           SelectionHints hints, const Context& ctx = Context::background()) {
    // The member is read at call time, so a test can put a new prober in place between two
    // selections and start with an empty call log.
    return SelectNode(nodes, policy, hints, FakeProber::func(prober), ctx, clock, tasks);
  }

  // The probes of each batch, sorted (the two of a batch start in either order).
  std::vector<std::vector<std::string>> batches(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> calls = prober->calls();
    std::vector<std::vector<std::string>> out;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
      // Stops when the log is shorter than the sizes ask for, so a missing batch shows up as a
      // failed comparison and not as a read past the end. With sizes {2, 1} and calls D, B, C the
      // result is {B, D}, {C}. Calls beyond the sizes are ignored, so a test that cares about them
      // checks the log's length as well.
      if (at + size > calls.size()) break;
      std::vector<std::string> batch(calls.begin() + static_cast<std::ptrdiff_t>(at),
                                     calls.begin() + static_cast<std::ptrdiff_t>(at + size));
      std::sort(batch.begin(), batch.end());
      out.push_back(batch);
      at += size;
    }
    return out;
  }

  // Members are destroyed in reverse order: the task group goes first and the clock last, which
  // matters because the prober is built with the clock's address.
  FakeClock clock;
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>(&clock);
  TaskGroup tasks;
};

TEST_F(NodeSelectionTest, RanksByOwnOrderAndProbesTheBestThreeTwoAtATime) {
  const std::vector<ProxyNode> nodes = {node("A", 5), node("B", 1), node("C", 3), node("D", 2)};
  // With every answer unhealthy the selection has to go through all its candidates, which makes
  // the whole ranking visible: B (1), D (2), then C (3), while A (5) is fourth.
  for (const char* id : {"A", "B", "C", "D"}) prober->set(id, {.healthy = false});

  EXPECT_EQ(failureCode(select(nodes, nullptr, {})), ErrorCode::CONNECT_TIMEOUT);
  using Batches = std::vector<std::vector<std::string>>;
  EXPECT_EQ(batches({2, 1}), (Batches{{"B", "D"}, {"C"}}));
  EXPECT_EQ(prober->calls().size(), 3u);  // A is never probed
}

// The two probes of a batch run at the same time, and the third starts only after both ended.
TEST_F(NodeSelectionTest, TwoProbesRunAtOnceAndTheThirdAfterThem) {
  const std::vector<ProxyNode> nodes = {node("A", 1), node("B", 2), node("C", 3), node("D", 4)};
  Mutex mu;
  CondVar cv;
  int running = 0, most = 0;
  std::vector<std::string> events;
  // There is no signal for D, so a probe of a fourth node would throw from `at` instead of passing
  // unnoticed.
  std::map<std::string, std::shared_ptr<Signal>> release = {
      {"A", std::make_shared<Signal>()}, {"B", std::make_shared<Signal>()},
      {"C", std::make_shared<Signal>()}};
  const ProbeFunc probe = [&](const Context& ctx, const ProxyNode& n) -> Result<ProbeResult> {
    std::shared_ptr<Signal> released;
    {
      MutexLock lock(mu);
      events.push_back("start " + n.id);
      // `running` is raised under the lock before the comparison, so `most` ends as the highest
      // number of probes that were ever in flight together.
      most = std::max(most, ++running);
      released = release.at(n.id);
      cv.notifyAll();
    }
    // The wait happens outside the lock. Holding the mutex here would keep the second probe from
    // recording its start, and the two could never be seen in flight together.
    released->wait(ctx);
    MutexLock lock(mu);
    events.push_back("end " + n.id);
    --running;
    return ProbeResult{.Healthy = false, .LatencyMs = std::nullopt};
  };
  // Blocks until at least `n` events are logged or 20 real seconds have passed, and returns the
  // count reached, so a failed assertion shows how far the probes got. Ends of probes do not
  // notify; the start of C does, and by then the list holds five entries.
  const auto waitFor = [&](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    MutexLock lock(mu);
    while (events.size() < n) {
      if (!cv.waitUntil(lock, until)) break;
    }
    return events.size();
  };
  std::future<Result<ProxyNode>> selected = std::async(std::launch::async, [&] {
    return SelectNode(nodes, nullptr, {}, probe, Context::background(), clock, tasks);
  });
  // Both probes of the first batch are in flight together.
  ASSERT_EQ(waitFor(2), 2u);
  release.at("A")->fire();
  release.at("B")->fire();
  ASSERT_EQ(waitFor(5), 5u);  // both ended, then the third started
  release.at("C")->fire();
  EXPECT_EQ(failureCode(selected.get()), ErrorCode::CONNECT_TIMEOUT);
  MutexLock lock(mu);
  EXPECT_EQ(most, 2);
  ASSERT_EQ(events.size(), 6u);
  // Within a batch the two starts may come in either order, and so may the two ends. Sorting each
  // pair separately removes that freedom but still proves that both starts precede both ends, and
  // both ends precede the start of C.
  std::sort(events.begin(), events.begin() + 2);
  std::sort(events.begin() + 2, events.begin() + 4);
  EXPECT_EQ(events, (std::vector<std::string>{"start A", "start B", "end A", "end B", "start C",
                                              "end C"}));
}

// X has the lowest own order (0) yet ranks last, since the last node and its region come before
// order keys. L fails, so R wins from the same batch.
TEST_F(NodeSelectionTest, FirstHealthyInBatchOrderWins) {
  // Ranked: last "L" (JP), then "R" (same region), then the rest.
  const std::vector<ProxyNode> nodes = {node("X", 0, "US"), node("R", 9, "JP"),
                                        node("L", 8, "JP")};
  prober->set("L", {.healthy = false});
  Result<ProxyNode> selected = select(nodes, nullptr, {.last = "L"});
  ASSERT_TRUE(selected.ok()) << selected.error().describe();
  EXPECT_EQ(selected->id, "R");
  using Batches = std::vector<std::vector<std::string>>;
  EXPECT_EQ(batches({2}), (Batches{{"L", "R"}}));

  // Both healthy: the first in batch order, whichever answered first.
  prober->set("L", {.healthy = true});
  selected = select(nodes, nullptr, {.last = "L"});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected->id, "L");
}

// Rank is decided by group first: the last node, the hint, nodes in the preferred region, then the
// rest. The policy's order, or else the node's own, sorts only inside a group. The preferred
// region is the last node's, or the hint's when no last id is given.
TEST_F(NodeSelectionTest, GroupsThenOrderKeys) {
  struct Case {
    const char* name;
    SelectionHints hints;
    std::vector<NodeOperation> ops;
    std::vector<std::string> expected;  // the three probed, in rank order
  };
  // Own orders: a1 b2 c3 d4 e5 f6; regions: a,b US, c,d JP, e,f HK.
  const std::vector<ProxyNode> nodes = {node("a", 1, "US"), node("b", 2, "US"),
                                        node("c", 3, "JP"), node("d", 4, "JP"),
                                        node("e", 5, "HK"), node("f", 6, "HK")};
  // In the "gone" case a last id is given but matches no node, so f gets no lift from sharing HK
  // with the hint e, and a and b follow by own order. In the within-group case a has the lowest
  // key (-9) but still comes after d (-5), because d shares JP with the last node c. In the final
  // case the second operation would disable f if it counted.
  const Case cases[] = {
      {"own order", {}, {}, {"a", "b", "c"}},
      {"last, then its region", {.last = "f"}, {}, {"f", "e", "a"}},
      {"last, hint, then the last's region", {.last = "d", .hint = "a"}, {}, {"d", "a", "c"}},
      {"hint gives the region without a last node", {.hint = "e"}, {}, {"e", "f", "a"}},
      {"last node not eligible: no region preferred",
       {.last = "gone", .hint = "e"}, {}, {"e", "a", "b"}},
      {"a policy order 0 moves the last of the list ahead",
       {}, {operation("f", true, false, 0)}, {"f", "a", "b"}},
      {"a policy order only reorders within its group",
       {.last = "c"}, {operation("d", true, false, -5), operation("a", true, false, -9)},
       {"c", "d", "a"}},
      {"the first operation of an id counts",
       {}, {operation("f", true, false, 0), operation("f", false, true)}, {"f", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new prober per case gives an empty call log, so the count of three below belongs to this
    // case alone.
    prober = std::make_shared<FakeProber>(&clock);
    for (const auto& n : nodes) prober->set(n.id, {.healthy = false});
    Policy policy = policyWith(c.ops);
    // Cases without operations pass a null policy, so the table covers selection both with and
    // without one.
    EXPECT_EQ(failureCode(select(nodes, c.ops.empty() ? nullptr : &policy, c.hints)),
              ErrorCode::CONNECT_TIMEOUT);
    std::vector<std::string> calls = prober->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The first two calls share a batch and may be logged in either order. The third is alone in
    // its batch, so its place is compared exactly.
    std::sort(calls.begin(), calls.begin() + 2);
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.begin() + 2);
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(NodeSelectionTest, EligibilityRules) {
  // Both ineligible nodes have order 0, ahead of every other node here, so they would be probed
  // first if the filter let them through.
  ProxyNode tcpOnly = node("tcp-only", 0);
  tcpOnly.udp = false;
  ProxyNode incompatible = node("incompatible", 0);
  incompatible.compatible = false;
  const std::vector<ProxyNode> nodes = {tcpOnly, incompatible, node("manual-only", 1),
                                        node("disabled", 2), node("plain", 3)};
  const Policy policy =
      policyWith({operation("manual-only", false, false), operation("disabled", true, true)});

  // Automatic: only "plain" qualifies, whatever the ranks say.
  Result<ProxyNode> selected = select(nodes, &policy, {});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected->id, "plain");
  EXPECT_EQ(prober->calls(), (std::vector<std::string>{"plain"}));

  struct Case {
    const char* chosen;
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"manual-only", std::nullopt},  // a chosen node needs no automatic eligibility
      {"disabled", ErrorCode::NO_AUTHORIZED_NODES},
      {"tcp-only", ErrorCode::NO_AUTHORIZED_NODES},
      {"incompatible", ErrorCode::NO_AUTHORIZED_NODES},
      {"missing", ErrorCode::NO_AUTHORIZED_NODES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // "plain" is eligible and given as the last node, so a selection that fell back from a refused
    // choice would succeed here instead of returning the error.
    Result<ProxyNode> result = select(nodes, &policy, {.chosen = c.chosen, .last = "plain"});
    EXPECT_EQ(failureCode(result), c.code);
    if (result.ok()) {
      EXPECT_EQ(result->id, c.chosen);
    }
  }

  // The same policy still applies, so each of the three nodes is excluded for a different reason:
  // no UDP, not compatible, disabled by its operation.
  const std::vector<ProxyNode> none = {tcpOnly, incompatible, node("disabled", 0)};
  EXPECT_EQ(failureCode(select(none, &policy, {})), ErrorCode::NO_COMPATIBLE_NODES);
  EXPECT_EQ(failureCode(select({}, nullptr, {})), ErrorCode::NO_COMPATIBLE_NODES);
}

TEST_F(NodeSelectionTest, ChosenNodeOutcomes) {
  const std::vector<ProxyNode> nodes = {node("a", 0), node("b", 1)};
  struct Case {
    const char* name;
    FakeProber::Answer answer;
    std::optional<ErrorCode> code;
  };
  const Case cases[] = {
      {"healthy", {}, std::nullopt},
      {"unhealthy", {.healthy = false}, ErrorCode::CONNECT_TIMEOUT},
      {"probe error passes unchanged", {.error = ErrorCode::COMPONENTS_UNAVAILABLE},
       ErrorCode::COMPONENTS_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prober = std::make_shared<FakeProber>(&clock);
    // Only "b" is scripted. "a" keeps the default healthy answer and has the lower order, so
    // replacing the chosen node would succeed and show up in the call log.
    prober->set("b", c.answer);
    Result<ProxyNode> result = select(nodes, nullptr, {.chosen = "b"});
    EXPECT_EQ(failureCode(result), c.code);
    EXPECT_EQ(prober->calls(), (std::vector<std::string>{"b"}));  // never another node
  }
}

// An error from a probe is not passed on in an automatic choice, unlike for a chosen node; it only
// rules out that candidate. The fourth node, d, would answer healthy but is beyond the three
// candidates, so the first selection still fails.
TEST_F(NodeSelectionTest, ProbeErrorsCountAsFailedInAutomaticChoice) {
  const std::vector<ProxyNode> nodes = {node("a", 0), node("b", 1), node("c", 2), node("d", 3)};
  prober->set("a", {.error = ErrorCode::COMPONENTS_UNAVAILABLE});
  prober->set("b", {.error = ErrorCode::INVALID_INPUT});
  prober->set("c", {.healthy = false});
  EXPECT_EQ(failureCode(select(nodes, nullptr, {})), ErrorCode::CONNECT_TIMEOUT);

  // The errors of a and b stay in place, so success now requires the selection to get past a first
  // batch made up entirely of errors.
  prober->set("c", {});
  Result<ProxyNode> selected = select(nodes, nullptr, {});
  ASSERT_TRUE(selected.ok());
  EXPECT_EQ(selected->id, "c");
}

// Covers both the automatic and the chosen path, as each has to notice the ended context before it
// starts a probe.
TEST_F(NodeSelectionTest, EndedContextProbesNothing) {
  CancelSource cancelled;
  cancelled.cancel();
  EXPECT_EQ(failureCode(select({node("a", 0)}, nullptr, {}, cancelled.context())),
            ErrorCode::CANCELLED);
  EXPECT_EQ(failureCode(select({node("a", 0)}, nullptr, {.chosen = "a"}, cancelled.context())),
            ErrorCode::CANCELLED);
  EXPECT_TRUE(prober->calls().empty());
}

TEST_F(NodeSelectionTest, ThirdNodeGetsWhatIsLeftOfTheBudget) {
  const std::vector<ProxyNode> nodes = {node("a", 0), node("b", 1), node("c", 2)};
  // Both probes of the first batch fail after 5500 ms, one by error and one as unhealthy, leaving
  // 6000 - 5500 = 500 ms for c, which needs 1000 ms.
  prober->set("a", {.delay = milliseconds(5500), .error = ErrorCode::CONNECT_TIMEOUT});
  prober->set("b", {.delay = milliseconds(5500), .healthy = false});
  prober->set("c", {.delay = milliseconds(1000)});

  auto selection = std::async(std::launch::async, [&] { return select(nodes, nullptr, {}); });
  // Both probes must be asleep before the clock moves. One that started after the advance would
  // sleep until 11000 ms, and the budget would end before the third node got its turn.
  ASSERT_TRUE(prober->waitSleeping(2));
  clock.advance(milliseconds(5500));
  ASSERT_TRUE(prober->waitSleeping(3));
  EXPECT_EQ(prober->remainingAtStart("c"), std::optional<Duration>(milliseconds(500)));
  clock.advance(milliseconds(500));  // the budget ends before the third probe answers
  EXPECT_EQ(failureCode(selection.get()), ErrorCode::CANCELLED);
  EXPECT_TRUE(prober->waitIdle());  // the abandoned probe saw its context end
}

TEST_F(NodeSelectionTest, CallerContextBoundsTheBudget) {
  const std::vector<ProxyNode> nodes = {node("a", 0)};
  prober->set("a", {.delay = milliseconds(3000)});
  // The caller's deadline runs on the same fake clock as the budget, so one advance moves both.
  // The probe sees the smaller limit, 2000 ms and not 6000 ms, and its 3000 ms answer comes too
  // late.
  CancelSource caller(Context::background(), clock, milliseconds(2000));
  auto selection = std::async(std::launch::async,
                              [&] { return select(nodes, nullptr, {}, caller.context()); });
  ASSERT_TRUE(prober->waitSleeping(1));
  EXPECT_EQ(prober->remainingAtStart("a"), std::optional<Duration>(milliseconds(2000)));
  clock.advance(milliseconds(2000));
  EXPECT_EQ(failureCode(selection.get()), ErrorCode::CANCELLED);
}

TEST_F(NodeSelectionTest, BatchAnsweringAsTheBudgetEndsIsCancelled) {
  const std::vector<ProxyNode> nodes = {node("a", 0)};
  prober->set("a", {.delay = milliseconds(6000)});  // healthy, but only at the very deadline
  Budget budget(clock, kSelectionBudget);
  auto batch = std::async(std::launch::async, [&] {
    return probeBatch(tasks, budget, nodes, FakeProber::func(prober));
  });
  ASSERT_TRUE(prober->waitSleeping(1));
  // The answer and the deadline fall on the same instant. Whichever is noticed first, the batch
  // must report "CANCELLED", because no budget is left in which to use a healthy result.
  clock.advance(milliseconds(6000));
  EXPECT_EQ(failureCode(batch.get()), ErrorCode::CANCELLED);
}

// The second node answers at once while the first takes 300 ms, so outcomes stored in order of
// arrival would come back swapped. The error of "fast" stays in its own outcome and does not fail
// the batch.
TEST_F(NodeSelectionTest, BatchReturnsOutcomesInNodeOrder) {
  const std::vector<ProxyNode> nodes = {node("slow", 0), node("fast", 1)};
  prober->set("slow", {.delay = milliseconds(300), .latencyMs = 300});
  prober->set("fast", {.error = ErrorCode::COMPONENTS_UNAVAILABLE});
  Budget budget(clock, kSelectionBudget);
  auto batch = std::async(std::launch::async, [&] {
    return probeBatch(tasks, budget, nodes, FakeProber::func(prober));
  });
  // Waits for one sleeper only, since "fast" has no delay and never sleeps.
  ASSERT_TRUE(prober->waitSleeping(1));
  clock.advance(milliseconds(300));
  Result<std::vector<ProbeOutcome>> outcomes = batch.get();
  ASSERT_TRUE(outcomes.ok());
  ASSERT_EQ(outcomes->size(), 2u);
  EXPECT_EQ((*outcomes)[0].index, 0u);
  ASSERT_TRUE((*outcomes)[0].result.ok());
  EXPECT_EQ((*outcomes)[0].result->LatencyMs, std::optional<double>(300));
  EXPECT_EQ(failureCode((*outcomes)[1].result), ErrorCode::COMPONENTS_UNAVAILABLE);
}

TEST(ConnectionPoolTest, ManualAndAutomaticPools) {
  ProxyNode tcpOnly = node("tcp-only", 0, "JP");
  tcpOnly.udp = false;
  // Each entry tests one rule: the domestic codes, a missing and an empty region, the two policy
  // exclusions, a node without UDP, and a lower-case code that does not match "HK".
  const std::vector<ProxyNode> nodes = {
      node("hk", 0, "HK"),         node("jp", 1, "JP"),       node("us", 2, "US"),
      node("cn", 3, "CN"),         node("none", 4),           node("empty", 5, ""),
      node("manual-only", 6, "SG"), node("disabled", 7, "DE"), tcpOnly,
      node("mo", 8, "MO"),         node("lower-hk", 9, "hk"),
  };
  const Policy policy =
      policyWith({operation("manual-only", false, false), operation("disabled", true, true)});
  struct Case {
    const char* name;
    bool automatic;
    const char* selected;
    std::vector<std::string> expected;
  };
  // For "hk" chosen by hand, "manual-only" is abroad (SG) but still left out, because the pool
  // requires automatic eligibility even for a manual choice. For an automatic choice the region
  // plays no part, so "cn", "none" and "empty" stay in. The selected node is never part of its own
  // pool, and results keep the input order.
  const Case cases[] = {
      {"manual choice abroad: no pool", false, "jp", {}},
      {"manual choice at home: abroad nodes only", false, "hk", {"jp", "us", "lower-hk"}},
      {"automatic: every auto-eligible other node", true, "jp",
       {"hk", "us", "cn", "none", "empty", "mo", "lower-hk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyNode& selected =
        *std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id == c.selected; });
    EXPECT_EQ(ids(ConnectionPool(nodes, c.automatic, &policy, selected)), c.expected);
  }
}

// With n1 selected, the pool is n0 plus n2 to n63, which is 1 + 62 = 63 nodes. Skipping the
// selected node does not use up a place, so the last entry is n63 and not n62.
TEST(ConnectionPoolTest, KeepsTheFirst63Others) {
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 100; ++i) nodes.push_back(node("n" + std::to_string(i), i));
  std::vector<ProxyNode> pool = ConnectionPool(nodes, true, nullptr, nodes[1]);
  ASSERT_EQ(pool.size(), kMaxPoolNodes);
  EXPECT_EQ(pool.front().id, "n0");
  EXPECT_EQ(pool[1].id, "n2");
  EXPECT_EQ(pool.back().id, "n63");
}

// A missing region and an empty one both count as not abroad, while any other text that is not
// exactly a domestic code counts as abroad, "hk" included.
TEST(ConnectionPoolTest, AbroadIsCaseSensitive) {
  EXPECT_TRUE(nodeIsAbroad(node("a", 0, "hk")));
  EXPECT_TRUE(nodeIsAbroad(node("a", 0, "JP")));
  EXPECT_FALSE(nodeIsAbroad(node("a", 0, "MO")));
  EXPECT_FALSE(nodeIsAbroad(node("a", 0, "")));
  EXPECT_FALSE(nodeIsAbroad(node("a", 0)));
}

}  // namespace
}  // namespace kestrove::desktop
