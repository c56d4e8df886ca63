// The helper's readings of the kernel's dumps on arbitrary bytes: routes and policy rules of
// both families, whether a device carries IPv6, and the links and addresses that interface
// discovery reads. Nothing crashes or reads out of bounds; what is read belongs to the family
// asked for, and every gateway or address read has a text form of its family.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "client/base/netlink.h"
#include "client/helper/network/route_messages.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "route_messages_fuzz: %s\n", what);
  std::abort();
}

bool addressOf(int family, const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::helper;
  const std::span<const std::uint8_t> bytes(data, size);
  for (const int family : {AF_INET, AF_INET6}) {
    Result<std::vector<Route>> routes = parseRoutes(bytes, family);
    if (routes.ok()) {
      for (const Route& r : *routes) {
        if (r.family != family) fail("a route of another family");
        if (!r.gateway.empty() && !addressOf(family, r.gateway)) fail("a gateway without text");
      }
    }
    Result<std::vector<Rule>> rules = parseRules(bytes, family);
    if (rules.ok()) {
      for (const Rule& r : *rules) {
        if (r.family != family) fail("a rule of another family");
        if (r.suppressPrefixLength && *r.suppressPrefixLength == 0xffffffffu) {
          fail("the kernel's 'not set' read as a length");
        }
      }
    }
  }
  for (const std::uint32_t index : {0u, 1u, 2u, 0xffffffffu}) (void)linkCarriesIPv6(bytes, index);
  Result<std::vector<LinkInfo>> links = parseLinkMessages(bytes);
  if (!links.ok()) return 0;
  Result<std::vector<NetworkAddress>> addresses = parseAddressMessages(bytes, *links);
  if (!addresses.ok()) return 0;
  for (const NetworkAddress& a : *addresses) {
    if (!addressOf(a.Family == "IPv4" ? AF_INET : AF_INET6, a.Address)) {
      fail("an address without text");
    }
  }
  return 0;
}
