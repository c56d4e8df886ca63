#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/helper/os/process.h"

namespace kestrove::helper {
namespace {

// Children started at the same time from several threads must not inherit each other's pipes:
// a child holding another run's output open would keep that run waiting for its end.
TEST(RunConcurrency, ParallelRunsGetTheirOwnInputAndOutput) {
  SystemClock clock;
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        const std::string input = std::to_string(t) + ":" + std::to_string(i);
        const Result<std::string> out =
            run(Context::background(), "/bin/cat", input, {}, {"PATH=/usr/bin:/bin"}, clock);
        if (!out.ok() || *out != input) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0);
}

}  // namespace
}  // namespace kestrove::helper
