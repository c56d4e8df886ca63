/*
 * Checks that filling a buffer with random bytes either completes or ends in an error value. One
 * test calls the real kernel generator; the others drive OsRandom through a scripted system call,
 * whose steps replay interruptions, short reads and failures in order. The last two exercise the
 * fake sources through the same randomBytes path that the real one uses.
 */
#include "client/base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client/base/testing/fake_random.h"

namespace kestrove {
namespace {

TEST(OsRandom, FillsFromTheKernel) {
  OsRandom source;
  std::vector<std::uint8_t> empty;
  // An empty span never enters the fill loop, so it succeeds without a system call.
  EXPECT_TRUE(source.fill(empty).ok());

  Result<std::string> a = randomBytes(source, 64);
  Result<std::string> b = randomBytes(osRandom(), 64);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);  // equal only with probability 2^-512
  EXPECT_NE(*a, std::string(64, '\0'));
}

// A scripted system call: each step either fails with an errno value or delivers up to a number
// of bytes (0 to deliver none). Bytes written count up from 1 so gaps and overlaps show.
class ScriptedGetrandom {
 public:
  struct Step {
    int err;
    std::size_t maxBytes;
  };
  explicit ScriptedGetrandom(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // The returned function captures this object by pointer, so the script must outlive the OsRandom
  // built from it.
  OsRandom::GetrandomFn fn() {
    return [this](void* buffer, std::size_t length, unsigned flags) -> ssize_t {
      EXPECT_EQ(flags, 0u);
      // EIO is not retried by fill, so an overrun ends the test instead of looping.
      if (calls_ >= steps_.size()) {
        ADD_FAILURE() << "called past the script";
        errno = EIO;
        return -1;
      }
      const Step step = steps_[calls_++];
      if (step.err != 0) {
        errno = step.err;
        return -1;
      }
      const std::size_t n = std::min(length, step.maxBytes);
      auto* out = static_cast<std::uint8_t*>(buffer);
      // The counter runs on across calls, so bytes from a later step continue where the earlier
      // step stopped.
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(++written_);
      return static_cast<ssize_t>(n);
    };
  }
  std::size_t calls() const { return calls_; }

 private:
  std::vector<Step> steps_;
  std::size_t calls_ = 0;
  std::size_t written_ = 0;
};

TEST(OsRandom, ContinuesAfterInterruptionsAndShortReads) {
  // Ten bytes are asked for: the steps deliver 1 to 3, then 4 to 7, and the last is cut from 100
  // to the 3 still missing, 8 to 10. The two EINTR steps add calls but no bytes.
  ScriptedGetrandom script({{EINTR, 0}, {0, 3}, {EINTR, 0}, {0, 4}, {0, 100}});
  OsRandom source(script.fn());
  std::vector<std::uint8_t> out(10, 0);
  ASSERT_TRUE(source.fill(out).ok());
  EXPECT_EQ(script.calls(), 5u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i + 1) << "byte " << i;
}

TEST(OsRandom, UnavailableGeneratorIsAnErrorValue) {
  struct Case {
    const char* name;
    std::vector<ScriptedGetrandom::Step> steps;
    const char* message;
  };
  const Case cases[] = {
      {"no system call", {{ENOSYS, 0}}, "random source unavailable"},
      {"failure after a short read", {{0, 5}, {EFAULT, 0}}, "random source unavailable"},
      {"no bytes and no error", {{0, 0}}, "returned no bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedGetrandom script(c.steps);
    OsRandom source(script.fn());
    Result<std::string> got = randomBytes(source, 16);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().firstCode(), std::nullopt);
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << got.error().describe();
    // Equal counts show that fill reached the failing step and did not retry after it.
    EXPECT_EQ(script.calls(), c.steps.size());
  }
}

TEST(FakeRandom, FixedSourceRepeatsItsPatternAcrossFills) {
  FixedRandom source("abc");
  Result<std::string> first = randomBytes(source, 4);
  Result<std::string> second = randomBytes(source, 4);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "abca");
  // The pattern position carries over between fills: the first ended on "a", so the second starts
  // at "b".
  EXPECT_EQ(*second, "bcab");
  EXPECT_EQ(source.fills(), 2);
}

TEST(FakeRandom, FailingSourcePropagatesItsError) {
  FailingRandom coded{Error(ErrorCode::STORAGE_FAILED)};
  Result<std::string> got = randomBytes(coded, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().firstCode(), ErrorCode::STORAGE_FAILED);

  FailingRandom plain;
  got = randomBytes(plain, 16);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().firstCode(), std::nullopt);
  EXPECT_NE(got.error().message().find("random source unavailable"), std::string::npos);
}

}  // namespace
}  // namespace kestrove
