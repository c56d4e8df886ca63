// IP address literals, the one parser every component uses (URLs, share links, rule sets, the
// helper's host checks). Written here rather than taken from inet_pton because the rules need
// exactly these forms: dotted-decimal IPv4 without leading
// zeros (so "010.1.1.1" is a host name, not an octal address), IPv6 with an optional embedded
// IPv4 tail, and an IPv6 zone kept as text for the caller to judge.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

using IPv4Address = std::array<std::uint8_t, 4>;
using IPv6Groups = std::array<std::uint16_t, 8>;

// Four decimal fields 0 to 255 separated by "."; each field is "0" or starts with a non-zero
// digit. Nothing else (no shorter forms, no hexadecimal, no surrounding space).
std::optional<IPv4Address> parseIPv4(std::string_view text);

struct IPv6Literal {
  IPv6Groups groups{};
  // The text after the first "%", when there is one; never empty when present. Its characters
  // are not judged here.
  std::optional<std::string_view> zone;
};

// The text forms of RFC 4291: eight groups of one to four hexadecimal digits (either case), at
// most one "::" standing for one or more zero groups, and optionally the last two groups written
// as a dotted-decimal IPv4 address (by `parseIPv4`'s rules). A "%" and a non-empty zone may follow.
// No brackets. The returned zone points into `text`.
std::optional<IPv6Literal> parseIPv6Literal(std::string_view text);

// An address alone: `parseIPv6Literal` without a zone.
std::optional<IPv6Groups> parseIPv6(std::string_view text);

// Whether the address is IPv4-mapped (::ffff:a.b.c.d).
bool isIPv4Mapped(const IPv6Groups& groups);

// RFC 5952 text: lower case, no leading zeros, the longest run of two or more zero groups (the
// first such run on a tie) written "::". The trailing 32 bits are always written as two
// hexadecimal groups, also for an IPv4-mapped address (::ffff:c000:280, never ::ffff:192.0.2.128),
// which is how browsers serialise URL hosts.
std::string formatIPv6(const IPv6Groups& groups);

}  // namespace kestrove
