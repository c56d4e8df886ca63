// The proxy core's complete configuration for one session, compiled by the helper at "prepare"
// from the validated candidate and the new journal. The client never sees it: it is tested with
// the core's "-test", kept in the session state, fed to the core at "start" and zeroed when the
// session ends (it holds the nodes' credentials).
//
// The document: logging off; one TUN inbound that takes over the default routes; one outbound per
// usable node, dialled by the address resolved at "prepare" and bound to the physical interface
// (on Linux the binding names the interface, so the core's sockets carry SO_BINDTODEVICE and
// never loop back into the tunnel); the fixed outbounds "direct", "dns-out" and "block"; DNS;
// routing from the rule set and the mode; and, where automatic choice applies, balancers with an
// observatory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/json_value.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/types.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {

// The three outside parties the document names.
struct SessionEndpoints {
  // IPv4 literal of the DNS-over-HTTPS resolver reached outside the tunnel. The same address
  // serves physical resolution and is on every session's bypass list.
  std::string directResolver;
  // IPv4 literal of the DNS-over-HTTPS resolver reached through the proxy.
  std::string proxiedResolver;
  // The observatory's connectivity check: an HTTPS URL answered with 204 and an empty body.
  std::string probeURL;
};

// This deployment's resolvers.
inline constexpr std::string_view kDirectResolver = "1.1.1.1";
inline constexpr std::string_view kProxiedResolver = "8.8.8.8";

// The endpoints of a build: the two resolvers above, and as connectivity check the second health
// target of the build record (the first when it has only one).
SessionEndpoints sessionEndpoints(const Build& build);

// "https://" + address + "/dns-query".
std::string resolverURL(std::string_view address);

// A node's outbound tag: "node-" and its index, or "node-ai-" and its index for a node that
// serves the "ai" sections.
std::string nodeTag(std::size_t index, const protocol::Node& node);

// One node's outbound in the session's form (see `protocol::CompileSessionOutbound`).
JSONValue compileOutbound(std::string_view address, std::string_view tag,
                          const JSONValue& sockopt, const protocol::Node& node);

// The session document as compact bytes with sorted keys. Pure; it does not fail (a document the
// core refuses is caught by the "-test" run at "prepare"). The candidate must have passed
// `protocol::validateCandidate`.
std::string compileCore(const protocol::Candidate& candidate, const Journal& journal,
                        std::string_view productId, const SessionEndpoints& endpoints);

}  // namespace kestrove::helper
