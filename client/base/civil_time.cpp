/*
 * Converts between day numbers counted from 1970-01-01 and calendar dates, and between Unix
 * milliseconds and UTC text. Both day conversions work in years that start in March and in
 * 400-year eras, and one undoes the other. Parsing checks the layout and every field before it
 * asks for a day number, since that arithmetic does not check its date. Formatting goes the other
 * way: it splits the milliseconds into a day and a time of day, then turns the day into a date.
 * The functions keep no state.
 */
#include "client/base/civil_time.h"

#include <array>

#include "client/base/ascii.h"

namespace kestrove {
namespace {

// The value of `count` ASCII digits at `pos`, or -1 when one of them is not a digit.
int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  // The caller makes sure that `pos + count` lies within the text; no bound is checked here.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!asciiDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

void appendPadded(std::string& out, std::uint64_t value, std::size_t width) {
  const std::string digits = std::to_string(value);
  // A value wider than `width` is written whole, never cut.
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

}  // namespace

bool leapYear(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && leapYear(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// Eras of 400 years (146097 days) starting on 0000-03-01, so the leap day ends each year.
std::int64_t daysFromCivil(const CivilDate& date) {
  // January and February belong to the year before: 2000-02-29 counts as month 11 of 1999.
  const std::int64_t year = date.year - (date.month <= 2 ? 1 : 0);
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year 399 of it, not era 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t monthFromMarch = (date.month + 9) % 12;
  // Five months from March hold 153 days, and the rounding puts the 31-day months in place: April
  // (1) starts at day 31, May (2) at day 61.
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + date.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + dayOfEra - 719468;
}

CivilDate civilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  // The leap days are taken out before dividing by 365. Day 1460, the leap day that ends the
  // fourth year, becomes 1459 and stays in year 3; without this it would fall in year 4.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // The inverse of the month formula: day 30 gives 152 / 153 = 0, still March, and day 31 gives
  // 157 / 153 = 1, April.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  CivilDate date;
  date.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  date.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  date.year = yearOfEra + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

std::optional<std::int64_t> parseUTC(std::string_view text, std::size_t maxFractionDigits) {
  // YYYY-MM-DDTHH:MM:SS is 19 characters; the shortest zone is "Z".
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = digitsAt(text, 0, 4);
  const int month = digitsAt(text, 5, 2);
  const int day = digitsAt(text, 8, 2);
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  // A field with a non-digit is -1 and fails here too; a bad month has 0 days, so no day fits it.
  if (year < 0 || day < 1 || day > daysInMonth(year, month) || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && asciiDigit(text[pos])) {
      // Later digits are counted but not added, so a long fraction cannot overflow.
      if (pos - start < 3) millis = millis * 10 + (text[pos] - '0');
      ++pos;
    }
    const std::size_t count = pos - start;
    if (count < 1 || count > maxFractionDigits) return std::nullopt;
    // Scales a short fraction to milliseconds: ".5" is read as 5 and becomes 500.
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }

  std::int64_t offsetMinutes = 0;
  const std::string_view zone = text.substr(pos);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const int offsetHour = digitsAt(zone, 1, 2);
    const int offsetMinute = digitsAt(zone, 4, 2);
    if (offsetHour < 0 || offsetHour > 23 || offsetMinute < 0 || offsetMinute > 59) {
      return std::nullopt;
    }
    // A local time ahead of UTC ("+08:00") is that much earlier in UTC.
    offsetMinutes =
        zone[0] == '+' ? offsetHour * 60 + offsetMinute : -(offsetHour * 60 + offsetMinute);
  } else if (zone != "Z") {
    return std::nullopt;
  }

  const std::int64_t days = daysFromCivil({year, month, day});
  // The minutes may go below zero or past the day's end; the sum then simply lands on the
  // neighbouring day.
  const std::int64_t minutes = (days * 24 + hour) * 60 + minute - offsetMinutes;
  return (minutes * 60 + second) * 1000 + millis;
}

std::string formatUTC(std::int64_t unixMs, UTCFraction fraction) {
  std::int64_t days = unixMs / kMsPerDay;
  std::int64_t rest = unixMs % kMsPerDay;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 ms becomes day -1 with
  // 86399999 ms.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  std::string out;
  // 27 characters is the expanded form with milliseconds.
  out.reserve(27);
  if (date.year >= 0 && date.year <= 9999) {
    appendPadded(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    out.push_back(date.year < 0 ? '-' : '+');
    appendPadded(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 6);
  }
  const auto r = static_cast<std::uint64_t>(rest);
  out.push_back('-');
  appendPadded(out, static_cast<std::uint64_t>(date.month), 2);
  out.push_back('-');
  appendPadded(out, static_cast<std::uint64_t>(date.day), 2);
  out.push_back('T');
  appendPadded(out, r / 3'600'000, 2);
  out.push_back(':');
  appendPadded(out, r / 60'000 % 60, 2);
  out.push_back(':');
  appendPadded(out, r / 1000 % 60, 2);
  const std::uint64_t millis = r % 1000;
  if (fraction == UTCFraction::kMillis || millis != 0) {
    std::string digits;
    appendPadded(digits, millis, 3);
    // Here `millis` is not 0, so the loop stops at a nonzero digit: "050" becomes "05".
    if (fraction == UTCFraction::kShortest) {
      while (digits.back() == '0') digits.pop_back();
    }
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

}  // namespace kestrove
