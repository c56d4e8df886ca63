// The helper's reader on arbitrary bytes decoded as a session journal: no crash, hang or
// sanitizer report; a refusal is "INVALID_INPUT"; whatever is accepted, written again in the
// compact form and read back gives the same record, and no two members of one object that match
// one key in different letter case are ever accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/strict_json.h"
#include "client/helper/records/journal.h"
#include "client/helper/records/json.h"

namespace {

using namespace kestrove;
using namespace kestrove::helper;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "journal_fuzz: %s\n", what);
  std::abort();
}

// Whether an object anywhere in the tree holds two names equal without regard to ASCII case.
bool foldedDuplicate(const JSONValue& v) {
  if (v.isArray()) {
    for (const JSONValue& item : v.items()) {
      if (foldedDuplicate(item)) return true;
    }
  }
  if (!v.isObject()) return false;
  const auto& members = v.members();
  for (std::size_t a = 0; a < members.size(); ++a) {
    if (foldedDuplicate(members[a].second)) return true;
    for (std::size_t b = a + 1; b < members.size(); ++b) {
      if (jsonNameEqualsIgnoreASCIICase(members[a].first, members[b].first)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Journal journal;
  const Status decoded = strictJSON(input, journal);
  if (!decoded.ok()) {
    if (decoded.error().ownCode() != ErrorCode::INVALID_INPUT) fail("refusal without its code");
    return 0;
  }
  const Result<JSONValue> tree = StrictJSON(input, kJSONLimit, kHelperJSON);
  if (!tree.ok()) fail("the record decoded but the tree did not");
  if (foldedDuplicate(*tree)) fail("names equal but for letter case were accepted");
  const Result<std::string> bytes = jsonBytes(journal);
  if (!bytes.ok()) fail("an accepted journal could not be written");
  Journal again;
  if (!strictJSON(*bytes, again).ok()) fail("a written journal could not be read");
  const Result<std::string> twice = jsonBytes(again);
  if (!twice.ok() || *twice != *bytes) fail("a written journal changed when read back");
  return 0;
}
