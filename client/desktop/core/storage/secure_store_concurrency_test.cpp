/*
 * Runs six threads against one encrypted store, each mixing saves, loads, clears and mode reads,
 * to show that the store's operations do not interleave. Each saved record carries the same number
 * in two separate fields, so a load that combined two saves would show a mismatch. Threads count
 * their failures in an atomic, which is checked after all have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/storage/secure_store.h"
#include "client/base/testing/scratch_dir.h"

namespace kestrove::desktop {
namespace {

// Returns the same 32 bytes whatever the argument, so a file sealed by one thread opens in another
// and the store has no cause to lock.
class FixedKey final : public KeyProvider {
 public:
  Result<std::string> Key(bool) override { return std::string(32, '\x33'); }
};

Persisted record(int n) {
  Persisted p;
  p.schemaVersion = 1;
  p.productId = "kestrove-network";
  p.environment = "production";
  p.session = Session{"account-1", "user@example.com", "token-" + std::to_string(n),
                      "0f8fad5b-d9cb-469f-a165-70867728950e"};
  p.timeUpper = 1'700'000'000'000 + n;
  return p;
}

// Saves, loads, clears and mode reads from many threads on one store: every load sees a whole
// record that some save wrote (or none after a clear), and nothing races.
TEST(SecureStoreConcurrency, OperationsOnOneStoreAreSerialised) {
  ScratchDir dir;
  SecureStore store(dir.file("session.v2.enc"), std::make_shared<FixedKey>());
  constexpr int kThreads = 6;
  constexpr int kIterations = 30;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kIterations; ++i) {
        // The number is unique to a thread and step, since steps stay below 1000: thread 2 at step
        // 5 writes 2005.
        const int n = t * 1000 + i;
        switch ((t + i) % 4) {
          case 0:
          case 1:
            if (auto s = store.Save(record(n), nullptr); !s.ok()) {
              ++failures;
              ADD_FAILURE() << "save: " << s.error().describe();
            }
            break;
          case 2: {
            Result<std::optional<Persisted>> loaded = store.Load();
            if (!loaded.ok()) {
              ++failures;
              ADD_FAILURE() << "load: " << loaded.error().describe();
            } else if (loaded->has_value() &&
                       (*loaded)->session.token !=
                           "token-" + std::to_string((*loaded)->timeUpper - 1'700'000'000'000)) {
              ++failures;
              ADD_FAILURE() << "torn record";
            }
            break;
          }
          default:
            // This branch needs t + i to leave 3 modulo 4, so a step of 3, 11, 19 or 27 gets here
            // only in threads 0 and 4. That makes eight clears in all; the other visits read the
            // mode.
            if (i % 8 == 3) {
              if (auto s = store.Clear(); !s.ok()) {
                ++failures;
                ADD_FAILURE() << "clear: " << s.error().describe();
              }
            } else if (auto mode = store.Mode(); mode != "encrypted" && mode != "memory") {
              ++failures;
              ADD_FAILURE() << "mode: " << mode;
            }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The key is always available, so whichever save, load or clear ran last left the store in this
  // mode.
  EXPECT_EQ(store.Mode(), "encrypted");
}

}  // namespace
}  // namespace kestrove::desktop
