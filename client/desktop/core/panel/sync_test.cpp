/*
 * Drives a coordinator through single syncs on a fake panel and checks what it asks the panel for,
 * what it hands to the hooks and how long it then blocks further syncs. A test sets the panel's
 * answers and the fixture's fields, calls `request`, which returns when the sync has ended, and
 * then reads what the hooks recorded. Budgets, delays and ages are measured on the fake clock, so
 * they are compared exactly. Tests that loop over a table build a new coordinator for each case,
 * since the failure count and the block would carry over.
 */
#include "client/desktop/core/panel/sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/base/testing/error_codes.h"
#include "client/base/context.h"
#include "client/base/testing/fake_random.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/model/testing/sample_records.h"
#include "client/desktop/core/panel/testing/fake_panel.h"

namespace kestrove::desktop {
namespace {

using testing::FakePanel;
using testing::PanelOp;

constexpr std::int64_t kStart = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// Eight bytes read as a little-endian 64-bit value whose low 53 bits are 2^52: the middle of the
// jitter range, so every delay is its nominal value.
const std::string kMidJitter("\0\0\0\0\0\0\x10\0", 8);

// The endpoints are listed against their priority: `api-2` (20) stands before `api-1` (10). A sync
// that starts with `api-1` therefore shows that the priority decides and not the position in the
// list.
BuildConfig testBuild() {
  BuildConfig b;
  b.productId = "kestrove-network";
  b.environment = "production";
  b.adapterId = "v2board-explicit-v1";
  b.deploymentVerified = true;
  b.apiEndpoints = {{"api-2", "https://b.example.com", 20}, {"api-1", "https://a.example.com", 10}};
  return b;
}

// Passing another generation plays a new login, which the coordinator must tell apart from the one
// its sync started with.
Session testSession(std::string generation = "gen-1") {
  return testing::sampleSession(std::move(generation));
}

// Observed at the fake clock's start.
Account testAccount() {
  Account a = testing::sampleAccount();
  a.observedAt = "2023-11-14T22:13:20Z";
  return a;
}

SubscriptionDescriptor testDescriptor(std::string url = "https://sub.example.com/s?token=t") {
  return SubscriptionDescriptor{std::move(url), "v2ray-uri-base64-v1", false};
}

ProxyNode testNode() {
  ProxyNode n = testing::sampleNode();
  n.name = "Tokyo";
  n.shortId = "";
  n.udp = true;
  n.source = "sub";
  return n;
}

// Sets just the two parts of a policy these tests depend on: the endpoint order, by id, and the
// maximum snapshot age in seconds.
Policy testPolicy(std::vector<std::string> order, std::int64_t maxAgeSec) {
  Policy p;
  p.endpoints.orderedIds = std::move(order);
  p.refresh.maxSnapshotAgeSec = maxAgeSec;
  return p;
}

// One report of a sync's end as the hook received it; a missing code means success.
struct Done {
  std::string generation;
  std::optional<ErrorCode> code;
};

// What the parse hook saw at the moment of its call. The values are taken there because the clock
// may move and contexts may end before the test body looks at them.
struct ParseCall {
  std::string body;
  SubscriptionDescriptor descriptor;
  std::optional<Duration> timeLeft;
  bool budgetEnded = false;  // the context of the node download had ended by then
};

// Gives success and error codes one text form, so a case table can hold either. `lastDone` adds
// "none" for a sync that reported nothing, which is a different outcome from "success".
std::string codeText(std::optional<ErrorCode> code) {
  return code ? std::string(codeName(*code)) : std::string("success");
}

// The coordinator with the controller's side played by the fixture: the hooks record what they
// are given under a lock and answer from fields the test sets.
class SyncTest : public ::testing::Test {
 protected:
  SyncTest() { rebuild(); }

  // Ends the old coordinator's task before its pool is replaced, then starts with no failures, no
  // block and an unmarked pool. A new `panel` must be assigned before the call, since the
  // coordinator keeps the pointer it is given. Recorded calls and the `on...` actions survive, so
  // tests with several cases clear them themselves.
  void rebuild() {
    sync.reset();
    pool = std::make_shared<EndpointPool>(build.apiEndpoints, clock);
    sync = std::make_unique<SyncCoordinator>(build, panel, pool, hooks(), clock, random);
  }

