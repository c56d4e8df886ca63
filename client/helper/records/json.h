// The helper's JSON: the shared engine in the helper's own reading mode (client/protocol/
// helper_json.h, since the client writes what the helper reads in it), and its compact writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/json_codec.h"
#include "client/base/result.h"
#include "client/base/strict_json.h"
#include "client/helper/os/files.h"
#include "client/protocol/helper_json.h"

namespace kestrove::helper {

using protocol::kHelperJSON;
// The largest document the helper reads, in bytes.
inline constexpr std::size_t kJSONLimit = protocol::kHelperJSONLimit;

// Decodes exactly one JSON value into `target`, or fails with "INVALID_INPUT" and leaves it as it
// was (a failing `Validate` gives its own error).
template <typename T>
[[nodiscard]] Status strictJSON(std::string_view bytes, T& target) {
  return DecodeStrict(bytes, target, kJSONLimit, kHelperJSON);
}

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
