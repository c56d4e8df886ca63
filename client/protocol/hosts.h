// The host-name checks both programs apply to what crosses the helper's socket: node hosts, TLS
// server names, WebSocket hosts, and the "full:"/"domain:" entries of the rule set.
#pragma once

#include <string_view>

namespace kestrove::protocol {

// 1 to 253 bytes of dot-separated labels, each 1 to 63 ASCII letters, digits and hyphens, not
// beginning or ending with a hyphen (so no empty label and no leading or trailing dot).
bool domain(std::string_view text);

// An IP address literal (IPv4 in dotted decimal, or IPv6 without a zone), else `domain`.
bool host(std::string_view text);

}  // namespace kestrove::protocol
