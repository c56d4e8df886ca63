// The stand-in core's configuration reader on arbitrary input: no crash, hang or sanitizer
// report, and whatever it accepts is a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/base/strict_json.h"
#include "tools/standin-core/core_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = kestrove::standin::ReadCoreConfig(input);
  if (config.ok()) {
    auto tree = kestrove::StrictJSON(input, kestrove::standin::kMaxConfigBytes);
    if (!tree.ok() || !tree->isObject()) std::abort();
  }
  return 0;
}
