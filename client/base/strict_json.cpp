#include "client/base/strict_json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "client/base/context.h"
#include "client/base/json_reader.h"
#include "client/base/text.h"

namespace kestrove {
namespace json_detail {

// Fills a null value in place, so nothing is built twice.
struct ValueAccess {
  static std::string& string(JSONValue& v) { return v.data_.emplace<std::string>(); }
  static void number(JSONValue& v, std::string_view text) {
    v.data_.emplace<JSONValue::NumberText>().text.assign(text);
  }
  static void array(JSONValue& v, JSONValue::Array items) {
    v.data_.emplace<JSONValue::Array>(std::move(items));
  }
  // The caller hands the members sorted and unique.
  static void object(JSONValue& v, JSONValue::Object members) {
    v.data_.emplace<JSONValue::Object>(std::move(members));
  }
  static void boolean(JSONValue& v, bool b) { v.data_.emplace<bool>(b); }
};

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at `at`, or -1.
int hex4(const char* at, const char* end) {
  if (end - at < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(at[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

bool asciiBlock(const unsigned char* s) {
  std::uint64_t a, b, c, d;
  std::memcpy(&a, s, 8);
  std::memcpy(&b, s + 8, 8);
  std::memcpy(&c, s + 16, 8);
  std::memcpy(&d, s + 24, 8);
  return ((a | b | c | d) & 0x8080808080808080ULL) == 0;
}

// The number of ASCII bytes among the eight at `s` before the first that is not; 8 when all are.
std::size_t asciiRun(const unsigned char* s) {
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  const std::uint64_t high = w & 0x8080808080808080ULL;
  if (high == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(high)) >> 3;
  } else {
    std::size_t k = 0;
    while (s[k] < 0x80) ++k;
    return k;
  }
}

// Strict UTF-8 over the whole input: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no stray continuation bytes. Runs of ASCII are skipped 32 bytes at a time, and up to
// the next other byte eight at a time.
bool wholeInputUTF8(std::string_view input) {
  const auto* s = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
    if (i + 32 <= n && asciiBlock(s + i)) {
      i += 32;
      continue;
    }
    if (i + 8 <= n) {
      const std::size_t run = asciiRun(s + i);
      i += run;
      if (run == 8) continue;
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

// Unsigned byte order, as std::string orders; names mostly differ in their first bytes, so a
// plain loop beats a call to memcmp here.
bool nameLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

}  // namespace

bool readableInput(std::string_view input, std::size_t limit) {
  return input.size() <= limit && wholeInputUTF8(input);
}

bool JSONReader::escapedRest(std::string& out) {
  for (;;) {
    if (p_ == end_) return false;
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      const char* run = p_;
      p_ = stringStop(p_, end_);
      out.append(run, static_cast<std::size_t>(p_ - run));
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
        const int unit = hex4(p_, end_);
        if (unit < 0) return false;
        p_ += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const int low = hex4(p_ + 2, end_);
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

bool JSONReader::number(std::string_view& text) {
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
  text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  if (mode_.safeNumbers) {
    if (integerLiteral) {
      // No leading zeros, so the digit count gives the magnitude.
      if (intDigits > 16) return false;
      if (intDigits == 16 && std::string_view(intStart, 16) > "9007199254740991") return false;
    } else if (!jsonSafeNumber(text)) {
      return false;
    }
  }
  return true;
}

namespace {

// Builds the value tree from the reader. Elements and members are gathered on two stacks that
// the whole read shares, and each container is then moved into a vector of exactly its size:
// no container grows by doubling, so the tree holds no spare capacity.
class TreeBuilder {
 public:
  explicit TreeBuilder(JSONReader& reader) : r_(reader) {}

  bool value(JSONValue& out) {
    switch (r_.peek()) {
      case '"':
        return r_.string(ValueAccess::string(out));
      case '[':
        return array(out);
      case '{':
        return object(out);
      case 't':
        if (!r_.literal("true")) return false;
        ValueAccess::boolean(out, true);
        return true;
      case 'f':
        if (!r_.literal("false")) return false;
        ValueAccess::boolean(out, false);
        return true;
      case 'n':
        return r_.literal("null");  // `out` is null already
      default: {
        std::string_view text;
        if (!r_.number(text)) return false;
        ValueAccess::number(out, text);
        return true;
      }
    }
  }

 private:
  bool array(JSONValue& out) {
    bool more = false;
    if (!r_.arrayBegin(more)) return false;
    const std::size_t base = items_.size();
    while (more) {
      JSONValue item;
      if (!value(item)) return false;
      items_.push_back(std::move(item));
      if (!r_.arrayNext(more)) return false;
    }
    JSONValue::Array items(
        std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
        std::make_move_iterator(items_.end()));
    items_.resize(base);
    ValueAccess::array(out, std::move(items));
    return true;
  }

  bool object(JSONValue& out) {
    bool more = false;
    if (!r_.objectBegin(more)) return false;
    const std::size_t base = members_.size();
    while (more) {
      std::string_view name;
      if (!r_.memberName(name)) return false;
      JSONValue::Member member;
      member.first.assign(name);
      if (!value(member.second)) return false;
      members_.push_back(std::move(member));
      if (!r_.objectNext(more)) return false;
    }
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    const std::size_t n = members_.size() - base;
    // Maps arrive sorted when this client wrote them; records arrive in declaration order and
    // are put in order through an index, so each member moves once.
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) {
      sorted = nameLess(first[i - 1].first, first[i].first);
    }
    JSONValue::Object members;
    if (sorted) {
      members.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    } else {
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = i;
      auto less = [&](std::size_t a, std::size_t b) {
        return nameLess(first[a].first, first[b].first);
      };
      if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
          const std::size_t x = order_[i];
          std::size_t k = i;
          for (; k > 0 && less(x, order_[k - 1]); --k) order_[k] = order_[k - 1];
          order_[k] = x;
        }
      } else {
        std::sort(order_.begin(), order_.end(), less);
      }
      members.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && sameBytes(first[order_[i]].first, members.back().first)) return false;
        members.push_back(std::move(first[order_[i]]));
      }
    }
    members_.resize(base);
    ValueAccess::object(out, std::move(members));
    return true;
  }

  JSONReader& r_;
  std::vector<JSONValue> items_;
  std::vector<JSONValue::Member> members_;
  std::vector<std::size_t> order_;
};

}  // namespace

bool readTree(JSONReader& reader, JSONValue& out) {
  TreeBuilder builder(reader);
  return builder.value(out);
}

bool stepSlow(const JSONReadMode& mode) {
  return !mode.within->done();
}

namespace {

// `text` is a scratch string kept non-empty, so that reading a string into it reuses its room.
bool skipOne(JSONReader& r, std::string& text);

bool skipElements(JSONReader& r, std::string& text) {
  bool more = true;
  while (more) {
    if (!step(r.mode()) || !skipOne(r, text) || !r.arrayNext(more)) return false;
  }
  return true;
}

bool skipMembers(JSONReader& r, std::string& text, SkippedNames& names) {
  bool more = true;
  while (more) {
    std::string_view name;
    if (!step(r.mode()) || !r.memberName(name)) return false;
    names.add(name);
    if (!skipOne(r, text) || !r.objectNext(more)) return false;
  }
  return true;
}

bool skipOne(JSONReader& r, std::string& text) {
  bool more = false;
  switch (r.peek()) {
    case '[':
      return r.arrayBegin(more) && (!more || skipElements(r, text));
    case '{': {
      if (!r.objectBegin(more)) return false;
      if (!more) return true;
      SkippedNames names;
      return skipMembers(r, text, names) && names.unique();
    }
    case '"':
      if (text.empty()) text.push_back(' ');
      return r.string(text);
    case 't':
      return r.literal("true");
    case 'f':
      return r.literal("false");
    case 'n':
      return r.literal("null");
    default: {
      std::string_view number;
      return r.number(number);
    }
  }
}

}  // namespace

bool skipValue(JSONReader& reader) {
  std::string text;
  return skipOne(reader, text);
}

bool skipRestOfArray(JSONReader& reader) {
  std::string text;
  return skipElements(reader, text);
}

bool skipRestOfObject(JSONReader& reader, SkippedNames& names) {
  std::string text;
  return skipMembers(reader, text, names);
}

bool wellFormed(std::string_view input, const JSONReadMode& mode) {
  return StrictJSON(input, input.size(), mode).ok();
}

}  // namespace json_detail

using json_detail::isDigit;
using json_detail::kMaxSafeInteger;

Result<JSONValue> StrictJSON(std::string_view input, std::size_t limit, const JSONReadMode& mode) {
  if (!json_detail::readableInput(input, limit)) return ErrorCode::INVALID_INPUT;
  json_detail::JSONReader reader(input, mode);
  JSONValue value;
  if (!json_detail::readTree(reader, value) || !reader.atEnd()) return ErrorCode::INVALID_INPUT;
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
