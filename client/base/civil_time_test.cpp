/*
 * Checks the calendar arithmetic and the UTC text conversions against fixed tables, and walks
 * through every day from year 0 to year 9999. The tables sit on the edges: leap days, century
 * years, the days around 1970, and the first and last instants of the four-digit years. Where both
 * directions exist, a case is run through both, so an error in one is not hidden by the other.
 */
#include "client/base/civil_time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace kestrove {
namespace {

constexpr std::int64_t kFirstRecordDay = -719528;  // 0000-01-01
constexpr std::int64_t kLastRecordDay = 2932896;   // 9999-12-31

TEST(CivilTimeTest, LeapYearsAndMonthLengths) {
  struct Case {
    std::int64_t year;
    int month;
    int days;
  };
  // Century years are leap only when divisible by 400, which 2000 and 0 are and 1900, 2100 and
  // -100 are not. Months 0 and 13 must give 0 days, as the parser relies on that to refuse them.
  constexpr Case kCases[] = {
      {2024, 2, 29},  {2023, 2, 28}, {2000, 2, 29}, {1900, 2, 28}, {2100, 2, 28},
      {0, 2, 29},     {-4, 2, 29},   {-100, 2, 28}, {2023, 1, 31}, {2023, 4, 30},
      {2023, 12, 31}, {2023, 0, 0},  {2023, 13, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(daysInMonth(c.year, c.month), c.days);
    // Only February's length tells whether the year is leap.
    if (c.month == 2) {
      EXPECT_EQ(leapYear(c.year), c.days == 29);
    }
  }
}

TEST(CivilTimeTest, DayNumbersBothWays) {
  struct Case {
    CivilDate date;
    std::int64_t days;
  };
  // The pairs around the end of February show whether a leap day is counted: 2000 has 11016 and
  // 11017 for the 29th and March 1, while 1900 goes straight from the 28th to March 1. Day -719469
  // is the last of a 400-year era and -719468 the first of the next, where rounding of negative
  // numbers matters.
  constexpr Case kCases[] = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 2, 29}, 11016},
      {{2000, 3, 1}, 11017},
      {{1900, 2, 28}, -25509},
      {{1900, 3, 1}, -25508},
      {{2024, 2, 29}, 19782},
      {{2100, 2, 28}, 47540},
      {{2100, 3, 1}, 47541},
      {{1, 1, 1}, -719162},
      {{0, 2, 29}, -719469},
      {{0, 3, 1}, -719468},
      {{0, 1, 1}, kFirstRecordDay},
      {{9999, 12, 31}, kLastRecordDay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(daysFromCivil(c.date), c.days);
    EXPECT_EQ(civilFromDays(c.days), c.date);
  }
}

// Every day the records can name follows the one before it, so no month length or leap rule is
// wrong anywhere in the range, and each converts back to its own number.
TEST(CivilTimeTest, EveryDayOfTheRecordRangeFollowsTheDayBefore) {
  // The expected date is stepped by hand with daysInMonth, so it does not depend on the two
  // conversions under test.
  CivilDate expected{0, 1, 1};
  for (std::int64_t days = kFirstRecordDay; days <= kLastRecordDay; ++days) {
    const CivilDate date = civilFromDays(days);
    if (date != expected || daysFromCivil(date) != days) {
      ADD_FAILURE() << "day " << days << " is " << date.year << "-" << date.month << "-"
                    << date.day;
      // Stops at the first wrong day; after one slip, the millions of days that follow could each
      // report a failure.
      return;
    }
    expected.day += 1;
    // The length is asked for before the month moves on, so it is that of the month just left.
    if (expected.day > daysInMonth(expected.year, expected.month)) {
      expected.day = 1;
      if (++expected.month > 12) {
        expected.month = 1;
        ++expected.year;
      }
    }
  }
}

