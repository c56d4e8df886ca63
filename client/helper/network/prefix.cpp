/*
 * Parses address prefixes, writes them as canonical text and computes what is left of an address
 * family once a set of ranges is taken out. Prefix bytes are in network order with the host bits
 * cleared, and both comparison and splitting rely on that. `blockedAddresses` turns the local
 * ranges and the bypass entries into inclusive number intervals per family; `complementInto` sorts
 * them and emits the gaps as aligned blocks, which `prefixText` renders, IPv4 before IPv6.
 * `subtractPrefix` handles a single pair by halving instead.
 */
#include "client/helper/network/prefix.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/base/ip_literal.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {
namespace {

// Bit 0 is the top bit of the first byte: bit 9 sets 0x40 in `bytes[1]`.
void setBit(Prefix& p, int bit) {
  p.bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(1 << (7 - bit % 8));
}

// Without this, equal prefixes written with different host bits would compare unequal, and
// `addressOf` would not give the first address.
void clearHostBits(Prefix& p) {
  for (int bit = p.length; bit < 128; ++bit) {
    p.bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(1 << (7 - bit % 8)));
  }
}

std::optional<Prefix> parseAddress(std::string_view text) {
  Prefix p;
  if (auto v4 = parseIPv4(text)) {
    for (std::size_t i = 0; i < 4; ++i) p.bytes[i] = (*v4)[i];
    p.length = 32;
    return p;
  }
  if (auto v6 = parseIPv6(text)) {
    p.v6 = true;
    for (std::size_t i = 0; i < 8; ++i) {
      p.bytes[2 * i] = static_cast<std::uint8_t>((*v6)[i] >> 8);
      p.bytes[2 * i + 1] = static_cast<std::uint8_t>((*v6)[i] & 0xff);
    }
    p.length = 128;
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Prefix> parsePrefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash `substr` takes the whole text, and the full-length prefix from `parseAddress`
  // is returned as it is.
  std::optional<Prefix> p = parseAddress(text.substr(0, slash));
  if (!p || slash == std::string_view::npos) return p;
  const std::string_view digits = text.substr(slash + 1);
  // Decimal without sign or leading zeros, so one prefix has one text.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int length = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The length is held against the family: "/33" is refused for IPv4 and accepted for IPv6.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || length > p->bits()) {
    return std::nullopt;
  }
  p->length = length;
  clearHostBits(*p);
  return p;
}

std::string prefixText(const Prefix& p) {
  std::string out;
  if (p.v6) {
    IPv6Groups groups{};
    for (std::size_t i = 0; i < 8; ++i) {
      groups[i] = static_cast<std::uint16_t>(p.bytes[2 * i] << 8 | p.bytes[2 * i + 1]);
    }
    out = formatIPv6(groups);
  } else {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) out.push_back('.');
      out += std::to_string(p.bytes[i]);
    }
  }
  out.push_back('/');
  out += std::to_string(p.length);
  return out;
}

