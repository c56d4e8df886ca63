// Path comparison. The helper compares the paths it was given (in its records, in the session
// journal) with the paths it expects, lexically and without regard to letter case, as the records
// were written on a platform whose file names are compared that way.
#pragma once

#include <string>
#include <string_view>

namespace kestrove::helper {

// The shortest lexically equal path: repeated slashes become one, "." elements go, a ".." goes
// with the element before it, ".." right after the root goes; "" becomes ".". No file system
// access, so symbolic links are not followed.
std::string cleanPath(std::string_view path);

// Both paths cleaned, then compared code point by code point after Unicode simple case folding.
// Bytes that are not valid UTF-8 compare only with the same bytes.
bool samePath(std::string_view a, std::string_view b);

}  // namespace kestrove::helper
