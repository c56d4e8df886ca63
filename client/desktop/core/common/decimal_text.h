// Byte counts as decimal texts: digits only, no sign, no leading zeros ("0" for zero). The panel
// reports amounts that may exceed every machine integer, so they are added and compared as texts
// and never converted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrove::desktop {

// Whether `text` is a decimal count in the form above, of any length.
bool decimalCount(std::string_view text);

// The sum of two decimal counts.
std::string decimalAdd(std::string_view a, std::string_view b);

// Negative, zero or positive as `a` is below, equal to or above `b` (both decimal counts).
int decimalCompare(std::string_view a, std::string_view b);

// The decimal count of `value`.
std::string decimalOf(std::uint64_t value);

}  // namespace kestrove::desktop
