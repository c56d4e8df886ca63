// DNS messages in their wire form (RFC 1035), as they travel in a DNS-over-HTTPS body (RFC 8484)
// or a UDP datagram: the one question the helper asks and the addresses it accepts back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.h"
#include "client/base/result.h"

namespace kestrove::helper {

inline constexpr std::uint16_t kDNSTypeA = 1;
inline constexpr std::uint16_t kDNSTypeAAAA = 28;

// A query for `name` and `type`: a random 16-bit id, flags 0x0100 (recursion desired), one
// question of length-prefixed labels, class 1. A name that is not 1 to 253 bytes of labels of 1 to
// 63 bytes is "INVALID_INPUT". A failing random source ends the process (see `nonce`).
Result<std::string> dnsQuestion(std::string_view name, std::uint16_t type, RandomSource& random);
Result<std::string> dnsQuestion(std::string_view name, std::uint16_t type);

// The addresses of an answer to `query`, in answer order, as IP texts: every A record with 4
// bytes of data and every AAAA record with 16. Refused ("CONNECT_TIMEOUT"): either message under
// 12 bytes, another id, no response bit, a response code other than 0, a malformed or truncated
// name or record, more than 256 answers, or no address at all.
Result<std::vector<std::string>> dnsAnswers(std::string_view answer, std::string_view query);

}  // namespace kestrove::helper
