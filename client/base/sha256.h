// SHA-256 over the system's OpenSSL, one-shot and streaming, and the constant-time comparison
// that digests, signatures and other secrets-derived values must be compared with.
//
// OpenSSL can fail (no usable provider, no memory); such failures come back as plain error
// values, never as crashes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/base/result.h"

struct evp_md_ctx_st;

namespace kestrove {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Result<Sha256Digest> sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal digits.
Result<std::string> sha256Hex(std::string_view bytes);

// A digest over data that arrives in pieces:
//   Sha256 hash;
//   KN_TRY(hash.update(chunk));  ...
//   KN_ASSIGN_OR_RETURN(Sha256Digest digest, hash.finish());
// A failure (also one while setting up) is returned by every later call. `finish` ends the
// hash; calls after it fail.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Status update(std::string_view bytes);
  Status update(std::span<const std::uint8_t> bytes);
  Result<Sha256Digest> finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
  Status state_;
};

// Whether the two byte strings are equal, taking the same time for every content of a given
// length. Lengths are not secret: strings of different lengths are unequal at once.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestrove
