// dnsAnswers over any bytes as the answer to a fixed query: it never crashes, and whatever it
// accepts is a non-empty list of address texts that parse back as addresses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/base/ip_literal.h"
#include "client/base/testing/fake_random.h"
#include "client/helper/network/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  static const std::string query = [] {
    FixedRandom random(std::string("\x12\x34", 2));
    return helper::dnsQuestion("example.com", helper::kDNSTypeA, random).value();
  }();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const auto got = helper::dnsAnswers(answer, query);
  if (!got.ok()) {
    if (!got.error().is(ErrorCode::CONNECT_TIMEOUT)) std::abort();
    return 0;
  }
  if (got->empty() || got->size() > 256) std::abort();
  for (const std::string& a : *got) {
    if (!parseIPv4(a) && !parseIPv6(a)) std::abort();
  }
  return 0;
}