  // The lambdas read the fixture's fields when they are called, so a test can change a field after
  // the coordinator is built, or even during a sync.
  SyncHooks hooks() {
    SyncHooks h;
    h.Session = [this] {
      MutexLock lock(mu);
      return session;
    };
    h.Policy = [this] {
      MutexLock lock(mu);
      return policy;
    };
    h.Now = [this] { return clock.wallMs(); };
    h.AccountCurrent = [this](const std::string& generation, const Account& account) {
      MutexLock lock(mu);
      // Recorded before it is judged, so an account that the hook then refuses is in the list as
      // well.
      accounts.push_back(account);
      return generation == currentGeneration() && acceptAccounts;
    };
    h.RestrictCurrent = [this](const std::string& generation, ErrorCode code) {
      std::function<void()> action;
      {
        MutexLock lock(mu);
        restrictions.push_back(code);
        action = onRestrict;
      }
      // Called without `mu`: the action may call `setSession`, which takes the same lock. The lock
      // is taken again only for the answer.
      if (action) action();
      MutexLock lock(mu);
      // Compared with a field of its own and not with `session`, because the action may just have
      // ended the session, as the controller does for an invalid login, and the answer must still
      // be true for the login that was restricted.
      return generation == generationAtRestrict;
    };
    h.Commit = [this](const Context& ctx, const Snapshot& snapshot) -> Status {
      std::function<Status()> action;
      {
        MutexLock lock(mu);
        // Shows whether the commit still has a live context after the network budget has been
        // ended.
        commitContextEnded = ctx.done();
        commits.push_back(snapshot);
        action = onCommit;
      }
      return action ? action() : okStatus();
    };
    h.Parse = [this](const Context& ctx, std::shared_ptr<const std::string> body,
                     const SubscriptionDescriptor& descriptor) -> Result<ParsedNodes> {
      std::function<Result<ParsedNodes>()> action;
      {
        MutexLock lock(mu);
        ParseCall call{*body, descriptor, std::nullopt, false};
        // The deadline is a point on the monotonic clock, so the time left is worked out at once.
        // Without a deadline `timeLeft` stays empty and the comparison with the bound fails.
        if (auto deadline = ctx.deadline()) call.timeLeft = *deadline - clock.monotonicNow();
        std::vector<testing::PanelCall> downloads = panel->calls(PanelOp::FetchNodes);
        // The context of the latest node download carries the network budget. If it has ended by
        // the time of the parse, the budget was closed when the body came in.
        call.budgetEnded = !downloads.empty() && downloads.back().ctx.done();
        parses.push_back(std::move(call));
        action = onParse;
      }
      // Run after the lock is dropped, since an action may log out or log in through `setSession`.
      if (action) return action();
      ParsedNodes parsed;
      parsed.nodes = {testNode()};
      return parsed;
    };
    h.DoneCurrent = [this](const std::string& generation, std::optional<ErrorCode> code) {
      MutexLock lock(mu);
      dones.push_back({generation, code});
    };
    return h;
  }

  // Reads `session` without locking, so the caller must hold `mu`, as the account hook does.
  std::string currentGeneration() const { return session ? session->generation : std::string(); }

  // The check on `Request` only says that the sync has ended; a failed sync passes it too. Its
  // outcome has to be read from the recorded reports.
  void request(bool full) { ASSERT_TRUE(sync->Request(Context::background(), full).ok()); }

  // The single report of the last sync; "none" when nothing was reported.
  std::string lastDone() {
    MutexLock lock(mu);
    if (dones.empty()) return "none";
    // The last entry since the list was last cleared. After a silent sync this would still be the
    // report of an earlier one, so tests that expect "none" or loop over cases clear `dones`
    // first.
    return codeText(dones.back().code);
  }
  std::size_t doneCount() {
    MutexLock lock(mu);
    return dones.size();
  }
  // The time left on the fake clock, not the absolute time. Advancing the clock by exactly this
  // amount brings it to the end of the block, where a request is sent again.
  std::int64_t blockedFor() const {
    const std::int64_t until = sync->blockedUntil();
    return until == 0 ? 0 : until - clock.wallMs();
  }
  // Asks the pool without a policy order. An empty string means that the pool offers no endpoint
  // at all, for example while its only one is blocked.
  std::string firstCandidate() const {
    std::vector<APIEndpoint> c = pool->Candidates(nullptr);
    return c.empty() ? std::string() : c.front().id;
  }
  void setSession(std::optional<Session> s) {
    MutexLock lock(mu);
    session = std::move(s);
  }
  // These answers serve any endpoint that has none of its own, so a test can give `api-1` a
  // failure and let `api-2` succeed from here.
  void answerDefaults() {
    panel->account(testAccount());
    panel->descriptor(testDescriptor());
    panel->nodes(std::string("body"));
  }

  FakeClock clock{kStart};
  FixedRandom random{kMidJitter};
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>(clock);
  BuildConfig build = testBuild();
  std::shared_ptr<EndpointPool> pool;

  // Taken by the hooks, which run on the coordinator's task; test bodies read the fields below
  // only once the sync has ended, so they are not marked as guarded.
  Mutex mu;
  std::optional<Session> session = testSession();
  std::optional<Policy> policy;
  bool acceptAccounts = true;
  // The generation the restriction hook accepts; a test sets another one to play a controller that
  // has moved on.
  std::string generationAtRestrict = "gen-1";
  std::function<void()> onRestrict;
  std::function<Status()> onCommit;
  std::function<Result<ParsedNodes>()> onParse;
  std::vector<Account> accounts;
  std::vector<ErrorCode> restrictions;
  std::vector<Snapshot> commits;
  std::vector<ParseCall> parses;
  std::vector<Done> dones;
  bool commitContextEnded = false;

