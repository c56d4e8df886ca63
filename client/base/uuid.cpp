/*
 * Turns 16 bytes from the caller's random source into UUID text, and ends the process if the
 * source fails.
 */
#include "client/base/uuid.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "client/base/encoding.h"

namespace kestrove {

std::string newUUID(RandomSource& source) {
  std::array<std::uint8_t, 16> b{};
  if (Status filled = source.fill(b); !filled.ok()) {
    std::fprintf(stderr, "fatal: no random bytes for a UUID: %s\n",
                 filled.error().describe().c_str());
    std::abort();
  }
  // The masks keep the low bits random: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = hexEncode(std::span<const std::uint8_t>(b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace kestrove
