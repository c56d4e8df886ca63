// Strict decoders accept exactly what the encoders write: whatever decodes must re-encode to the
// very same text (hex up to the case of its digits), and nothing may crash or read past the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/encoding.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (Base64Form form : {Base64Form::Standard, Base64Form::StandardUnpadded, Base64Form::Url,
                          Base64Form::UrlUnpadded}) {
    Result<std::string> decoded = base64Decode(text, form);
    if (decoded.ok()) {
      check(base64Encode(*decoded, form) == text);
    } else {
      check(decoded.error().firstCode() == ErrorCode::INVALID_INPUT);
    }
  }

  Result<std::string> hex = hexDecode(text);
  if (hex.ok()) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    check(hexEncode(*hex) == lower);
  } else {
    check(hex.error().firstCode() == ErrorCode::INVALID_INPUT);
  }

  // And the other way round: every byte string survives every encoding.
  for (Base64Form form : {Base64Form::Standard, Base64Form::UrlUnpadded}) {
    Result<std::string> back = base64Decode(base64Encode(text, form), form);
    check(back.ok() && *back == text);
  }
  return 0;
}