  // Declared last and so destroyed first: the coordinator's task, which may still call hooks, has
  // ended before the fields those hooks use are gone.
  std::unique_ptr<SyncCoordinator> sync;
};

// ---- The main paths ---------------------------------------------------------------------------

TEST_F(SyncTest, AccountSyncTakesTheAccountWithinTheBudgetAndReportsSuccess) {
  answerDefaults();
  request(false);

  std::vector<testing::PanelCall> calls = panel->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, PanelOp::FetchAccount);
  EXPECT_EQ(calls[0].endpointId, "api-1");  // lowest priority first
  // The fake clock has not moved since the sync began, so the whole 20 s are left.
  EXPECT_EQ(calls[0].timeLeft, kSyncNetworkBudget);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0], testAccount());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].generation, "gen-1");
  EXPECT_EQ(dones[0].code, std::nullopt);
  EXPECT_TRUE(commits.empty());
  EXPECT_TRUE(parses.empty());
  EXPECT_EQ(sync->blockedUntil(), 0);
}

TEST_F(SyncTest, FullSyncParsesTheBodyAndCommitsItsSnapshot) {
  answerDefaults();
  request(true);

  std::vector<testing::PanelCall> calls = panel->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].op, PanelOp::FetchSubscriptionDescriptor);
  EXPECT_EQ(calls[2].op, PanelOp::FetchNodes);
  EXPECT_EQ(calls[2].url, testDescriptor().url);
  // Still the full budget, because the account and descriptor calls took no fake time; all three
  // calls draw on the same 20 s.
  EXPECT_EQ(calls[2].timeLeft, kSyncNetworkBudget);

  ASSERT_EQ(parses.size(), 1u);
  EXPECT_EQ(parses[0].body, "body");
  EXPECT_EQ(parses[0].descriptor, testDescriptor());
  // The parse gets a bound of its own, 3 s, and not what is left of the network budget.
  EXPECT_EQ(parses[0].timeLeft, kSyncParseBound);
  EXPECT_TRUE(parses[0].budgetEnded) << "the network budget must end once the body is in";

  ASSERT_EQ(commits.size(), 1u);
  const Snapshot& s = commits[0];
  // The commit runs under the sync's outer context, which outlives the budget checked above.
  EXPECT_FALSE(commitContextEnded);
  EXPECT_EQ(s.sessionGeneration, "gen-1");
  EXPECT_EQ(s.accountId, "acc-1");
  EXPECT_EQ(s.account, testAccount());
  ASSERT_EQ(s.nodes.size(), 1u);
  EXPECT_EQ(s.nodes[0], testNode());
  EXPECT_EQ(s.fullSyncCompletedAt, kStart);
  EXPECT_EQ(s.maxAgeAtCommitSec, kDefaultSnapshotAgeSec);
  EXPECT_GT(s.opSeq, 0);
  EXPECT_EQ(lastDone(), "success");
  EXPECT_EQ(firstCandidate(), "api-1");
}

// The policy puts `api-2` first although its priority of 20 is behind the 10 of `api-1`. The age
// is in seconds and `usableUntil` in milliseconds, so 3600 s give `kStart` + 3,600,000.
TEST_F(SyncTest, PolicyOrdersTheEndpointsAndBoundsTheSnapshotAge) {
  answerDefaults();
  policy = testPolicy({"api-2", "api-1"}, 3600);
  request(true);

  EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-2"});
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].maxAgeAtCommitSec, 3600);
  EXPECT_EQ(commits[0].usableUntil, kStart + 3600 * 1000);
}

TEST_F(SyncTest, EachSyncHasItsOwnNumber) {
  answerDefaults();
  request(true);
  request(true);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_LT(commits[0].opSeq, commits[1].opSeq);
}

// A missing session is no failure: the sync ends before any panel call, reports nothing and starts
// no back-off.
TEST_F(SyncTest, WithoutASessionNothingHappens) {
  answerDefaults();
  setSession(std::nullopt);
  request(true);
  EXPECT_TRUE(panel->calls().empty());
  EXPECT_TRUE(accounts.empty());
  EXPECT_EQ(doneCount(), 0u);
  EXPECT_EQ(sync->blockedUntil(), 0);
}

