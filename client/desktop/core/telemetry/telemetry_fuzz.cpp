// The telemetry queue file and events: a file that reads as a queue writes back to a file that
// reads as the same queue; whatever an input makes of an event after normalising is either dropped
// or a valid event that the writer can write; a report code check never crashes. Nothing may crash
// on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/json_writer.h"
#include "client/base/strict_json.h"
#include "client/desktop/core/telemetry/telemetry.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  kestrove::Result<TelemetryQueue> queue = DecodeTelemetryQueue(input);
  if (queue.ok()) {
    const std::string written = EncodeTelemetryQueue(queue->install, queue->events);
    kestrove::Result<TelemetryQueue> again = DecodeTelemetryQueue(written);
    check(again.ok());
    check(again->install == queue->install && again->events == queue->events);
  }

  // The input as the fields of an event.
  kestrove::Result<JSONValue> tree = StrictJSON(input, size, kPlainJSON);
  if (tree.ok()) {
    const JSONValue event = normalizeEvent(*tree);
    if (validEvent(event)) {
      kestrove::Result<std::string> text = EncodeJSON(event);
      check(text.ok());
      check(DecodeTelemetryQueue("{\"events\":[" + *text + "]}").ok());
    }
  }

  (void)validReportCode(input.substr(0, 6));
  return 0;
}
