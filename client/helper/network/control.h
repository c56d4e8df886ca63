// Physical resolution and the control relay: the two jobs that reach the operator's servers
// over the physical interface, never through the tunnel and never through the system resolver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/types.h"
#include "client/protocol/helper_wire.h"

namespace kestrove::helper {

inline constexpr std::size_t kControlURLLimit = 16384;
inline constexpr std::size_t kControlBodyLimit = 65536;
inline constexpr std::size_t kControlHeaderLimit = 12;
inline constexpr std::size_t kControlHeaderValueLimit = 8192;
inline constexpr std::int64_t kControlDefaultMaxBytes = 524288;
inline constexpr std::int64_t kControlMaxBytesLimit = 33554432;

// The `http` members of a "control" request and of its reply: the wire's records.
using protocol::ControlRequest;
using protocol::ControlResponse;

// What physical resolution and the relay take from the build and the deployment.
struct PhysicalSettings {
  // "https://" + the direct resolver's IPv4 address + "/dns-query".
  std::string resolverURL;
  std::vector<std::string> controlOrigins;
  std::string version;  // the build's, for the User-Agent
};

// The settings of a build: the session's direct resolver, its control origins and version.
PhysicalSettings physicalSettings(const Build& build);

// A host as one IP address text: an IP literal in canonical form at once; a DNS name through
// DNS over HTTPS to the direct resolver over the physical interface, type A then AAAA, 2.5 s
// each, the first address of the first answer that has one. An invalid name: "INVALID_INPUT";
// no address from either attempt: "CONNECT_TIMEOUT".
Result<std::string> resolvePhysical(const Context& ctx, std::string_view host,
                                    const Interface& physical, const PhysicalSettings& settings,
                                    HTTPClient& client);

// Relays one control-plane request to an allow-listed origin over the physical interface (see
// control.cpp for the rules). Refused request: "INVALID_INPUT"; resolution, connection, 3xx,
// over-long or unreadable answer: "CONTROL_UNAVAILABLE". Every other status is relayed.
Result<ControlResponse> controlRequest(const Context& ctx, const std::optional<ControlRequest>& request,
                                       const Interface& physical, const PhysicalSettings& settings,
                                       HTTPClient& client, Clock& clock);

}  // namespace kestrove::helper