// With no endpoint configured nothing is sent, yet the sync counts as failed and blocks for the
// first delay. The rebuild in each round resets the failure count; otherwise the second case would
// be blocked for 60 s.
TEST_F(SyncTest, WithoutAnEndpointTheBuildDecidesTheCode) {
  struct Case {
    bool deploymentVerified;
    ErrorCode code;
  };
  constexpr Case kCases[] = {
      {false, ErrorCode::CONFIGURATION_REQUIRED},
      {true, ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(codeText(c.code));
    build.apiEndpoints.clear();
    build.deploymentVerified = c.deploymentVerified;
    rebuild();
    dones.clear();
    request(true);
    EXPECT_TRUE(panel->calls().empty());
    EXPECT_EQ(lastDone(), codeText(c.code));
    EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
  }
}

TEST_F(SyncTest, PlainHooksStandInForTheGenerationCheckedOnes) {
  Account banned = testAccount();
  banned.banned = "yes";
  panel->account(banned);
  std::vector<Account> plainAccounts;
  std::vector<ErrorCode> plainRestrictions;
  std::vector<std::optional<ErrorCode>> plainDones;
  SyncHooks h = hooks();
  // Only an absent hook makes the coordinator fall back to the plain one, so the three checked
  // hooks have to be emptied.
  h.AccountCurrent = nullptr;
  h.RestrictCurrent = nullptr;
  h.DoneCurrent = nullptr;
  h.Account = [&](const Account& a) { plainAccounts.push_back(a); };
  h.Restrict = [&](ErrorCode code) { plainRestrictions.push_back(code); };
  h.Done = [&](std::optional<ErrorCode> code) { plainDones.push_back(code); };
  sync = std::make_unique<SyncCoordinator>(build, panel, pool, h, clock, random);

  request(false);
  EXPECT_EQ(plainAccounts.size(), 1u);
  EXPECT_EQ(plainRestrictions, std::vector<ErrorCode>{ErrorCode::ACCOUNT_BANNED});
  // A restriction that ends the sync is seen twice: once as the restriction and once as the code
  // of the sync's end.
  EXPECT_EQ(plainDones, std::vector<std::optional<ErrorCode>>{ErrorCode::ACCOUNT_BANNED});
  // The hooks hold references to locals of this test, while the fixture's coordinator would live
  // on past them.
  sync.reset();
}

// ---- Endpoint switching -----------------------------------------------------------------------

TEST_F(SyncTest, OnlyFailuresOfTheEndpointMoveToTheNextOne) {
  struct Case {
    PanelOp failing;
    ErrorCode code;
    bool nextTried;
  };
  // A code that marks the endpoint as unable to serve moves on from whichever step it came. The
  // others would not be cured by another endpoint, so the sync fails with them at once.
  constexpr Case kCases[] = {
      {PanelOp::FetchAccount, ErrorCode::CONTROL_UNAVAILABLE, true},
      {PanelOp::FetchAccount, ErrorCode::SUBSCRIPTION_INVALID, true},
      {PanelOp::FetchSubscriptionDescriptor, ErrorCode::SUBSCRIPTION_INVALID, true},
      {PanelOp::FetchNodes, ErrorCode::CONTROL_UNAVAILABLE, true},
      {PanelOp::FetchAccount, ErrorCode::INVALID_INPUT, false},
      {PanelOp::FetchAccount, ErrorCode::CONFIGURATION_REQUIRED, false},
      {PanelOp::FetchAccount, ErrorCode::RATE_LIMITED, false},
      {PanelOp::FetchSubscriptionDescriptor, ErrorCode::INVALID_INPUT, false},
      {PanelOp::FetchNodes, ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.failing)) + " " + codeText(c.code));
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    const std::string otherURL = "https://sub.example.com/other";
    // The second endpoint's descriptor names another URL, so each endpoint has its own body.
    panel->account(testAccount());
    panel->descriptor(testDescriptor(otherURL), "api-2");
    panel->nodes(std::string("body"));
    // `api-1` answers up to the step under test and fails there, while `api-2` can serve the whole
    // sync.
    switch (c.failing) {
      case PanelOp::FetchAccount:
        panel->account(NewAppError(c.code), "api-1");
        panel->descriptor(testDescriptor(), "api-1");
        break;
      case PanelOp::FetchSubscriptionDescriptor:
        panel->descriptor(NewAppError(c.code), "api-1");
        break;
      default:
        panel->descriptor(testDescriptor(), "api-1");
        // Node answers are chosen by URL and not by endpoint, which is why the two descriptors
        // must differ.
        panel->nodes(NewAppError(c.code), testDescriptor().url);
        break;
    }
    request(true);

    std::vector<std::string> expected{"api-1"};
    if (c.nextTried) expected.push_back("api-2");
    // Each attempt begins with the account, so the list of account calls is the list of endpoints
    // tried.
    EXPECT_EQ(panel->accountEndpoints(), expected);
    if (c.nextTried) {
      EXPECT_EQ(lastDone(), "success");
      EXPECT_EQ(sync->blockedUntil(), 0);
      EXPECT_EQ(firstCandidate(), "api-2") << "the endpoint that answered goes first";
    } else {
      EXPECT_EQ(lastDone(), codeText(c.code));
      EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
    }
  }
}

TEST_F(SyncTest, AnAccountOfAnotherUserCountsAsAnEndpointFailure) {
  Account other = testAccount();
  // The session belongs to `acc-1`. A valid answer for `acc-2` is treated like a failing endpoint,
  // and the sync goes on to `api-2`.
  other.accountId = "acc-2";
  panel->account(other, "api-1");
  answerDefaults();
  request(false);
  EXPECT_EQ(panel->accountEndpoints(), (std::vector<std::string>{"api-1", "api-2"}));
  ASSERT_EQ(accounts.size(), 1u) << "the foreign account is never handed on";
  EXPECT_EQ(accounts[0].accountId, "acc-1");
  EXPECT_EQ(lastDone(), "success");
}

TEST_F(SyncTest, WhenEveryEndpointFailsTheLastErrorIsReported) {
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE), "api-1");
  panel->account(NewAppError(ErrorCode::SUBSCRIPTION_INVALID), "api-2");
  request(false);
  EXPECT_EQ(panel->accountEndpoints(), (std::vector<std::string>{"api-1", "api-2"}));
  EXPECT_EQ(lastDone(), "SUBSCRIPTION_INVALID");
  // Two endpoints failed, but within one sync, so this is the first delay and not the doubled one.
  EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
}

