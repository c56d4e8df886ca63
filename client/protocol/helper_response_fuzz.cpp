// The client's reading of a reply line from whatever answers on the helper's socket. Properties:
// reading never crashes and refuses only with "INVALID_INPUT"; a reply that reads is written back
// by the helper's writer to a line that reads to the same reply; the client's reply check answers
// only with "COMPONENTS_UNAVAILABLE"; a signature check never crashes.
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

  Response reply;
  const Status read = decodeResponse(line, reply);
  if (!read.ok()) {
    require(read.error().firstCode() == ErrorCode::INVALID_INPUT);
    return 0;
  }
  const Result<std::string> written = encodeResponseLine(reply);
  require(written.ok() && !written->empty() && written->back() == '\n');
  Response back;
  require(decodeResponse(std::string_view(*written).substr(0, written->size() - 1), back).ok());
  const Result<std::string> again = encodeResponseLine(back);
  require(again.ok() && *again == *written);

  const Status checked = checkResponse(reply, std::string(48, 'a'), "kestrove-network",
                                       std::string(64, '0'));
  require(checked.ok() || checked.error().firstCode() == ErrorCode::COMPONENTS_UNAVAILABLE);
  static const Ed25519PublicKey key = Ed25519PrivateKey::generate().value().publicKey();
  (void)verifyHelloSignature(key, reply.signature, std::string(48, 'a'), "kestrove-network",
                             std::string(64, '0'));
  return 0;
}
