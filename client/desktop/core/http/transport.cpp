/*
 * Turns an HTTP status and its headers into success or an application error, and works out how
 * long to wait after a 429. `RequireSuccess` picks the error from the status and the kind of
 * request, and asks `RetryAfter` for the delay. `RetryAfter` tries the value as a number of
 * seconds, then as each of three HTTP date forms, and falls back to a fixed delay. The readers
 * signal failure with an empty optional, so the next form can be tried. A separate pair of
 * functions makes and recognises the error for a body over its limit.
 */
#include "client/desktop/core/http/transport.h"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "client/base/ascii.h"
#include "client/base/civil_time.h"
#include "client/base/text.h"
#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

constexpr std::int64_t kDefaultRetryMs = 30000;
constexpr std::int64_t kMinimumRetryMs = 1000;
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
// Compared before the multiplication by 1000, so the milliseconds stay in the exact integer range
// of a double and the cast to an integer cannot overflow.
constexpr double kMaxRetrySeconds = 9007199254740.99;

// Unicode White_Space.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A real U+FFFD takes three bytes in UTF-8, so that value with length 1 marks a byte that did not
// decode. Such bytes count as text and are never trimmed.
bool isValidRune(const Rune& r) {
  return !(r.value == kReplacementChar && r.length == 1) &&
         !(r.value >= 0xD800 && r.value <= 0xDFFF);
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Rune r = decodeRune(text, begin);
    if (!isValidRune(r) || !isSpace(r.value)) break;
    begin += r.length;
  }
  text.remove_prefix(begin);
  // Trailing white space: walk forward and remember where the last non-space rune ended.
  std::size_t end = 0;
  // Going backwards could land in the middle of a multi-byte rune. If all runes are spaces, `end`
  // stays 0 and the result is empty.
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    pos += r.length;
    if (!isValidRune(r) || !isSpace(r.value)) end = pos;
  }
  return text.substr(0, end);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Digits (of the given kind) with at most one "." among them, at least one digit in all.
