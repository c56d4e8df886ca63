// The cryptographic random source seam. Components that need random bytes (keys, nonces, ids,
// credentials) take a `RandomSource&`, so tests can hand them one that fails or repeats itself
// (client/base/testing/fake_random.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "client/base/result.h"

namespace kestrove {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills all of `out` with random bytes, or fails and leaves its content unspecified.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// `n` random bytes from `source`.
Result<std::string> randomBytes(RandomSource& source, std::size_t n);

// The operating system's generator (getrandom(2), blocking only until the kernel's pool has been
// seeded once after boot). Safe to use from many threads at once.
class OsRandom final : public RandomSource {
 public:
  // The system call, replaceable so that tests can make it fail, interrupt it or cut it short.
  using GetrandomFn = std::function<ssize_t(void* buffer, std::size_t length, unsigned flags)>;

  OsRandom();
  explicit OsRandom(GetrandomFn getrandom);

  Status fill(std::span<std::uint8_t> out) override;

 private:
  GetrandomFn getrandom_;
};

// A process-wide `OsRandom` for the composition roots.
OsRandom& osRandom();

}  // namespace kestrove
