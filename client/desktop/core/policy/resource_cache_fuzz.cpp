// "rules.json" as the strict reader takes it: arbitrary bytes decoded as the rule cache. Nothing
// crashes; whatever decodes passes every limit of the record, and the canonical encoding of it
// decodes again to the same record (what the store writes, it can read back).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/policy/resource_coordinator.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "resource_cache_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ResourceCache cache;
  if (!DecodeStrict(text, cache, 1 << 20).ok()) return 0;
  if (!cache.Validate().ok()) fail("decoded a cache that breaks its own rules");
  if (cache.identities.size() > kMaxResourceIdentities) fail("ledger over its limit");
  for (const ResourceIdentity& entry : cache.identities) {
    if (stringLength(entry.id) > kResourceIdMaxLength || entry.id.empty()) fail("id length");
    if (!matchesDigest(entry.sha256)) fail("digest");
  }
  auto encoded = EncodeJSON(cache);
  if (!encoded.ok()) fail("a decoded cache does not encode");
  ResourceCache again;
  if (!DecodeStrict(*encoded, again, encoded->size()).ok()) fail("the encoding does not decode");
  if (!(again == cache)) fail("round trip changed the cache");
  return 0;
}
