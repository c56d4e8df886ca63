// One share link: never a crash, and every node's id is the SHA-256 of its connection text, which
// is a well-formed JSON object written by `connectionJSON` from the node's own fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/strict_json.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/panel/sharelink.h"
#include "client/desktop/core/panel/subscription.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

// Aborts instead of returning a failure, because libFuzzer reports a crash and saves the input
// that caused it. Unlike `assert`, the check also stays active when NDEBUG is defined.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "share-link property broken: %s\n", what);
    std::abort();
  }
}

// The capability list is fixed, so `confirmed` is the only option that varies between runs.
SubscriptionOptions fuzzOptions(bool confirmed) {
  SubscriptionOptions options;
  options.capabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls",
                          "shadowsocks-aead"};
  options.confirmed = confirmed;
  options.source = "v2board-explicit-v1";
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without this check there is no first byte to read, and `size - 1` below would wrap around to a
  // huge length.
  if (size == 0) return 0;
  // The first byte picks the capability confirmation, the rest is the link.
  const bool confirmed = (data[0] & 1) != 0;
  // A view into the fuzzer's buffer: arbitrary bytes, possibly with NULs inside and no terminator,
  // so the length must travel with it.
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const SubscriptionOptions options = fuzzOptions(confirmed);

  auto link = parseShareLink(line, 3, options);
  auto node = parseSubscriptionLine(line, 3, options);
  // Must come before `node->id` is read: once both results agree, testing `link` alone is enough.
  require(link.ok() == node.ok(), "the two entry points agree");
  if (!link.ok()) {
    require(link.error().firstCode() == ErrorCode::SUBSCRIPTION_INVALID, "failure code");
    return 0;
  }
  const ProxyNode& n = link->node;
  require(n.id == node->id, "same id from both entry points");
  auto hash = subscriptionHash(link->connectionText);
  require(hash.ok() && *hash == n.id, "id is the SHA-256 of the connection text");
  require(n.connectionFingerprint == n.id, "connection fingerprint equals the id");
  require(matchesDigest(n.id), "id is 64 lower-case hexadecimal digits");
  require(n.compatible == !n.incompatibility.has_value(), "compatible exactly without a reason");
  // The 3 is the order passed to both entry points above, and `confirmed` must reach tcp and udp
  // alike.
  require(n.order == 3 && n.tcp == confirmed && n.udp == confirmed, "order and capabilities");
  require(n.Validate().ok(), "the node passes its record validation");
  require(StrictJSON(link->connectionText, link->connectionText.size()).ok(),
          "the connection text is strict JSON");
  if (n.protocol == "unsupported") {
    require(!n.compatible && n.host.empty() && n.port == 0, "placeholder fields");
  } else {
    // Rebuilds the text from the node alone. The flag is passed separately because it decides
    // whether a vless or trojan fingerprint is written before or after publicKey and shortId.
    require(connectionJSON(link->namedFingerprint, n) == link->connectionText,
            "the connection text is written from the node's fields");
    require(n.port >= 1 && n.port <= 65535, "port range");
  }
  return 0;
}