// With delays of 30 s and 60 s the three syncs start at 0, 30 and 90 s. The third blocks the
// endpoint until 150 s and the sync itself until 210 s, so the endpoint is offered again while
// syncs are still refused.
TEST_F(SyncTest, EveryFailedSyncMarksTheEndpointOnceAndTheThirdBlocksIt) {
  build.apiEndpoints = {{"api-1", "https://a.example.com", 10}};
  rebuild();
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(firstCandidate(), "api-1");
    request(false);
    EXPECT_EQ(panel->count(PanelOp::FetchAccount), static_cast<std::size_t>(i + 1));
    // Not after the third failure: the clock has to stay put for the endpoint's block and the
    // sync's block to be compared from the same moment.
    if (i < 2) clock.advance(milliseconds(blockedFor()));
  }
  // The third mark blocks the endpoint for 60 s, within the sync's own back-off of 120 s.
  EXPECT_EQ(firstCandidate(), "");
  EXPECT_EQ(blockedFor(), 120000);
  clock.advance(seconds(60));
  EXPECT_EQ(firstCandidate(), "api-1");
}

// The same `SUBSCRIPTION_INVALID` or `CONTROL_UNAVAILABLE` from a panel call would move to the
// next endpoint. Coming from the parse or the commit it does not, since this endpoint has done its
// part.
TEST_F(SyncTest, FailuresAfterTheBodyIsInStayWithTheEndpoint) {
  struct Case {
    const char* name;
    bool parseFails;
    ErrorCode code;
  };
  constexpr Case kCases[] = {
      {"parse refuses the body", true, ErrorCode::SUBSCRIPTION_INVALID},
      {"parse fails otherwise", true, ErrorCode::CONTROL_UNAVAILABLE},
      {"commit fails to store", false, ErrorCode::STORAGE_FAILED},
      {"commit fails otherwise", false, ErrorCode::CONTROL_UNAVAILABLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    answerDefaults();
    const ErrorCode code = c.code;
    onParse = nullptr;
    onCommit = nullptr;
    if (c.parseFails) {
      onParse = [code]() -> Result<ParsedNodes> { return NewAppError(code); };
    } else {
      onCommit = [code]() -> Status { return NewAppError(code); };
    }
    request(true);
    EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
    EXPECT_EQ(lastDone(), codeText(c.code));
    EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
  }
}

// In the third case the refused download and its retry take two descriptors from `api-1`, and the
// switch to `api-2` takes one more, which makes 3. The retry is spent on the same endpoint, so the
// account is not fetched again for it.
TEST_F(SyncTest, ARefusedSubscriptionCredentialIsRetriedOnceWithAFreshDescriptor) {
  struct Case {
    const char* name;
    std::vector<Result<std::string>> answers;
    std::string outcome;
    std::size_t descriptors;
    std::vector<std::string> endpoints;
  };
  const Error refused = NewAppError(ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID);
  const Case cases[] = {
      {"the retry succeeds", {refused, std::string("body")}, "success", 2, {"api-1"}},
      {"refused again", {refused, refused}, "SUBSCRIPTION_CREDENTIAL_INVALID", 2, {"api-1"}},
      {"the retry meets an endpoint failure",
       {refused, NewAppError(ErrorCode::CONTROL_UNAVAILABLE), std::string("body")},
       "success",
       3,
       {"api-1", "api-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    panel->account(testAccount());
    panel->descriptor(testDescriptor());
    // Queued in order: one answer is used up by each download, whichever endpoint asks for it.
    for (const auto& answer : c.answers) panel->nodes(answer);
    request(true);
    EXPECT_EQ(lastDone(), c.outcome);
    EXPECT_EQ(panel->count(PanelOp::FetchSubscriptionDescriptor), c.descriptors);
    // Equal counts show that no download reuses an earlier descriptor.
    EXPECT_EQ(panel->count(PanelOp::FetchNodes), c.descriptors);
    EXPECT_EQ(panel->accountEndpoints(), c.endpoints);
  }
}

// ---- Time limits ------------------------------------------------------------------------------

TEST_F(SyncTest, RunningOutOfTheBudgetBeforeTheBodyIsAPanelFailure) {
  constexpr PanelOp kSlow[] = {PanelOp::FetchAccount, PanelOp::FetchSubscriptionDescriptor,
                               PanelOp::FetchNodes};
  for (PanelOp op : kSlow) {
    SCOPED_TRACE(static_cast<int>(op));
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    commits.clear();
    answerDefaults();
    // 21 s pass inside the call, one more than the budget, so the sync finds its time spent
    // although the panel has an answer ready.
    panel->takes(op, seconds(21));
    request(true);
    EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"})
        << "no endpoint is tried once the budget is spent";
    EXPECT_TRUE(commits.empty());
    // Running out of time is reported as a panel failure, not as "CANCELLED": nobody abandoned the
    // sync, so it also starts a back-off.
    EXPECT_EQ(lastDone(), "CONTROL_UNAVAILABLE");
    EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
  }
}

// Each account call takes 6 s. The second one starts with 20 - 6 = 14 s left, and the download,
// after another 6 s and a descriptor that costs nothing, with 8 s.
TEST_F(SyncTest, EndpointAttemptsShareOneBudget) {
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE), "api-1");
  answerDefaults();
  panel->takes(PanelOp::FetchAccount, seconds(6));
  request(true);
  std::vector<testing::PanelCall> calls = panel->calls(PanelOp::FetchAccount);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].timeLeft, seconds(14));
  EXPECT_EQ(panel->calls(PanelOp::FetchNodes).at(0).timeLeft, seconds(8));
  EXPECT_EQ(lastDone(), "success");
}

