// The helper's JSON: the shared engine in the helper's own reading mode, and its compact writer.
//
// The helper reads every document (its requests, its records, the files it wrote) with one mode:
// at most 24 levels of nesting, one value per input, no repeated member name, no undeclared
// member, member names matched to declared keys without regard to ASCII letter case, missing
// members allowed, integers only from integer literals that fit the member's type. Two members of
// one object that both match a declared key (`"action"` and `"ACTION"`) are refused, since either
// could otherwise win.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/base/strict_json.h"
#include "client/helper/os/files.h"

namespace kestrove::helper {

// The largest document the helper reads, in bytes.
inline constexpr std::size_t kJSONLimit = 35'651'584;

inline constexpr JSONReadMode kHelperJSON{
    .maxDepth = 24,
    .refuseReservedNames = false,
    .safeNumbers = false,
    .requireMembers = false,
    .nameEquals = jsonNameEqualsIgnoreASCIICase,
    .refuseAmbiguousNames = true,
    .integers = JSONIntegerRule::kIntegerText,
};

// Decodes exactly one JSON value into `target`, or fails with "INVALID_INPUT" and leaves it as it
// was (a failing `Validate` gives its own error).
template <typename T>
[[nodiscard]] Status strictJSON(std::string_view bytes, T& target) {
  return DecodeStrict(bytes, target, kJSONLimit, kHelperJSON);
}

// Reads at most `limit` bytes of `path` (one byte more is read, so that a longer file can be
// told). An opening failure is returned as it comes and, when `openErrno` is given, its errno is
// stored there (0 otherwise), so a missing file can be recognised.
Result<std::string> readFilePrefix(const std::string& path, std::size_t limit,
                                   int* openErrno = nullptr);

// Opens `path`, reads at most kJSONLimit + 1 bytes and decodes them with `strictJSON`.
template <typename T>
[[nodiscard]] Status readJSON(const std::string& path, T& target, int* openErrno = nullptr) {
  KN_ASSIGN_OR_RETURN(const std::string bytes, readFilePrefix(path, kJSONLimit, openErrno));
  return strictJSON(bytes, target);
}

// The compact encoding: no white space, record members in declared order (members marked
// kOmitEmpty left out when empty), map keys sorted, "<", ">" and "&" inside texts as \u escapes,
// no line feed at the end. Used for every reply, every file and every child's input.
template <typename T>
[[nodiscard]] Result<std::string> jsonBytes(const T& value) {
  return EncodeJSON(value, JSONWriteOptions{.escapeHTML = true});
}

// Writes the `jsonBytes` encoding of `value` to `path` atomically, owner-only (see
// writeFileAtomic).
template <typename T>
[[nodiscard]] Status atomicJSON(const std::string& path, const T& value) {
  KN_ASSIGN_OR_RETURN(const std::string bytes, jsonBytes(value));
  return writeFileAtomic(path, bytes, 0600);
}

}  // namespace kestrove::helper
