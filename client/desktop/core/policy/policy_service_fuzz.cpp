// Policy verification on payloads near a valid one: the fuzz input is spliced into a policy this
// build accepts, the result signed and verified. Nothing crashes; every refusal is the one code;
// an accepted document is marked by its own bytes and behaves under the anti-rollback rule as a
// document of its version must.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/sha256.h"
#include "client/desktop/core/policy/policy_service.h"
#include "client/desktop/core/policy/testing/signed_policy.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

constexpr std::int64_t kNow = 1'800'000'000'000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "policy_service_fuzz: %s\n", what);
  std::abort();
}

struct Fixture {
  Ed25519PrivateKey key1 = Ed25519PrivateKey::generate().value();
  Ed25519PrivateKey key2 = Ed25519PrivateKey::generate().value();
  BuildConfig build = testing::policyTestBuild(key1, key2);
  std::string base = testing::policyPayload(testing::testPolicy(build, 5, kNow));
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

bool refusedWithTheCode(const Result<VerifiedPolicy>& r) {
  return !r.ok() && r.error().ownCode() == ErrorCode::POLICY_INVALID &&
         r.error().cause() == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& f = fixture();
  if (size < 3) return 0;
  // Bytes 0-1 choose where the rest goes into the valid payload, byte 2 how much it replaces.
  const std::size_t at = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % (f.base.size() + 1);
  const std::size_t replaced = std::min<std::size_t>(data[2], f.base.size() - at);
  std::string payload = f.base;
  payload.replace(at, replaced, reinterpret_cast<const char*>(data + 3), size - 3);

  const std::string envelope =
      protocol::testing::signEnvelope(f.key1, "key-1", protocol::kPolicyLabel, payload);
  auto r = VerifyPolicy(envelope, std::nullopt, kNow, f.build);
  if (!r.ok()) {
    if (!refusedWithTheCode(r)) fail("refusal with another code or a reason");
    return 0;
  }
  if (r->Unchanged) fail("a first document counted as unchanged");
  if (r->watermark.version != r->policy.policyVersion) fail("mark of another version");
  auto hash = sha256Hex(payload);
  if (!hash.ok() || *hash != r->watermark.hash) fail("mark of other bytes");
  if (!r->policy.Validate().ok()) fail("accepted a policy that fails its own rules");

  const std::int64_t v = r->watermark.version;
  auto same = VerifyPolicy(envelope, r->watermark, kNow, f.build);
  if (!same.ok() || !same->Unchanged) fail("the same document was not unchanged");
  auto other = VerifyPolicy(envelope, protocol::Watermark{v, std::string(64, '0')}, kNow, f.build);
  if (!refusedWithTheCode(other)) fail("same version with other bytes was taken");
  auto older = VerifyPolicy(envelope, protocol::Watermark{v - 1, r->watermark.hash}, kNow, f.build);
  if (!older.ok() || older->Unchanged) fail("a newer version was not taken");
  auto newer = VerifyPolicy(envelope, protocol::Watermark{v + 1, r->watermark.hash}, kNow, f.build);
  if (!refusedWithTheCode(newer)) fail("an older version was taken");
  return 0;
}
