// Subscription parsing: the body the operator serves (base64 text, or plain text with one share
// link per line, for VMess, VLESS, Trojan and Shadowsocks) becomes the node list of the
// authorization snapshot.
//
// A link that cannot be read is quarantined and does not fail the body; a readable link with a
// configuration this client does not run becomes a node marked incompatible with a reason; a
// recognised but unsupported scheme becomes an incompatible placeholder. Compatibility is judged
// from the link and the build's declared capabilities alone, never probed here.
//
// Every failure is "SUBSCRIPTION_INVALID", except "CANCELLED" when the caller's context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/base/task_group.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// Fixed limits. The build configuration's `hardLimits` restate the decoded size and the line
// count (`subscriptionDecodedMaxBytes`, `subscriptionMaxNodes`) and must hold exactly these
// values; the parser uses the constants.
inline constexpr std::size_t kSubscriptionBodyMaxBytes = 14680064;
inline constexpr std::size_t kSubscriptionDecodedMaxBytes = 10485760;
inline constexpr std::size_t kSubscriptionMaxNodes = 5000;
inline constexpr std::size_t kShareLinkMaxUnits = 16384;  // UTF-16 code units
inline constexpr std::size_t kVMessObjectMaxBytes = 16384;
// The bound on one whole parse, including `UsableNodes`.
inline constexpr Duration kSubscriptionParseBound = std::chrono::seconds(3);

// The protocol templates a build can declare in its capabilities.
inline constexpr std::string_view kTemplateVMessWsTLS = "vmess-ws-tls";
inline constexpr std::string_view kTemplateVLESSTLS = "vless-tls";
inline constexpr std::string_view kTemplateVLESSReality = "vless-reality";
inline constexpr std::string_view kTemplateTrojanTLS = "trojan-tls";
inline constexpr std::string_view kTemplateShadowsocksAEAD = "shadowsocks-aead";

// The reason of every quarantined link.
inline constexpr std::string_view kQuarantineReason = "节点字段不符合冻结格式";

// What the parse takes from the build and the subscription descriptor. Start-up fills it:
//   capabilities       = BuildConfig.protocolCapabilities
//   confirmed          = BuildConfig.nodeCapabilitiesConfirmed, or, when BuildConfig.environment
//                        is "test", BuildConfig.allowUnverifiedNodeTrials
//   authoritativeEmpty = the descriptor's authoritativeEmpty
//   source             = BuildConfig.adapterId
struct SubscriptionOptions {
  // Protocol templates the build can connect with; a link whose template is missing here is
  // incompatible.
  std::vector<std::string> capabilities;
  // Whether the build has confirmed the nodes' TCP and UDP capabilities; copied into every
  // node's `tcp` and `udp` (and so part of every node id).
  bool confirmed = false;
  // Whether an empty body is a valid, empty node list.
  bool authoritativeEmpty = false;
  // Copied into every node's `source`.
  std::string source;
};

// The options for a subscription served with `authoritativeEmpty`, under `build`.
SubscriptionOptions subscriptionOptionsFor(const BuildConfig& build, bool authoritativeEmpty);

struct QuarantinedNode {
  // The refused link's position among the non-empty lines, from 0.
  std::int64_t index = 0;
  std::string reason;
};

struct ParsedNodes {
  std::vector<ProxyNode> nodes;
  std::vector<QuarantinedNode> quarantined;
  bool authoritativeEmpty = false;
};

// The checked and split body: its non-empty, trimmed lines, each one a link by its form.
struct SubscriptionLines {
  // The text under the base64 layer, when the body had one; `lines` point into it.
  std::unique_ptr<const std::string> decoded;
  // Views into the body or into `decoded`.
  std::vector<std::string_view> lines;
};
// No lines at all means an empty body that `authoritativeEmpty` allows.
Result<SubscriptionLines> splitSubscription(std::string_view body, bool authoritativeEmpty);

// Checks and splits the body and parses each link. `ctx` is checked before every link, so an
// abandoned parse stops within one link's work ("CANCELLED").
Result<ParsedNodes> ParseSubscription(const Context& ctx, std::string_view body,
                                      const SubscriptionOptions& options);

// One trimmed link at `index` (its position among the non-empty lines) to a node.
Result<ProxyNode> parseSubscriptionLine(std::string_view line, std::int64_t index,
                                        const SubscriptionOptions& options);

// A parsed link with what its id was computed from; for callers that check the identity.
struct ParsedLink {
  ProxyNode node;
  // The link's query had "fp" (URL forms only); decides where the fingerprint goes in the text.
  bool namedFingerprint = false;
  // The text whose SHA-256 is the node id.
  std::string connectionText;
};
Result<ParsedLink> parseShareLink(std::string_view line, std::int64_t index,
                                  const SubscriptionOptions& options);

// Drops information entries (names holding a notice word) and nodes of region "CN", and fills
// each remaining node's region from a leading flag. May leave no node; that is not an error here.
ParsedNodes UsableNodes(ParsedNodes parsed);

// The two capital letters of a name that starts with two Regional Indicator Symbols, else "".
std::string NodeRegion(std::string_view name);

// `ParseSubscription` followed by `UsableNodes` on a worker task of `workers`, bounded by `bound`
// on `clock` and by `ctx`. The worker owns its inputs (the body is shared, the options copied),
// so when the caller gives up first the worker can finish, or stop at its next link, without
// touching anything the caller freed. A parse that ends after the bound, or whose context ended,
// is answered "CANCELLED" and its result dropped; so is one that `workers` refuses to start.
Result<ParsedNodes> ParseSubscriptionWithin(const Context& ctx, Clock& clock, TaskGroup& workers,
                                            std::shared_ptr<const std::string> body,
                                            SubscriptionOptions options,
                                            Duration bound = kSubscriptionParseBound);

namespace detail {
// The bounded run with the work given as a function, so tests can stand in a slow parse.
using ParseWork = std::function<Result<ParsedNodes>(const Context&)>;
Result<ParsedNodes> runParseWithin(const Context& ctx, Clock& clock, TaskGroup& workers,
                                   ParseWork work, Duration bound);
}  // namespace detail

}  // namespace kestrove::desktop
