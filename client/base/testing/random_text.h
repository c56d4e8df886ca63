// Texts for holding a hand-written check to the pattern it stands for: characters drawn from an
// alphabet by a seeded generator, so that a failure repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace kestrove {

class RandomText {
 public:
  explicit RandomText(std::uint32_t seed) : random_(seed) {}

  // Up to `longest` characters, each any of `alphabet`.
  std::string operator()(std::string_view alphabet, std::size_t longest) {
    std::string out(below(longest + 1), ' ');
    for (char& c : out) c = alphabet[below(alphabet.size())];
    return out;
  }

  // A number from 0 to `bound` - 1.
  std::size_t below(std::size_t bound) { return random_() % bound; }

 private:
  std::mt19937 random_;
};

}  // namespace kestrove
