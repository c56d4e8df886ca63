// Calendar arithmetic on the proleptic Gregorian calendar, and the UTC date-time text the records
// and signed documents use: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove {

inline constexpr std::int64_t kMsPerDay = 86'400'000;

struct CivilDate {
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to the month's last

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

bool leapYear(std::int64_t year);
// The number of days of `month` (1 to 12) in `year`; 0 for another month.
int daysInMonth(std::int64_t year, int month);
// Days from 1970-01-01 to `date` (negative before it). `date` must exist; years within a few
// billion of now keep the arithmetic exact.
std::int64_t daysFromCivil(const CivilDate& date);
// The date `days` days from 1970-01-01.
CivilDate civilFromDays(std::int64_t days);

// Unix milliseconds of a date-time text: four-digit year, an existing date, hours 00 to 23,
// minutes and seconds 00 to 59, an optional fraction of 1 to `maxFractionDigits` digits (digits
// after the third lie below the millisecond and are dropped), and "Z" or an offset of up to
// 23:59. Any other text, including white space around it, is nothing.
std::optional<std::int64_t> parseUTC(
    std::string_view text, std::size_t maxFractionDigits = std::numeric_limits<std::size_t>::max());

enum class UTCFraction : std::uint8_t {
  kMillis,    // always ".mmm"
  kShortest,  // none for a whole second, else without trailing zeros (".5", ".05", ".123")
};

// The "YYYY-MM-DDTHH:MM:SS[.fraction]Z" text of `unixMs`. Years outside 0 to 9999, which no
// record holds, take the ISO 8601 expanded form "+YYYYYY" / "-YYYYYY".
std::string formatUTC(std::int64_t unixMs, UTCFraction fraction = UTCFraction::kMillis);

}  // namespace kestrove