TEST_F(SyncTest, TheBudgetNoLongerAppliesOnceTheBodyIsIn) {
  answerDefaults();
  // 19 of the 20 s are used by the download; the commit then takes 25 s more. The sync is 44 s
  // long and still succeeds, because only the time up to the body counts.
  panel->takes(PanelOp::FetchNodes, seconds(19));
  onCommit = [this] {
    clock.advance(seconds(25));
    return okStatus();
  };
  request(true);
  EXPECT_EQ(commits.size(), 1u);
  EXPECT_EQ(lastDone(), "success");
  EXPECT_EQ(firstCandidate(), "api-1");
}

TEST_F(SyncTest, AParseRunningPastItsBoundRefusesTheSubscription) {
  answerDefaults();
  onParse = [this]() -> Result<ParsedNodes> {
    // 4 s is past the 3 s bound, so the nodes returned below are discarded even though the parse
    // itself succeeded.
    clock.advance(seconds(4));
    ParsedNodes parsed;
    parsed.nodes = {testNode()};
    return parsed;
  };
  request(true);
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
  EXPECT_EQ(lastDone(), "SUBSCRIPTION_INVALID");
  EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
}

// ---- Back-off ---------------------------------------------------------------------------------

TEST_F(SyncTest, ConsecutiveFailuresBackOffExponentiallyUpToFiveMinutes) {
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  // Each failure doubles the delay: 30, 60, 120 and 240 s. The fifth would be 480 s and is held at
  // 300 s, as are all after it.
  constexpr std::int64_t kNominal[] = {30000, 60000, 120000, 240000, 300000, 300000, 300000};
  for (std::int64_t expected : kNominal) {
    SCOPED_TRACE(expected);
    request(false);
    EXPECT_EQ(lastDone(), "CONTROL_UNAVAILABLE");
    EXPECT_EQ(blockedFor(), expected);
    // Moves exactly to the end of the block. The next round then reports a panel failure and not
    // "RATE_LIMITED", so the end itself is no longer blocked.
    clock.advance(milliseconds(blockedFor()));
  }
}

TEST_F(SyncTest, ASuccessResetsTheBackOff) {
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  panel->account(testAccount());
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  // One endpoint, so that each sync uses up exactly one of the four queued answers.
  build.apiEndpoints = {{"api-1", "https://a.example.com", 10}};
  rebuild();
  // The third sync succeeds and leaves no block. The fourth failure then starts again at 30 s;
  // without the reset it would continue at 120 s.
  const std::int64_t kExpected[] = {30000, 60000, 0, 30000};
  for (std::int64_t expected : kExpected) {
    SCOPED_TRACE(expected);
    request(false);
    EXPECT_EQ(blockedFor(), expected);
    clock.advance(milliseconds(blockedFor()));
  }
  EXPECT_EQ(panel->count(PanelOp::FetchAccount), 4u);
}