std::size_t scanMantissa(std::string_view s, std::size_t pos, bool hex) {
  std::size_t digits = 0;
  bool point = false;
  while (pos < s.size()) {
    const char c = s[pos];
    if (hex ? asciiHexDigit(c) : asciiDigit(c)) {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++pos;
  }
  return digits == 0 ? std::string_view::npos : pos;
}

// An exponent: the marker, an optional sign and decimal digits.
std::size_t scanExponent(std::string_view s, std::size_t pos) {
  ++pos;  // the marker
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const std::size_t digitsStart = pos;
  while (pos < s.size() && asciiDigit(s[pos])) ++pos;
  return pos == digitsStart ? std::string_view::npos : pos;
}

// Reads the whole text as a floating-point number: an optional sign, then a decimal number with
// optional fraction and exponent, a hexadecimal one ("0x", digits, "p" exponent), or the words for
// infinity and not-a-number. The conversion ignores the process locale.
std::optional<double> readNumber(std::string_view s) {
  // The grammar is checked by hand first because strtod alone would skip leading white space and
  // accept a number followed by other text.
  std::size_t pos = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
  const std::string_view unsigned_ = s.substr(pos);
  if (equalsIgnoreCase(unsigned_, "inf") || equalsIgnoreCase(unsigned_, "infinity")) {
    return s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (equalsIgnoreCase(unsigned_, "nan")) return std::nan("");

  const bool hex = unsigned_.size() >= 2 && unsigned_[0] == '0' && asciiLower(unsigned_[1]) == 'x';
  std::size_t end = scanMantissa(s, hex ? pos + 2 : pos, hex);
  if (end == std::string_view::npos) return std::nullopt;
  if (end < s.size() && asciiLower(s[end]) == (hex ? 'p' : 'e')) {
    end = scanExponent(s, end);
    if (end == std::string_view::npos) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal number needs its binary exponent
  }
  if (end != s.size()) return std::nullopt;

  // Created once, on first use, and kept for the life of the process.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(s);  // NUL-terminated for strtod
  char* stop = nullptr;
  // Overflow gives an infinity, underflow zero or a subnormal: both are what is wanted here.
  const double value = strtod_l(text.c_str(), &stop, cLocale);
  if (stop != text.c_str() + text.size()) return std::nullopt;
  return value;
}

constexpr std::array<std::string_view, 7> kDayNames = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails the whole parse by returning false.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // `pos_` never passes the end of the text, which `substr` requires. A mismatch leaves it in
    // place, so `name` can try the next candidate from the same spot.
    if (text_.substr(pos_, expected.size()) != expected) return false;
    pos_ += expected.size();
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int* index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Reads exactly `count` digits; on failure neither the position nor `*value` changes.
  bool digits(std::size_t count, int* value) {
    if (pos_ + count > text_.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!asciiDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    pos_ += count;
    *value = v;
    return true;
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// `month` counts from 0, as the index into `kMonthNames`, while `day` counts from 1.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool readTimeOfDay(DateReader& r, CivilTime& t) {
  return r.digits(2, &t.hour) && r.literal(":") && r.digits(2, &t.minute) && r.literal(":") &&
         r.digits(2, &t.second);
}

int civilYear(std::int64_t unixMs) {
  std::int64_t days = unixMs / kMsPerDay;
  // Division rounds towards zero, so times before 1970 need a step down: -1 ms gives day 0 with
  // remainder -1, and must become day -1, in 1969.
  if (unixMs % kMsPerDay < 0) --days;
  return static_cast<int>(civilFromDays(days).year);
}

std::optional<std::int64_t> toUnixMs(const CivilTime& t) {
  // Second 60 is let through for leap seconds and simply runs into the next minute.
  if (t.month < 0 || t.month > 11 || t.hour > 23 || t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  if (t.day < 1 || t.day > daysInMonth(t.year, t.month + 1)) return std::nullopt;
  // The calendar helpers count months from 1. For 6 Nov 1994 08:49:37, `days` is 9075 and the
  // result is 784111777000.
  const std::int64_t days = daysFromCivil({t.year, t.month + 1, t.day});
  return ((days * 24 + t.hour) * 60 + t.minute) * 60000 + t.second * 1000;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> readIMFFixdate(std::string_view text) {
  DateReader r(text);
  CivilTime t;
  int weekday = 0;
  if (!(r.name(kDayNames, &weekday) && r.literal(", ") && r.digits(2, &t.day) && r.literal(" ") &&
        r.name(kMonthNames, &t.month) && r.literal(" ") && r.digits(4, &t.year) && r.literal(" ") &&
        readTimeOfDay(r, t) && r.literal(" GMT") && r.atEnd())) {
    return std::nullopt;
  }
  return toUnixMs(t);
}

// "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than 50 years ahead of now is the
// most recent past year with those digits.
std::optional<std::int64_t> readRFC850(std::string_view text, std::int64_t nowMs) {
  DateReader r(text);
  CivilTime t;
  int weekday = 0;
  int shortYear = 0;
  if (!(r.name(kLongDayNames, &weekday) && r.literal(", ") && r.digits(2, &t.day) &&
        r.literal("-") && r.name(kMonthNames, &t.month) && r.literal("-") &&
        r.digits(2, &shortYear) && r.literal(" ") && readTimeOfDay(r, t) && r.literal(" GMT") &&
        r.atEnd())) {
    return std::nullopt;
  }
  const int nowYear = civilYear(nowMs);
  // With now in 2024, "94" gives 2094, which is past 2074 and becomes 1994; "70" gives 2070 and
  // stays.
  t.year = nowYear - nowYear % 100 + shortYear;
  if (t.year > nowYear + 50) t.year -= 100;
  return toUnixMs(t);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> readAsctime(std::string_view text) {
  DateReader r(text);
  CivilTime t;
  int weekday = 0;
  if (!(r.name(kDayNames, &weekday) && r.literal(" ") && r.name(kMonthNames, &t.month) &&
        r.literal(" "))) {
    return std::nullopt;
  }
  // The space before the day is already read. A second one means a padded single digit, as in "Nov
  // 6"; otherwise two digits must follow.
  if (r.literal(" ")) {
    if (!r.digits(1, &t.day)) return std::nullopt;
  } else if (!r.digits(2, &t.day)) {
    return std::nullopt;
  }
  if (!(r.literal(" ") && readTimeOfDay(r, t) && r.literal(" ") && r.digits(4, &t.year) &&
        r.atEnd())) {
    return std::nullopt;
  }
  return toUnixMs(t);
}

}  // namespace

// Gives milliseconds to wait, at least 1000. An empty value or one in no known form gives 30000,
// but one of white space alone gives 1000.
std::int64_t RetryAfter(std::string_view value, std::int64_t nowMs) {
  if (value.empty()) return kDefaultRetryMs;
  const std::string_view trimmed = trimSpace(value);
  if (trimmed.empty()) return kMinimumRetryMs;
  if (auto seconds = readNumber(trimmed)) {
    const double s = *seconds;
    // Covers the words as well as overflow: "1e999" reads as infinity and gives 30000, while
    // "1e300" is finite and gives the maximum below.
    if (std::isnan(s) || std::isinf(s)) return kDefaultRetryMs;
    if (s > kMaxRetrySeconds) return kMaxSafeInteger;
    // "2.5" gives 2500; "0.5" and negative numbers end up at the minimum.
    const double ms = std::trunc(s * 1000);
    if (ms < static_cast<double>(kMinimumRetryMs)) return kMinimumRetryMs;
    return static_cast<std::int64_t>(ms);
  }
  std::optional<std::int64_t> at = readIMFFixdate(value);
  if (!at) at = readRFC850(value, nowMs);
  if (!at) at = readAsctime(value);
  if (!at) return kDefaultRetryMs;
  // A date that has passed gives a negative difference, which the minimum replaces.
  return std::max(*at - nowMs, kMinimumRetryMs);
}

// Header names must already be in lower case, since the lookup is exact.
Status RequireSuccess(std::int64_t status, const std::map<std::string, std::string>& headers,
                      std::string_view /*body*/, std::string_view kind, std::int64_t nowMs) {
  // Tested before the kind, so a rate limit is reported as such for a login too.
  if (status == 429) {
    const auto it = headers.find("retry-after");
    // Both branches become a temporary string that lives until the statement ends, so the view
    // passed to `RetryAfter` holds for the call.
    return NewRateLimited(RetryAfter(it == headers.end() ? "" : it->second, nowMs));
  }
  if (status == 401 || status == 403) {
    if (kind == kRequestLogin) return NewAppError(ErrorCode::LOGIN_FAILED);
    if (kind == kRequestAccount) return NewAppError(ErrorCode::AUTH_INVALID);
    if (kind == kRequestSubscription)
      return NewAppError(ErrorCode::SUBSCRIPTION_CREDENTIAL_INVALID);
    return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
  }
  if (status >= 200 && status <= 299) return okStatus();
  // For a login, what remains below 500 counts as a failed login, a redirect or a 404 included;
  // 5xx falls through to unavailable.
  if (kind == kRequestLogin && status < 500) return NewAppError(ErrorCode::LOGIN_FAILED);
  return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
}

namespace {
constexpr std::string_view kBodyOverLimit = "response body over its limit";
}  // namespace

Error bodyOverLimitError() {
  return Error::wrap(ErrorCode::CONTROL_UNAVAILABLE, Error::plain(std::string(kBodyOverLimit)));
}

// Searches the whole cause chain, so the error is still recognised after being wrapped again. A
// link matches only if it has no code of its own and carries the exact text set by
// `bodyOverLimitError`.
bool isBodyOverLimit(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->ownCode() && e->message() == kBodyOverLimit) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
