// The probe's reading of a health target's response, which comes from whatever the node's path
// delivers. Properties: it never crashes, it answers only success or "CONNECT_TIMEOUT", the same
// bytes always get the same answer, and a response it accepts still passes when judged again
// with the digest of the body it must then have had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/desktop/core/helper_link/probe_runner.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  const std::string_view response(reinterpret_cast<const char*>(data), size);
  // The empty body's digest, so a short answer can pass.
  const HealthTarget target{"https://a.test/", 204,
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "a"};
  const Status first = judgeProbeResponse(response, target);
  require(first.ok() || first.error().firstCode() == ErrorCode::CONNECT_TIMEOUT);
  const Status again = judgeProbeResponse(response, target);
  require(first.ok() == again.ok());
  if (first.ok()) {
    require(response.starts_with("HTTP/1.") && response.substr(9, 3) == "204");
    require(response.size() <= kProbeResponseLimit);
  }
  HealthTarget other = target;
  other.status = 200;
  const Status otherStatus = judgeProbeResponse(response, other);
  require(!(first.ok() && otherStatus.ok()));
  return 0;
}
