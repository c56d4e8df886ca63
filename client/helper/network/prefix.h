// Address prefixes and the guard's blocked ranges: every destination the firewall guard refuses
// on the physical interface while a connection changes over, that is everything except the local
// ranges and the session's bypass addresses (the node, the pool, the control hosts).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrove::helper {

struct Journal;

// An IPv4 or IPv6 prefix. IPv4 addresses use the first 4 bytes of `bytes`; the bits past `length`
// are always zero.
struct Prefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  int length = 0;

  int bits() const { return v6 ? 128 : 32; }
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// The ranges the guard never blocks, in the order they are taken out.
inline constexpr std::array<std::string_view, 9> kLocalRanges = {
    "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "::1/128",        "fc00::/7",   "fe80::/10",     "ff02::/16",
};

// "address/length" with a canonical address (IPv4 dotted decimal, IPv6 in any RFC 4291 form, no
// zone) and a decimal length within the family; the host bits past the length are cleared. Also
// a bare address, as a /32 or /128 prefix.
std::optional<Prefix> parsePrefix(std::string_view text);

// The canonical text: dotted decimal or RFC 5952, "/", the length.
std::string prefixText(const Prefix& prefix);

// Whether the two prefixes share an address (different families never do).
bool overlaps(const Prefix& a, const Prefix& b);

// The prefixes that cover `a` without `b`, largest first, in address order.
std::vector<Prefix> subtractPrefix(const Prefix& a, const Prefix& b);

// The guard's remote ranges for a session: everything ("0.0.0.0/0", "::/0") minus the local
// ranges, then minus every entry of `bypass` that reads as a prefix or an address (others are
// skipped), as canonical texts.
std::vector<std::string> blockedAddresses(const std::vector<std::string>& bypass);
std::vector<std::string> blockedAddresses(const Journal& journal);

}  // namespace kestrove::helper