bool overlaps(const Prefix& a, const Prefix& b) {
  if (a.v6 != b.v6) return false;
  const int common = a.length < b.length ? a.length : b.length;
  const std::size_t whole = static_cast<std::size_t>(common / 8);
  for (std::size_t i = 0; i < whole; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  const int rest = common % 8;
  // Also keeps the index in range: with two /128 prefixes `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

namespace {

void subtractInto(const Prefix& a, const Prefix& b, std::vector<Prefix>& out) {
  if (!overlaps(a, b)) {
    out.push_back(a);
    return;
  }
  // Overlapping prefixes are always nested, so otherwise `b` is strictly inside `a` and halving
  // moves closer to it.
  if (a.length >= b.length) return;  // a lies inside b
  Prefix first = a;
  first.length = a.length + 1;
  Prefix second = first;
  // The bit was zero as a host bit of `a`, so setting it gives the upper half. The lower half goes
  // first, which keeps the output in address order.
  setBit(second, a.length);
  subtractInto(first, b, out);
  subtractInto(second, b, out);
}

}  // namespace

std::vector<Prefix> subtractPrefix(const Prefix& a, const Prefix& b) {
  std::vector<Prefix> out;
  subtractInto(a, b, out);
  return out;
}

namespace {

// `__extension__` keeps pedantic builds from objecting to the 128-bit type.
__extension__ typedef unsigned __int128 Address;

Address addressOf(const Prefix& p) {
  Address a = 0;
  const int bytes = p.v6 ? 16 : 4;
  for (int i = 0; i < bytes; ++i) a = a << 8 | p.bytes[static_cast<std::size_t>(i)];
  return a;
}

// All ones in the low `bits` bits.
Address lowMask(int bits) {
  // Shifting a 128-bit value by 128 is undefined, so the full mask is a case of its own.
  return bits >= 128 ? ~Address(0) : (Address(1) << bits) - 1;
}

// The reverse of `addressOf`. It clears no host bits, so `start` must already be aligned to
// `length`.
Prefix prefixOf(bool v6, Address start, int length) {
  Prefix p;
  p.v6 = v6;
  p.length = length;
  const int bytes = v6 ? 16 : 4;
  for (int i = bytes - 1; i >= 0; --i) {
    p.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(start & 0xff);
    start >>= 8;
  }
  return p;
}

int trailingZeros(Address a, int bits) {
  // Zero is aligned to any block size, and the loop below would never end on it.
  if (a == 0) return bits;
  int n = 0;
  while ((a & 1) == 0) {
    a >>= 1;
    ++n;
  }
  return n;
}

// One family's address space without the exclusions, as the largest aligned blocks in address
// order. That is exactly what taking the exclusions out one by one with `subtractPrefix` leaves
// (a block is split only while part of it is excluded, so every block left is a largest one, and
// the largest blocks of a set are unique), computed over sorted intervals instead of a list that
// is searched again for every exclusion.
void complementInto(bool v6, std::vector<std::pair<Address, Address>> excluded,
                    std::vector<Prefix>& out) {
  const int bits = v6 ? 128 : 32;
  const Address last = lowMask(bits);
  // Ordered by start, so one pass with `next` handles nested, overlapping and duplicate intervals.
  std::sort(excluded.begin(), excluded.end());
  const auto emit = [&](Address lo, Address hi) {  // inclusive, lo <= hi
    for (;;) {
      // The block size is bound by the alignment of `lo` and by the room up to `hi`. Addresses 1
      // to 9 give 1/32, 2/31, 4/30 and 8/31, written by their last byte.
      int k = trailingZeros(lo, bits);
      while (k > 0 && hi - lo < lowMask(k)) --k;
      out.push_back(prefixOf(v6, lo, bits - k));
      const Address end = lo + lowMask(k);
      // Tested before adding one, which would wrap to zero after the last IPv6 address.
      if (end >= hi) return;
      lo = end + 1;
    }
  };
  Address next = 0;  // the first address not yet covered or emitted
  bool done = false;
  for (const auto& [lo, hi] : excluded) {
    if (done) break;
    // Lies wholly within what is already covered, such as a bypass address inside a local range.
    if (hi < next) continue;
    if (lo > next) emit(next, lo - 1);
    // Nothing can follow the family's last address, and `hi + 1` would leave its range.
    if (hi == last) {
      done = true;
    } else if (hi + 1 > next) {
      next = hi + 1;
    }
  }
  if (!done) emit(next, last);
}

}  // namespace

std::vector<std::string> blockedAddresses(const std::vector<std::string>& bypass) {
  std::vector<std::pair<Address, Address>> excluded4;
  std::vector<std::pair<Address, Address>> excluded6;
  const auto exclude = [&](const Prefix& p) {
    // The host bits are zero, so adding the mask gives the last address of the range.
    const Address start = addressOf(p);
    (p.v6 ? excluded6 : excluded4).emplace_back(start, start + lowMask(p.bits() - p.length));
  };
  // Dereferenced unchecked: each text in `kLocalRanges` must parse.
  for (std::string_view local : kLocalRanges) exclude(*parsePrefix(local));
  for (const std::string& entry : bypass) {
    if (auto p = parsePrefix(entry)) exclude(*p);
  }
  std::vector<Prefix> list;
  complementInto(false, std::move(excluded4), list);
  complementInto(true, std::move(excluded6), list);
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const Prefix& p : list) texts.push_back(prefixText(p));
  return texts;
}

std::vector<std::string> blockedAddresses(const Journal& journal) {
  return blockedAddresses(journal.bypass);
}

}  // namespace kestrove::helper
