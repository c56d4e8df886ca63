// Properties of the URL rules on arbitrary text: nothing crashes, a normalised URL normalises to
// itself, a trusted URL is its own normalised form, and the mirror list starts with its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/url.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/common/url.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove;
  using namespace kestrove::desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = parseURL(text); parsed.ok()) {
    (void)parsed->toString();
    (void)parsed->hostname();
  }
  (void)validURL(text);

  if (auto url = HTTPSURL(text); url.ok()) {
    const std::string once = url->toString();
    auto again = HTTPSURL(once);
    check(again.ok());
    check(again->toString() == once);
    auto trusted = TrustedURL(text, {"https://" + url->host});
    check(trusted.ok());
    check(*trusted == once);
  }

  // The first half as a URL, the second as an origin.
  const std::string_view url = text.substr(0, size / 2);
  const std::string origin(text.substr(size / 2));
  const auto mirrors = MirrorURLs(url, {origin, "https://mirror.example"});
  check(!mirrors.empty() && mirrors.front() == url);
  return 0;
}
