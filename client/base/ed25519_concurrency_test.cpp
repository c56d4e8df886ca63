// One private key signing, and one public key verifying, on several threads at once, as the
// helper's connections and the client's exchanges do; these also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/base/ed25519.h"

namespace kestrove {
namespace {

TEST(Ed25519Concurrency, OneKeyAndItsCopiesSignOnManyThreads) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  const Ed25519PublicKey pub = key->publicKey();
  const std::string expected = key->sign("hello").value();
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads share the key itself, half hold copies of it.
    threads.emplace_back([&, t, copy = *key] {
      const Ed25519PrivateKey& signer = t % 2 == 0 ? *key : copy;
      for (int i = 0; i < kRounds; ++i) {
        Result<std::string> signature = signer.sign("hello");
        // Ed25519 signatures are deterministic: every one must be the same, and valid.
        if (!signature.ok() || *signature != expected || !pub.verify("hello", *signature)) {
          ++bad[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[static_cast<std::size_t>(t)], 0) << t;
}

// One verifier and its copies checking signatures on several threads at once, as the heartbeat,
// connection steps and relayed requests do with the helper's key.
TEST(Ed25519Concurrency, OneVerifierAndItsCopiesVerifyOnManyThreads) {
  const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  const std::string good = key.sign("hello").value();
  const std::string other = key.sign("other").value();
  const Ed25519Verifier verifier(key.publicKey());
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = verifier] {
      const Ed25519Verifier& checker = t % 2 == 0 ? verifier : copy;
      for (int i = 0; i < kRounds; ++i) {
        if (!checker.verify("hello", good) || checker.verify("hello", other)) {
          ++bad[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[static_cast<std::size_t>(t)], 0) << t;
}

}  // namespace
}  // namespace kestrove
