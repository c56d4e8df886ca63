#include "client/base/json_codec.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace kestrove {
namespace json_detail {

Status invalid() {
  return ErrorCode::INVALID_INPUT;
}

std::size_t matchingKey(const std::string_view* keys, std::size_t count, std::size_t expect,
                        std::string_view name, const JSONReadMode& mode) {
  // A key written exactly as given wins over one that only folds to it. Keys are unique, so the
  // order of the exact search does not change its answer.
  for (std::size_t k = expect; k < count; ++k) {
    if (sameBytes(keys[k], name)) return k;
  }
  for (std::size_t k = 0; k < expect && k < count; ++k) {
    if (sameBytes(keys[k], name)) return k;
  }
  if (mode.nameEquals == nullptr) return count;
  for (std::size_t k = 0; k < count; ++k) {
    if (mode.nameEquals(keys[k], name)) return k;
  }
  return count;
}

namespace {

bool integerLiteral(std::string_view text) {
  return jsonNumberGrammar(text) && text.find_first_of(".eE") == std::string_view::npos;
}

template <typename I>
std::optional<I> exactInteger(std::string_view text) {
  I value{};
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// An integer literal of at most 15 digits, which a double holds exactly, so both integer rules
// agree on its value. Anything else is left to the general paths.
bool shortInteger(std::string_view text, std::int64_t& value) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 15 || (text[i] == '0' && digits > 1)) return false;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  value = negative ? -v : v;
  return true;
}

// The number's double, when it is integral.
std::optional<double> integralDouble(std::string_view text) {
  const auto d = jsonNumberDouble(text);
  if (!d || std::trunc(*d) != *d) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::int64_t> signedValue(std::string_view text, std::int64_t min, std::int64_t max,
                                        JSONIntegerRule rule) {
  std::int64_t value = 0;
  if (shortInteger(text, value)) {
    if (value < min || value > max) return std::nullopt;
    return value;
  }
  if (rule == JSONIntegerRule::kIntegerText) {
    if (!integerLiteral(text)) return std::nullopt;
    const auto exact = exactInteger<std::int64_t>(text);
    if (!exact) return std::nullopt;
    value = *exact;
  } else {
    const auto d = integralDouble(text);
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (!d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0) return std::nullopt;
    value = static_cast<std::int64_t>(*d);
  }
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> unsignedValue(std::string_view text, std::uint64_t max,
                                           JSONIntegerRule rule) {
  std::uint64_t value = 0;
  if (std::int64_t small = 0; shortInteger(text, small)) {
    // "-0" is an integer literal whose value fits.
    if (small < 0 || static_cast<std::uint64_t>(small) > max) return std::nullopt;
    return static_cast<std::uint64_t>(small);
  }
  if (rule == JSONIntegerRule::kIntegerText) {
    if (!integerLiteral(text)) return std::nullopt;
    if (text == "-0") return 0;  // an integer literal whose value fits
    const auto exact = exactInteger<std::uint64_t>(text);
    if (!exact) return std::nullopt;
    value = *exact;
  } else {
    const auto d = integralDouble(text);
    // Minus zero compares equal to zero and so reads as 0.
    if (!d || *d < 0 || *d >= 18446744073709551616.0) return std::nullopt;
    value = static_cast<std::uint64_t>(*d);
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<double> floatValue(std::string_view text, bool single) {
  const auto d = jsonNumberDouble(text);
  if (!d) return std::nullopt;
  if (single && std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return std::nullopt;
  }
  return d;
}

}  // namespace json_detail

Status JSONAdapter<ErrorCode>::decode(const JSONValue& v, ErrorCode& out, const JSONReadMode&) {
  if (!v.isString()) return ErrorCode::INVALID_INPUT;
  const auto code = parseErrorCode(v.stringValue());
  if (!code) return ErrorCode::INVALID_INPUT;
  out = *code;
  return okStatus();
}

Status JSONAdapter<ErrorCode>::encode(JSONWriter& w, ErrorCode code) {
  if (static_cast<std::size_t>(code) >= kErrorCodeCount) return ErrorCode::INVALID_INPUT;
  w.string(codeName(code));
  return okStatus();
}

}  // namespace kestrove
