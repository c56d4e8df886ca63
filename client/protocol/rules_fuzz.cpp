// Properties of the rule-set validator on arbitrary input:
// - the helper's check is never stricter than the client's: an address rule, and a whole
//   document, that the client accepts the helper accepts;
// - a document the client accepts writes canonically and reads back to the same rule set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/protocol/rules.h"

namespace {

constexpr kestrove::JSONReadMode kLenientRead{24,
                                              true,
                                              true,
                                              false,
                                              kestrove::jsonNameEqualsIgnoreASCIICase,
                                              true,
                                              kestrove::JSONIntegerRule::kFromDouble};

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::protocol;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (size <= 600) {
    if (ValidAddressRule(input, RulesMode::Client)) {
      require(ValidAddressRule(input, RulesMode::Helper));
    }
    (void)ValidDomainRule(input);
  }

  Rules rules;
  bool client = DecodeStrict(input, rules, 1 << 20).ok();
  HelperRules helper;
  bool lenient = DecodeStrict(input, helper, 1 << 20, kLenientRead).ok() && helper.check().ok();
  if (client) {
    require(lenient);
    auto bytes = EncodeJSON(rules);
    require(bytes.ok());
    Rules back;
    require(DecodeStrict(*bytes, back, 1 << 20).ok());
    require(back == rules);
  }
  return 0;
}
