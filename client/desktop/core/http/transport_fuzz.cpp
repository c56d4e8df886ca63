// Properties of reading a "retry-after" value from a server: any text gives a delay between one
// second and 2^53 - 1 milliseconds, and the answer does not depend on anything but the text and
// the time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/desktop/core/http/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t kNow = 1797379200000;
  const std::int64_t delay = kestrove::desktop::RetryAfter(text, kNow);
  if (delay < 1000 || delay > 9007199254740991) std::abort();
  if (kestrove::desktop::RetryAfter(text, kNow) != delay) std::abort();
  return 0;
}
