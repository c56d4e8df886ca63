/*
 * Races eight threads through the first Key(true) of a fresh provider, 25 times over, and checks
 * that they all end up with one stored key.
 */
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/secret.h"
#include "client/desktop/testing/fake_credential_store.h"

namespace kestrove::desktop {
namespace {

TEST(KeyProviderConcurrency, ConcurrentFirstCallsCreateOneKey) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto store = std::make_shared<FakeCredentialStore>();
    systemKeyProvider provider("com.kestrove.network", store);
    std::latch start(kThreads);
    std::vector<std::string> keys(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // The latch releases the threads together, so that they are likely to meet while nothing
        // is cached yet.
        start.arrive_and_wait();
        Result<std::string> key = provider.Key(true);
        // Each thread writes its own element, so no lock is needed; a failed call leaves an empty
        // string, which the length check below catches.
        if (key.ok()) keys[static_cast<std::size_t>(i)] = *key;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(store->writes(), 1);
    EXPECT_EQ(store->maxConcurrentCalls(), 1);
    for (const std::string& key : keys) {
      EXPECT_EQ(key.size(), 32u);
      EXPECT_EQ(key, keys[0]);
    }
  }
}

}  // namespace
}  // namespace kestrove::desktop
