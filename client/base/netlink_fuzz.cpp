// The routing-socket message walk on arbitrary bytes: the first half of the input is read as a link
// dump, the whole input as an address dump over those links. Nothing crashes or reads out of
// bounds; every address found is named after a link of the dump, has a known family and a text
// form, and the link-local scope is set only for IPv6.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "client/base/netlink.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "netlink_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  const std::span<const std::uint8_t> bytes(data, size);
  auto links = parseLinkMessages(bytes.first(size / 2));
  std::vector<LinkInfo> known = links.ok() ? *links : std::vector<LinkInfo>{};
  if (known.empty()) known.push_back({1, "eth0", "", false});
  auto addresses = parseAddressMessages(bytes, known);
  if (!addresses.ok()) return 0;
  for (const NetworkAddress& a : *addresses) {
    bool named = false;
    for (const LinkInfo& l : known) named = named || l.name == a.Name;
    if (!named) fail("address of an unknown link");
    if (a.Family != "IPv4" && a.Family != "IPv6") fail("unknown family");
    if (a.Address.empty() || a.Netmask.empty()) fail("address without text form");
    if (a.Family == "IPv4" && a.ScopeID != 0) fail("IPv4 address with a scope");
  }
  return 0;
}
