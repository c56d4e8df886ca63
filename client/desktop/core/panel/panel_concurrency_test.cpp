// One adapter serving the sync task and the command task at once: every call works on its own
// request and answer, and each login gets its own generation.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/random.h"
#include "client/desktop/core/panel/panel.h"
#include "client/desktop/core/http/testing/fake_transport.h"

namespace kestrove::desktop {
namespace {

// Drives one V2BoardAdapter from four threads at once to show that concurrent calls do not mix up
// their requests or answers. Each thread logs in, reads the account and fetches the descriptor 25
// times over one shared fake transport, and keeps its failures and session generations in slots of
// its own. The main thread joins them before it reads the slots and asserts, so the slots need no
// lock.
TEST(PanelConcurrency, CallsFromSeveralTasksStayApart) {
  PanelContract contract;
  contract.verified = true;
  contract.branchCommit = "0123456789abcdef0123456789abcdef01234567";
  contract.loginPath = "/api/v1/passport/auth/login";
  contract.accountPath = "/api/v1/user/info";
  contract.descriptorPath = "/api/v1/user/getSubscribe";
  contract.expiryUnit = "seconds";
  contract.activePlanAuthorizesService = true;
  contract.fields = {"email",           "email", "banned", "plan_id",      "expired_at",
                     "transfer_enable", "u",     "d",      "subscribe_url"};
  BuildConfig config;
  config.apiEndpoints = {{"primary", "https://panel.test/", 1}};
  config.trustedSubscriptionOrigins = {"https://sub.test/"};

  auto transport = std::make_shared<testing::FakeTransport>();
  transport->on("/api/v1/passport/auth/login", 200, R"({"data":{"auth_data":"tok"}})");
  transport->on("/api/v1/user/info", 200,
                R"({"data":{"email":"a@b.io","banned":0,"plan_id":1,"expired_at":2000000000,)"
                R"("transfer_enable":100}})");
  transport->on("/api/v1/user/getSubscribe", 200,
                R"({"data":{"email":"a@b.io","plan_id":1,"expired_at":2000000000,)"
                R"("transfer_enable":100,"u":1,"d":2,"subscribe_url":"https://sub.test/s?t=1"}})");
  FakeClock clock;
  // The system random source matters here: the last checks want 100 different generations, which a
  // fixed source could not give.
  V2BoardAdapter panel(config, contract, transport, clock, osRandom());

  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::set<std::string>> generations(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Session session{"a@b.io", "a@b.io", "tok", "g"};
      for (int i = 0; i < kRounds; ++i) {
        Result<Session> s = panel.Login(Context::background(), "primary", "a@b.io", "pw");
        if (s.ok()) generations[t].insert(s->generation);
        Result<Account> a = panel.FetchAccount(Context::background(), "primary", session);
        Result<SubscriptionDescriptor> d =
            panel.FetchSubscriptionDescriptor(Context::background(), "primary", session);
        // Traffic used is u + d = 1 + 2, reported as the text "3", and the URL comes back with an
        // empty flag appended.
        if (!s.ok() || !a.ok() || a->usedBytes != std::optional<std::string>("3") || !d.ok() ||
            d->url != "https://sub.test/s?t=1&flag=") {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  std::set<std::string> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    all.insert(generations[t].begin(), generations[t].end());
  }
  // The sets drop duplicates, so a generation handed out twice, in one thread or across two,
  // leaves fewer than 4 * 25 = 100.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds));
  // A round costs five requests: two for the login, two for the account and one for the
  // descriptor, so 100 rounds make 500.
  EXPECT_EQ(transport->requestCount(), static_cast<std::size_t>(kThreads * kRounds * 5));
}

}  // namespace
}  // namespace kestrove::desktop
