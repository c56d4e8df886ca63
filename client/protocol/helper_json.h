// The JSON reading mode of the helper, shared because the helper's requests are part of the wire
// both programs speak: whatever the client writes, the helper reads in this mode.
//
// At most 24 levels of nesting, one value per input, no repeated member name, no undeclared
// member, member names matched to declared keys without regard to ASCII letter case, missing
// members allowed, integers only from integer literals that fit the member's type. Two members of
// one object that both match a declared key (`"action"` and `"ACTION"`) are refused, since either
// could otherwise win.
#pragma once

#include <cstddef>

#include "client/base/strict_json.h"

namespace kestrove::protocol {

// The largest document the helper reads, in bytes (its request line, without the line feed, and
// every file it reads back).
inline constexpr std::size_t kHelperJSONLimit = 35'651'584;

inline constexpr JSONReadMode kHelperJSON{
    .maxDepth = 24,
    .refuseReservedNames = false,
    .safeNumbers = false,
    .requireMembers = false,
    .nameEquals = jsonNameEqualsIgnoreASCIICase,
    .refuseAmbiguousNames = true,
    .integers = JSONIntegerRule::kIntegerText,
};

}  // namespace kestrove::protocol
