// A whole subscription body: never a crash; every usable node's id is the SHA-256 of the
// connection text of the line it came from, ids are unique, and every line is accounted for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/panel/sharelink.h"
#include "client/desktop/core/panel/subscription.h"

namespace {

using namespace kestrove;
using namespace kestrove::desktop;

// Aborting makes the fuzzer record the input as a crash, and unlike `assert` it still works in
// builds that define NDEBUG.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "subscription property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

// The first byte holds the option bits and the rest is the body: 0x03 sets both `confirmed` and
// `authoritativeEmpty`. An empty input has no such byte, so it returns first.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  SubscriptionOptions options;
  // Shadowsocks is left out, so its links take the path for a template the build does not declare.
  options.capabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls"};
  options.confirmed = (data[0] & 1) != 0;
  options.authoritativeEmpty = (data[0] & 2) != 0;
  options.source = "v2board-explicit-v1";
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto parsed = ParseSubscription(Context::background(), body, options);
  // Splitting again recovers the lines, which the parse result does not carry. They are views into
  // `data` or into `split->decoded`, so `split` has to stay alive until the last check.
  auto split = splitSubscription(body, options.authoritativeEmpty);
  if (!parsed.ok()) {
    require(parsed.error().firstCode() == ErrorCode::SUBSCRIPTION_INVALID, "failure code");
    return 0;
  }
  require(split.ok(), "a parsed body splits");
  const auto& lines = split->lines;
  if (lines.empty()) {
    require(parsed->authoritativeEmpty && parsed->nodes.empty() && parsed->quarantined.empty(),
            "an empty body gives empty lists");
    return 0;
  }
  require(!parsed->nodes.empty() && !parsed->authoritativeEmpty, "a body with links has nodes");
  // The sum may be smaller than the line count, because a dropped duplicate appears in neither
  // list.
  require(parsed->nodes.size() + parsed->quarantined.size() <= lines.size(), "line count");
  for (const QuarantinedNode& q : parsed->quarantined) {
    require(q.index >= 0 && static_cast<std::size_t>(q.index) < lines.size(), "quarantine index");
    require(q.reason == kQuarantineReason, "quarantine reason");
  }

  ParsedNodes usable = UsableNodes(std::move(parsed).value());
  std::unordered_set<std::string> ids;
  for (const ProxyNode& node : usable.nodes) {
    require(node.order >= 0 && static_cast<std::size_t>(node.order) < lines.size(), "order");
    require(ids.insert(node.id).second, "ids are unique");
    // `order` counts non-empty lines from 0, the same way `lines` does, so it indexes the source
    // line directly even after other nodes were dropped.
    auto link = parseShareLink(lines[static_cast<std::size_t>(node.order)], node.order, options);
    require(link.ok(), "the node's line parses on its own");
    auto hash = subscriptionHash(link->connectionText);
    require(hash.ok() && *hash == node.id, "id is the SHA-256 of the line's connection text");
    require(node.connectionFingerprint == node.id, "connection fingerprint equals the id");
    // A placeholder's connection text is its quoted link, which cannot be rebuilt from its blank
    // fields.
    if (node.protocol != "unsupported") {
      // The region set by UsableNodes is not part of the identity.
      require(connectionJSON(link->namedFingerprint, node) == link->connectionText,
              "the connection text is written from the node's fields");
    }
    require(NodeRegion(node.name) != "CN", "mainland nodes are dropped");
  }
  return 0;
}