TEST(CivilTimeTest, ParsesTheRecordText) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> ms;
  };
  // The two offset cases name the same instant: 16:00 at +08:00 and 00:00 at -08:00 are both 08:00
  // UTC. An offset may also carry the result outside the years 0 to 9999, as the two cases with
  // 23:59 show: the limit is on the written year, not on the instant.
  constexpr Case kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"2024-02-29T12:34:56.789Z", 1709210096789},
      {"2000-02-29T00:00:00Z", 951782400000},
      {"2025-01-31T16:00:00+08:00", 1738310400000},
      {"2025-01-31T00:00:00-08:00", 1738310400000},
      {"2025-01-31T08:00:00.5Z", 1738310400500},
      {"2025-01-31T08:00:00.05Z", 1738310400050},
      {"2025-01-31T08:00:00.123456789Z", 1738310400123},
      {"2025-01-31T08:00:00.1234567891Z", 1738310400123},
      {"0000-01-01T00:00:00Z", -62167219200000},
      {"9999-12-31T23:59:59.999Z", 253402300799999},
      {"9999-12-31T23:59:59.999-23:59", 253402387139999},
      {"0000-01-01T00:00:00+23:59", -62167219200000 - 86340000},
      // Dates that do not exist.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2025-04-31T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-00-10T00:00:00Z", std::nullopt},
      {"2025-01-00T00:00:00Z", std::nullopt},
      // Times of day and zones out of range.
      {"2025-01-31T24:00:00Z", std::nullopt},
      {"2025-01-31T23:60:00Z", std::nullopt},
      {"2025-01-31T23:59:60Z", std::nullopt},
      {"2025-01-31T08:00:00+24:00", std::nullopt},
      {"2025-01-31T08:00:00+08:60", std::nullopt},
      // Layouts the records do not use.
      {"2025-01-31T08:00:00", std::nullopt},
      {"2025-01-31t08:00:00Z", std::nullopt},
      {"2025-01-31T08:00:00z", std::nullopt},
      {"2025-01-31 08:00:00Z", std::nullopt},
      {" 2025-01-31T08:00:00Z", std::nullopt},
      {"2025-01-31T08:00:00Z ", std::nullopt},
      {"2025-01-31T08:00:00.Z", std::nullopt},
      {"2025-01-31T08:00:00+0800", std::nullopt},
      {"2025-01-31T08:00:00+08:00:00", std::nullopt},
      {"+02025-01-31T08:00:00Z", std::nullopt},
      {"2025-1-31T08:00:00Z", std::nullopt},
      {"2025-01-31T8:00:00Z", std::nullopt},
      {"20x5-01-31T08:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseUTC(c.text), c.ms);
  }
  // Signed documents allow at most nine fraction digits.
  EXPECT_EQ(parseUTC("2025-01-31T08:00:00.123456789Z", 9), 1738310400123);
  // The table above accepts this same ten-digit fraction under the default limit; only the limit
  // of nine refuses it.
  EXPECT_EQ(parseUTC("2025-01-31T08:00:00.1234567891Z", 9), std::nullopt);
}

TEST(CivilTimeTest, WritesTheRecordText) {
  struct Case {
    std::int64_t ms;
    std::string_view millis;
    std::string_view shortest;
  };
  // The fractions .5 and .05 show that the short form drops zeros at the end but keeps those in
  // front. One millisecond on either side of the four-digit range switches to a sign and six
  // digits.
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {1738310400500, "2025-01-31T08:00:00.500Z", "2025-01-31T08:00:00.5Z"},
      {1738310400050, "2025-01-31T08:00:00.050Z", "2025-01-31T08:00:00.05Z"},
      {1709210096789, "2024-02-29T12:34:56.789Z", "2024-02-29T12:34:56.789Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z", "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
      // Beyond the four-digit years: the expanded form.
      {253402300800000, "+010000-01-01T00:00:00.000Z", "+010000-01-01T00:00:00Z"},
      {-62167219200001, "-000001-12-31T23:59:59.999Z", "-000001-12-31T23:59:59.999Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(formatUTC(c.ms, UTCFraction::kMillis), c.millis);
    EXPECT_EQ(formatUTC(c.ms, UTCFraction::kShortest), c.shortest);
    // The expanded form is written but not read: parseUTC wants a dash right after four digits.
    // Only four-digit years are therefore read back, from both spellings.
    if (c.millis[0] != '+' && c.millis[0] != '-') {
      EXPECT_EQ(parseUTC(c.millis), c.ms);
      EXPECT_EQ(parseUTC(c.shortest), c.ms);
    }
  }
}

}  // namespace
}  // namespace kestrove
