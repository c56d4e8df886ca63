// The session file and the record inside it: a sealed file opens to exactly what was sealed and
// no changed byte ever opens; whatever record the strict reader accepts re-encodes to a record
// that reads back equal. Nothing may crash on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/model/records.h"
#include "client/desktop/core/storage/session_file.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string key(32, '\x11');
  const std::string nonce(12, '\x22');

  // The input as a file of its own.
  Result<std::string> opened = openSessionFile(key, input);
  check(opened.ok() || CodeOf(opened.error()) == ErrorCode::STORAGE_LOCKED);

  // The input as a plaintext: sealing and opening give it back; one changed byte locks.
  Result<std::string> sealed = sealSessionFile(key, nonce, input);
  check(sealed.ok());
  Result<std::string> roundTrip = openSessionFile(key, *sealed);
  check(roundTrip.ok() && *roundTrip == input);
  std::string damaged = *sealed;
  const std::size_t at = size == 0 ? 0 : (data[0] * 131u + size) % damaged.size();
  damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
  check(CodeOf(openSessionFile(key, damaged).error()) == ErrorCode::STORAGE_LOCKED);

  // The input as the record inside.
  Persisted record;
  if (DecodeStrict(input, record, 33554432).ok()) {
    Result<std::string> encoded = EncodeJSON(record);
    check(encoded.ok());
    Persisted again;
    check(DecodeStrict(*encoded, again, 33554432).ok());
    check(again == record);
  }
  return 0;
}
