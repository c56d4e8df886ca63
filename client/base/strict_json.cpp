#include "client/base/strict_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "client/base/text.h"

namespace kestrove {
namespace json_detail {

// Fills a null value in place, so nothing is built twice.
struct ValueAccess {
  static std::string& string(JSONValue& v) { return v.data_.emplace<std::string>(); }
  static std::string& number(JSONValue& v) { return v.data_.emplace<JSONValue::NumberText>().text; }
  static JSONValue::Array& array(JSONValue& v) { return v.data_.emplace<JSONValue::Array>(); }
  // The caller leaves the members sorted and unique.
  static JSONValue::Object& object(JSONValue& v) { return v.data_.emplace<JSONValue::Object>(); }
  static void boolean(JSONValue& v, bool b) { v.data_.emplace<bool>(b); }
};

}  // namespace json_detail

namespace {

using json_detail::ValueAccess;

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Strict UTF-8 over the whole input: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no stray continuation bytes. Runs of ASCII are skipped eight bytes at a time.
bool wholeInputUTF8(std::string_view input) {
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, s + i, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      if (c == 0xE0 && s[i + 1] < 0xA0) return false;   // overlong
      if (c == 0xED && s[i + 1] >= 0xA0) return false;  // encoded surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      if (c == 0xF0 && s[i + 1] < 0x90) return false;   // overlong
      if (c == 0xF4 && s[i + 1] >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Bytes that end the plain run of a string: the closing quote, an escape, a control character.
constexpr std::array<bool, 256> kStringStops = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned byte order, as std::string orders; names mostly differ in their first bytes, so a
// plain loop beats a call to memcmp here.
bool nameLess(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool reservedName(const std::string& name) {
  return name == "__proto__" || name == "prototype" || name == "constructor";
}

class Parser {
 public:
  Parser(std::string_view input, const JSONReadMode& mode)
      : p_(input.data()), end_(input.data() + input.size()), mode_(mode) {}

  bool value(JSONValue& out, int depth) {
    if (depth > mode_.maxDepth) return false;
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        ++p_;
        return string(ValueAccess::string(out));
      case '[':
        ++p_;
        return array(out, depth);
      case '{':
        ++p_;
        return object(out, depth);
      case 't':
        if (!literal("true")) return false;
        ValueAccess::boolean(out, true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        ValueAccess::boolean(out, false);
        return true;
      case 'n':
        return literal("null");  // `out` is null already
      default:
        return number(out);
    }
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }

 private:
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool array(JSONValue& out, int depth) {
    auto& items = ValueAccess::array(out);
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(JSONValue& out, int depth) {
    auto& members = ValueAccess::object(out);
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      auto& member = members.emplace_back();
      if (!string(member.first)) return false;
      if (mode_.refuseReservedNames && reservedName(member.first)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value(member.second, depth + 1)) return false;
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
    // Maps arrive sorted when this client wrote them; records arrive in declaration order and
    // are put in order through an index, so each member moves once.
    bool sorted = true;
    for (std::size_t i = 1; i < members.size() && sorted; ++i) {
      sorted = nameLess(members[i - 1].first, members[i].first);
    }
    if (!sorted) {
      std::vector<std::size_t> order(members.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return nameLess(members[a].first, members[b].first);
      });
      JSONValue::Object byName;
      byName.reserve(members.size());
      for (std::size_t i : order) byName.push_back(std::move(members[i]));
      members.swap(byName);
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (members[i - 1].first == members[i].first) return false;
      }
    }
    return true;
  }

  // After the opening quote.
  bool string(std::string& out) {
    const char* run = p_;
    while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '"') {
      out.assign(run, p_);
      ++p_;
      return true;
    }
    out.assign(run, p_);
    for (;;) {
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        run = p_;
        while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
        out.append(run, p_);
        continue;
      }
      ++p_;
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int unit = hex4(p_);
          if (unit < 0) return false;
          p_ += 4;
          if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const int low = hex4(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              p_ += 6;
              appendUTF8(out,
                         static_cast<char32_t>(0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00)));
              break;
            }
          }
          // A unit left alone (also a surrogate) keeps its generalised three-byte form.
          appendUTF8(out, static_cast<char32_t>(unit));
          break;
        }
        default:
          return false;
      }
    }
  }

  // Four hexadecimal digits at `at`, or -1.
  int hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(at[i]);
      if (h < 0) return -1;
      v = (v << 4) | h;
    }
    return v;
  }

  bool number(JSONValue& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    const char* intStart = p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    const std::size_t intDigits = static_cast<std::size_t>(p_ - intStart);
    bool integerLiteral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integerLiteral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      integerLiteral = false;
    }
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (mode_.safeNumbers) {
      if (integerLiteral) {
        // No leading zeros, so the digit count gives the magnitude.
        if (intDigits > 16) return false;
        if (intDigits == 16 && std::string_view(intStart, 16) > "9007199254740991") return false;
      } else if (!jsonSafeNumber(text)) {
        return false;
      }
    }
    ValueAccess::number(out).assign(text);
    return true;
  }

  const char* p_;
  const char* end_;
  const JSONReadMode& mode_;
};

}  // namespace

Result<JSONValue> StrictJSON(std::string_view input, std::size_t limit, const JSONReadMode& mode) {
  if (input.size() > limit || !wholeInputUTF8(input)) return ErrorCode::INVALID_INPUT;
  Parser parser(input, mode);
  JSONValue value;
  if (!parser.value(value, 0)) return ErrorCode::INVALID_INPUT;
  parser.skipSpace();
  if (!parser.atEnd()) return ErrorCode::INVALID_INPUT;
  return value;
}

bool jsonNumberGrammar(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') ++i;
  if (i == n) return false;
  if (text[i] == '0') {
    ++i;
  } else if (text[i] >= '1' && text[i] <= '9') {
    while (i < n && isDigit(text[i])) ++i;
  } else {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i == n || !isDigit(text[i])) return false;
    while (i < n && isDigit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !isDigit(text[i])) return false;
    while (i < n && isDigit(text[i])) ++i;
  }
  return i == n;
}

std::optional<double> jsonNumberDouble(std::string_view text) {
  // A tree built by hand may hold any text; only JSON numbers convert ("inf" or "0x1p3" do not).
  if (!jsonNumberGrammar(text)) return std::nullopt;
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && ptr == last) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // from_chars reports overflow and underflow alike; tell them apart by the decimal exponent of
  // the first significant digit, which is negative exactly when the magnitude is below one.
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t i = negative ? 1 : 0;
  const std::size_t n = text.size();
  std::int64_t leading = 0;  // decimal exponent of the first significant digit, before the 'e'
  bool found = false;
  std::int64_t intDigits = 0;
  while (i < n && isDigit(text[i])) {
    if (!found && text[i] != '0') found = true;
    if (found) ++intDigits;
    ++i;
  }
  if (found) leading = intDigits - 1;
  if (i < n && text[i] == '.') {
    ++i;
    std::int64_t position = 0;
    while (i < n && isDigit(text[i])) {
      --position;
      if (!found && text[i] != '0') {
        found = true;
        leading = position;
      }
      ++i;
    }
  }
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
    while (i < n && isDigit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (!found || leading + exponent < 0) return negative ? -0.0 : 0.0;
  return std::nullopt;
}

bool jsonSafeNumber(std::string_view text) {
  const auto value = jsonNumberDouble(text);
  // Every double of magnitude 2^53 or more is integral, so this is the whole rule.
  return value.has_value() && std::fabs(*value) <= kMaxSafeInteger;
}

}  // namespace kestrove
