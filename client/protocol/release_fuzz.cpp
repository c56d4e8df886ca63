// The release version order and the release index record on arbitrary bytes: no crash, hang or
// sanitizer report; a parsed version keeps its numbers within 2^53 - 1 and survives being
// written back; the order is antisymmetric and reflexive; the client's record refuses only with
// the one code, and whatever it accepts the helper's record reads identically.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/protocol/release.h"

namespace {

using namespace kestrove;
using namespace kestrove::protocol;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "release_fuzz: %s\n", what);
  std::abort();
}

// The version written back in its plain form (no "v", no build metadata).
std::string plain(const ReleaseVersion& v) {
  std::string out =
      std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) {
    out += i == 0 ? "-" : ".";
    out += v.pre[i];
  }
  return out;
}

void checkVersions(std::string_view a, std::string_view b) {
  auto x = parseReleaseVersion(a);
  auto y = parseReleaseVersion(b);
  for (const auto* v : {&x, &y}) {
    if (!*v) continue;
    const ReleaseVersion& version = **v;
    if (version.major < 0 || version.major > kMaxSafeInteger || version.minor < 0 ||
        version.minor > kMaxSafeInteger || version.patch < 0 || version.patch > kMaxSafeInteger) {
      fail("number out of range");
    }
    auto again = parseReleaseVersion(plain(version));
    if (!again || compareReleaseVersion(*again, version) != 0 || again->pre != version.pre) {
      fail("a parsed version does not read back");
    }
    if (compareReleaseVersion(version, version) != 0) fail("not reflexive");
  }
  if (x && y && compareReleaseVersion(*x, *y) != -compareReleaseVersion(*y, *x)) {
    fail("not antisymmetric");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) {
    checkVersions(input, input);
  } else {
    checkVersions(input.substr(0, split), input.substr(split + 1));
  }

  ReleaseIndex index;
  Status decoded = DecodeStrict(input, index, 262144);
  if (!decoded.ok()) {
    const auto code = decoded.error().firstCode();
    if (code != ErrorCode::UPDATE_VERIFY_FAILED && code != ErrorCode::INVALID_INPUT) {
      fail("refusal with another code");
    }
    return 0;
  }
  HelperReleaseIndex helper;
  if (!DecodeStrict(input, helper, 262144).ok()) fail("the helper's record refused a valid index");
  if (EncodeJSON(index).value() != EncodeJSON(helper).value()) fail("the two records differ");
  return 0;
}
