// Random sources for tests: one that repeats a fixed byte pattern (for reproducible keys, ids and
// nonces) and one that always fails (to check that callers pass the failure on).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "client/base/random.h"

namespace kestrove {

// Fills with `pattern` repeated, continuing where the previous fill stopped, so two fills of the
// same size differ unless the pattern's length divides that size. An empty pattern gives zeros.
// For one thread at a time.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::string pattern = std::string(1, '\0')) : pattern_(std::move(pattern)) {}

  Status fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) {
      b = pattern_.empty() ? 0 : static_cast<std::uint8_t>(pattern_[next_++ % pattern_.size()]);
    }
    ++fills_;
    return okStatus();
  }

  // How many times `fill` was called.
  int fills() const { return fills_; }

 private:
  std::string pattern_;
  std::size_t next_ = 0;
  int fills_ = 0;
};

// Fails every fill with `error` (by default the plain error an unavailable generator gives).
class FailingRandom final : public RandomSource {
 public:
  FailingRandom() : error_(Error::plain("random source unavailable: test")) {}
  explicit FailingRandom(Error error) : error_(std::move(error)) {}

  Status fill(std::span<std::uint8_t>) override { return error_; }

 private:
  Error error_;
};

}  // namespace kestrove
