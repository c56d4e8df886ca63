// Physical resolution and the control relay: the two jobs that reach the operator's servers
// over the physical interface, never through the tunnel and never through the system resolver.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/base/context.h"
#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

inline constexpr std::size_t kControlURLLimit = 16384;
inline constexpr std::size_t kControlBodyLimit = 65536;
inline constexpr std::size_t kControlHeaderLimit = 12;
inline constexpr std::size_t kControlHeaderValueLimit = 8192;
inline constexpr std::int64_t kControlDefaultMaxBytes = 524288;
inline constexpr std::int64_t kControlMaxBytesLimit = 33554432;

// The `http` member of a "control" request.
struct ControlRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;
  std::int64_t maxBytes = 0;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("url", &ControlRequest::url),
        jsonField("method", &ControlRequest::method, kOmitEmpty),
        jsonField("headers", &ControlRequest::headers, kOmitEmpty),
        jsonField("body", &ControlRequest::body, kOmitEmpty),
        jsonField("maxBytes", &ControlRequest::maxBytes, kOmitEmpty),
    };
  }
};

// The `http` member of its reply.
struct ControlResponse {
  std::int64_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;

  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("status", &ControlResponse::status),
        jsonField("headers", &ControlResponse::headers),
        jsonField("body", &ControlResponse::body),
    };
  }
};

// What physical resolution and the relay take from the build and the deployment.
struct PhysicalSettings {
  // "https://" + the direct resolver's IPv4 address + "/dns-query".
  std::string resolverURL;
  std::vector<std::string> controlOrigins;
  std::string version;  // the build's, for the User-Agent
};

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
