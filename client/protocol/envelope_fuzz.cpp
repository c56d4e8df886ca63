// Envelope verification and the signed-time parser on arbitrary bytes: no crash, hang or
// sanitizer report; every refusal carries the one code; the input read as an envelope never
// verifies unless it really is one; and the input used as a payload verifies, once signed,
// exactly when it is UTF-8 strict JSON, giving back the very bytes and their hash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/sha256.h"
#include "client/base/strict_json.h"
#include "client/base/text.h"
#include "client/protocol/envelope.h"
#include "client/protocol/testing/envelope_signer.h"

namespace {

using namespace kestrove;
using namespace kestrove::protocol;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "envelope_fuzz: %s\n", what);
  std::abort();
}

const Ed25519PrivateKey& signer() {
  static const Ed25519PrivateKey key = Ed25519PrivateKey::generate().value();
  return key;
}

const KeyMap& keys() {
  static const KeyMap map = {{"key-1", testing::publicKeyPEM(signer())}};
  return map;
}

void checkVerified(const Result<VerifiedEnvelope>& r) {
  if (!r.ok()) {
    if (r.error().ownCode() != ErrorCode::POLICY_INVALID) fail("refusal without its code");
    return;
  }
  if (!validUTF8(r->payload)) fail("accepted a payload that is not UTF-8");
  auto hash = sha256Hex(r->payload);
  if (!hash.ok() || *hash != r->hash) fail("hash is not the payload's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  checkVerified(VerifyEnvelope(input, keys(), kPolicyLabel));

  if (input.size() <= kSignedPayloadMaxBytes) {
    const std::string envelope = testing::signEnvelope(signer(), "key-1", kPolicyLabel, input);
    auto r = VerifyEnvelope(envelope, keys(), kPolicyLabel);
    checkVerified(r);
    const bool wellFormed = envelope.size() <= kEnvelopeMaxBytes && validUTF8(input) &&
                            StrictJSON(input, kSignedPayloadMaxBytes).ok();
    if (wellFormed != r.ok()) fail("signed payload verdict differs from the strict reader's");
    if (r.ok() && r->payload != input) fail("payload came back changed");
    if (VerifyEnvelope(envelope, keys(), kReleaseLabel).ok()) fail("label was not checked");
  }

  auto t = signedTime(input);
  if (!t.ok() && t.error().ownCode() != ErrorCode::INVALID_INPUT) fail("time refusal code");
  if (t.ok() && (input.size() < 20 || input.size() > 35)) fail("time of an impossible length");
  return 0;
}
