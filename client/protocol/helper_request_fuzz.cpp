// The helper's reading of a line from any local process. Properties:
// - reading never crashes, and a refusal is always "INVALID_INPUT";
// - a request that reads writes canonically, and those bytes read back to the same request
//   (so what the client writes is what the helper reads);
// - the checks run on what was read (hello, envelope, candidate) never crash, and they answer
//   only with their own codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/protocol/helper_wire.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::protocol;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  Request request;
  const Status read = decodeRequest(line, request);
  if (!read.ok()) {
    require(read.error().firstCode() == ErrorCode::INVALID_INPUT);
    return 0;
  }

  const Result<std::string> bytes = EncodeJSON(request);
  require(bytes.ok());
  Request back;
  require(decodeRequest(*bytes, back).ok());
  const Result<std::string> again = EncodeJSON(back);
  require(again.ok() && *again == *bytes);

  const Status hello = checkHello(request, "kestrove-network");
  require(hello.ok() || hello.error().firstCode() == ErrorCode::INVALID_INPUT);
  if (hello.ok()) require(validToken(*request.challenge));
  const Status envelope = checkEnvelope(request, "kestrove-network");
  require(envelope.ok() || envelope.error().firstCode() == ErrorCode::COMPONENTS_UNAVAILABLE);

  if (request.candidate) {
    const Status valid = validateCandidate(request.candidate, 1'800'000'000'000);
    if (!valid.ok()) {
      const auto code = valid.error().firstCode();
      require(code == ErrorCode::INVALID_INPUT || code == ErrorCode::NO_COMPATIBLE_NODES);
    }
  }
  return 0;
}