// The value moves the delay between 90 % and 110 % of its nominal 30 s. Zero gives 27000 ms, 2^52,
// half of the range, gives 30000, and 2^53 - 1 rounds to 33000. The last case sets only bits 53 to
// 63, which are dropped, so it counts as zero.
TEST_F(SyncTest, TheDelayIsJitteredByTheLow53BitsOfARandomValue) {
  struct Case {
    const char* name;
    std::string bytes;  // little-endian
    std::int64_t delay;
  };
  const Case cases[] = {
      {"zero", std::string(8, '\0'), 27000},
      {"middle", kMidJitter, 30000},
      {"largest", std::string("\xff\xff\xff\xff\xff\xff\x1f\x00", 8), 33000},
      {"only bits above the low 53", std::string("\0\0\0\0\0\0\xe0\xff", 8), 27000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedRandom jitter(c.bytes);
    panel = std::make_shared<FakePanel>(clock);
    panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
    sync = std::make_unique<SyncCoordinator>(build, panel, pool, hooks(), clock, jitter);
    request(false);
    EXPECT_EQ(blockedFor(), c.delay);
    // `jitter` is a local of this loop and must outlive the coordinator that refers to it.
    sync.reset();
  }
}

// Jitter is optional: without a random value the delay is used as it is, and the sync still ends
// with its own error.
TEST_F(SyncTest, AFailingRandomSourceGivesTheNominalDelay) {
  FailingRandom broken;
  panel->account(NewAppError(ErrorCode::CONTROL_UNAVAILABLE));
  sync = std::make_unique<SyncCoordinator>(build, panel, pool, hooks(), clock, broken);
  request(false);
  EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
  sync.reset();
}

// A refused request counts as a further failure, and the later of the old end and the new one is
// kept. Ten seconds in, the second back-off would end at 10 + 60 = 70 s: past the first case's 30
// s, but well before the panel's 600 s.
TEST_F(SyncTest, ARequestWhileBlockedSendsNothingAndExtendsTheBlock) {
  struct Case {
    const char* name;
    Error first;
    std::int64_t firstBlock;
    std::int64_t after;  // blocked time after the second request, made 10 s later
  };
  const Case cases[] = {
      // 20 s were left; the next back-off (60 s) is longer.
      {"an ordinary failure", NewAppError(ErrorCode::CONTROL_UNAVAILABLE), 30000, 60000},
      // The panel's 600 s delay: 590 s left, longer than the next back-off.
      {"the panel's retry delay", NewRateLimited(600000), 600000, 590000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    build.apiEndpoints = {{"api-1", "https://a.example.com", 10}};
    rebuild();
    dones.clear();
    panel->account(c.first);
    // A good answer is waiting, so a request that was wrongly sent would show up as a success.
    panel->account(testAccount());
    request(false);
    EXPECT_EQ(blockedFor(), c.firstBlock);
    clock.advance(seconds(10));
    request(false);
    EXPECT_EQ(panel->count(PanelOp::FetchAccount), 1u) << "nothing is sent while blocked";
    EXPECT_EQ(lastDone(), "RATE_LIMITED");
    EXPECT_EQ(blockedFor(), c.after);
  }
}

// ---- Restrictions -----------------------------------------------------------------------------

TEST_F(SyncTest, ARestrictedAccountIsReportedAndEndsTheSync) {
  struct Case {
    const char* name;
    void (*change)(Account&);
    std::vector<ErrorCode> restricted;  // through RestrictCurrent
    std::string outcome;
    std::size_t descriptors;
  };
  const Case cases[] = {
      {"banned",
       [](Account& a) { a.banned = "yes"; },
       {ErrorCode::ACCOUNT_BANNED},
       "ACCOUNT_BANNED",
       0},
      {"session invalid, reported once",
       [](Account& a) { a.sessionStatus = "invalid"; },
       {ErrorCode::AUTH_INVALID},
       "AUTH_INVALID",
       0},
      {"expired",
       [](Account& a) { a.expiresAt = "2023-11-14T22:13:20Z"; },
       {ErrorCode::ACCOUNT_EXPIRED},
       "ACCOUNT_EXPIRED",
       0},
      {"service not known to be allowed",
       [](Account& a) { a.serviceAllowed = "unknown"; },
       {},
       "NO_SERVICE",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    restrictions.clear();
    commits.clear();
    Account account = testAccount();
    c.change(account);
    panel->account(account);
    panel->descriptor(testDescriptor());
    panel->nodes(std::string("body"));
    request(true);
    EXPECT_EQ(restrictions, c.restricted);
    EXPECT_EQ(panel->count(PanelOp::FetchSubscriptionDescriptor), c.descriptors);
    // The restriction belongs to the account, so the second endpoint is not asked.
    EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(lastDone(), c.outcome);
    EXPECT_EQ(blockedFor(), kSyncFirstBackoffMs);
  }
}

TEST_F(SyncTest, AnAccountExpiringDuringTheParseIsRefusedWithoutAReport) {
  Account account = testAccount();
  // Still valid when the account is fetched, but over once the parse has taken 2 s, which is
  // within its own 3 s bound. The expiry is therefore found after the parse; it is the sync's
  // outcome, but goes to no restriction hook.
  account.expiresAt = "2023-11-14T22:13:21Z";  // one second after the start
  panel->account(account);
  panel->descriptor(testDescriptor());
  panel->nodes(std::string("body"));
  onParse = [this]() -> Result<ParsedNodes> {
    clock.advance(seconds(2));
    return ParsedNodes{};
  };
  request(true);
  EXPECT_TRUE(restrictions.empty());
  EXPECT_TRUE(commits.empty());
  EXPECT_EQ(lastDone(), "ACCOUNT_EXPIRED");
}

TEST_F(SyncTest, AnInvalidSessionFromThePanelEndsTheLogin) {
  panel->account(NewAppError(ErrorCode::AUTH_INVALID));
  // As the controller does: the session goes and the sync is cancelled.
  onRestrict = [this] {
    setSession(std::nullopt);
    // Called from inside a hook, on the coordinator's own task. This works because `Cancel` only
    // marks the sync as abandoned and does not wait for it to end.
    sync->Cancel();
  };
  request(true);
  EXPECT_EQ(restrictions, std::vector<ErrorCode>{ErrorCode::AUTH_INVALID});
  EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
  // The code reaches the controller through the restriction alone; the sync has been cancelled by
  // then and reports no end of its own.
  EXPECT_EQ(doneCount(), 0u);
  EXPECT_EQ(sync->blockedUntil(), 0);
}

TEST_F(SyncTest, AStaleAnswerOfTheControllerCancelsTheSyncWithoutBackOff) {
  struct Case {
    const char* name;
    bool acceptAccount;
    bool acceptRestriction;
    bool banned;
  };
  constexpr Case kCases[] = {
      {"account refused", false, true, false},
      {"restriction refused", true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    rebuild();
    dones.clear();
    acceptAccounts = c.acceptAccount;
    // "gen-0" matches no session here, so the hook answers false, as a controller does for an
    // older login.
    generationAtRestrict = c.acceptRestriction ? "gen-1" : "gen-0";
    Account account = testAccount();
    if (c.banned) account.banned = "yes";
    panel->account(account);
    request(true);
    EXPECT_EQ(panel->count(PanelOp::FetchSubscriptionDescriptor), 0u);
    EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
    // Unlike after a `Cancel`, the login is unchanged and the sync still current, so its end is
    // reported, though without a back-off.
    EXPECT_EQ(lastDone(), "CANCELLED");
    EXPECT_EQ(sync->blockedUntil(), 0);
  }
}

// ---- Cancellation and staleness ---------------------------------------------------------------

TEST_F(SyncTest, ASyncThatIsNoLongerCurrentEndsSilently) {
  enum class Event { Cancel, Logout, NewLogin };
  struct Case {
    const char* name;
    PanelOp during;  // the panel call the event happens in (when `where` is 0)
    Event event;
    int where;  // 0: inside the panel call, 1: inside the parse, 2: inside the commit
    std::size_t commits;
  };
  constexpr Case kCases[] = {
      {"cancel while the account is fetched", PanelOp::FetchAccount, Event::Cancel, 0, 0},
      {"cancel while the body is fetched", PanelOp::FetchNodes, Event::Cancel, 0, 0},
      {"logout while the body is fetched", PanelOp::FetchNodes, Event::Logout, 0, 0},
      {"new login while the account is fetched", PanelOp::FetchAccount, Event::NewLogin, 0, 0},
      {"cancel while parsing", PanelOp::FetchNodes, Event::Cancel, 1, 0},
      {"new login while parsing", PanelOp::FetchNodes, Event::NewLogin, 1, 0},
      {"cancel while committing", PanelOp::FetchNodes, Event::Cancel, 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    panel = std::make_shared<FakePanel>(clock);
    // An earlier case may have logged out or changed the generation.
    setSession(testSession());
    rebuild();
    dones.clear();
    commits.clear();
    accounts.clear();
    answerDefaults();
    const Event event = c.event;
    auto act = [this, event] {
      switch (event) {
        case Event::Cancel:
          sync->Cancel();
          break;
        case Event::Logout:
          setSession(std::nullopt);
          break;
        case Event::NewLogin:
          setSession(testSession("gen-2"));
          break;
      }
    };
    onParse = nullptr;
    onCommit = nullptr;
    if (c.where == 0) panel->during(c.during, act);
    if (c.where == 1) {
      onParse = [act]() -> Result<ParsedNodes> {
        act();
        return ParsedNodes{};
      };
    }
    if (c.where == 2) {
      onCommit = [act] {
        act();
        return okStatus();
      };
    }
    request(true);
    // A cancel during the commit comes too late to stop the snapshot, which has already been
    // handed over; it only suppresses the report.
    EXPECT_EQ(commits.size(), c.commits);
    if (c.during == PanelOp::FetchAccount) {
      EXPECT_TRUE(accounts.empty());
    }
    // Losing currency is no endpoint failure, so `api-2` stays untouched.
    EXPECT_EQ(panel->accountEndpoints(), std::vector<std::string>{"api-1"});
    EXPECT_EQ(doneCount(), 0u);
    EXPECT_EQ(sync->blockedUntil(), 0);
  }
}

TEST_F(SyncTest, ACancelledSyncLeavesTheNextOneAlone) {
  answerDefaults();
  panel->during(PanelOp::FetchAccount, [this] { sync->Cancel(); });
  request(false);
  EXPECT_EQ(doneCount(), 0u);
  // Removes the action, which would otherwise cancel the second sync as well.
  panel->during(PanelOp::FetchAccount, nullptr);
  request(true);
  EXPECT_EQ(lastDone(), "success");
  EXPECT_EQ(commits.size(), 1u);
}

TEST_F(SyncTest, ARequestWhoseContextEndsReturnsCancelledAndTheSyncGoesOn) {
  answerDefaults();
  CancelSource caller;
  // The caller gives up while the sync is held inside the panel (so the sync cannot end first
  // and be the answer); the sync carries on to its end once released.
  panel->hold(PanelOp::FetchAccount);
  // Needs its own thread, because this one is blocked in `Request`. It waits until the sync is
  // inside the panel before it gives up.
  std::thread giveUp([&] {
    panel->entered(PanelOp::FetchAccount).asContext().wait();
    caller.cancel();
  });
  Status status = sync->Request(caller.context(), true);
  giveUp.join();
  EXPECT_EQ(failureCode(status), ErrorCode::CANCELLED);
  // The sync still ends: a later request waits for it or starts after it.
  panel->release(PanelOp::FetchAccount);
  // Whether this joins the full sync or starts one after it, the full sync has ended when it
  // returns, so `commits` can be read. An account sync commits nothing, which leaves exactly one.
  request(false);
  EXPECT_EQ(commits.size(), 1u);
}

}  // namespace
}  // namespace kestrove::desktop
