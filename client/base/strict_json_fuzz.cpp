// The strict reader on arbitrary bytes: no crash, hang or sanitizer report, and every accepted
// document written canonically and read again gives the same tree and the same bytes. The typed
// decoder runs on the same tree, and what it accepts must also survive a write and a read. The
// typed read straight from the bytes must agree with the typed read of the tree, in both modes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/json_codec.h"
#include "client/base/strict_json.h"

namespace {

using namespace kestrove;

struct Inner {
  std::string name;
  std::int64_t count = 0;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("name", &Inner::name), jsonField("count", &Inner::count)};
  }
};

struct Outer {
  std::optional<std::string> label;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  std::optional<std::vector<std::uint16_t>> ports;
  bool flag = false;
  JSONValue extra;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("label", &Outer::label, kNullable),
        jsonField("items", &Outer::items).withDefault("[]"),
        jsonField("weights", &Outer::weights, kOmitEmpty),
        jsonField("ports", &Outer::ports, kNullable | kOmitEmpty),
        jsonField("flag", &Outer::flag, kOmitEmpty),
        jsonField("extra", &Outer::extra, kNullable | kOmitEmpty),
    };
  }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "strict_json_fuzz: %s\n", what);
  std::abort();
}

// The record read straight from the bytes and the record read from the tree: both refused, or
// both accepted with the same canonical bytes.
void sameTypedReads(std::string_view input, const JSONReadMode& mode) {
  Outer direct;
  const Status fromBytes = DecodeStrict(input, direct, input.size(), mode);
  if (!fromBytes.ok() && fromBytes.error().ownCode() != ErrorCode::INVALID_INPUT) {
    fail("typed refusal without its code");
  }
  auto tree = StrictJSON(input, input.size(), mode);
  Outer viaTree;
  const bool treeOk = tree.ok() && DecodeStrictValue(*tree, viaTree, mode).ok();
  if (treeOk != fromBytes.ok()) fail("typed reads of the bytes and of the tree disagree");
  if (!treeOk) return;
  auto a = EncodeJSON(direct);
  auto b = EncodeJSON(viaTree);
  if (a.ok() != b.ok() || (a.ok() && *a != *b)) fail("typed reads hold different records");
}

void roundTripTree(std::string_view input) {
  auto tree = StrictJSON(input, input.size());
  if (!tree.ok()) {
    if (tree.error().ownCode() != ErrorCode::INVALID_INPUT) fail("refusal without its code");
    return;
  }
  auto bytes = EncodeJSON(*tree);
  if (!bytes.ok()) fail("an accepted tree could not be written");
  auto again = StrictJSON(*bytes, bytes->size());
  if (!again.ok()) fail("canonical bytes were refused");
  if (!(*again == *tree)) fail("canonical bytes read back to another tree");
  auto twice = EncodeJSON(*again);
  if (!twice.ok() || *twice != *bytes) fail("canonical bytes are not stable");

  Outer typed;
  if (!DecodeStrictValue(*tree, typed).ok()) return;
  auto typedBytes = EncodeJSON(typed);
  if (!typedBytes.ok()) return;  // a float may be written only when finite; all read ones are
  Outer back;
  if (!DecodeStrict(*typedBytes, back, typedBytes->size()).ok()) {
    fail("written record was refused");
  }
  auto backBytes = EncodeJSON(back);
  if (!backBytes.ok() || *backBytes != *typedBytes) fail("record bytes are not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  roundTripTree(input);

  // The lenient mode on the same bytes: it must not crash, and a limit below the size refuses.
  JSONReadMode lenient;
  lenient.maxDepth = 24;
  lenient.refuseReservedNames = false;
  lenient.safeNumbers = false;
  lenient.requireMembers = false;
  lenient.nameEquals = jsonNameEqualsIgnoreASCIICase;
  lenient.integers = JSONIntegerRule::kIntegerText;
  sameTypedReads(input, kDesktopJSON);
  sameTypedReads(input, lenient);
  if (size > 0 && StrictJSON(input, size - 1, lenient).ok()) fail("limit not enforced");
  return 0;
}
