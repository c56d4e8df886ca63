// The strict JSON reader: RFC 8259 under an explicit byte limit, plus the rules both programs
// add (no repeated member names, bounded depth, whole input valid UTF-8, nothing after the
// value). Its result is the untyped tree `JSONValue`; `DecodeStrict` (json_codec.h) maps a tree
// onto a typed record with the same mode.
//
// What differs between the two programs is a `JSONReadMode`, never a second parser:
//
//   field                 desktop (`kDesktopJSON`)         what it controls
//   maxDepth              32                                deepest value allowed (top level = 0)
//   refuseReservedNames   true                              "__proto__", "prototype",
//                                                           "constructor" refused as member names
//   safeNumbers           true                              numbers that overflow a double and
//                                                           integral values beyond 2^53 - 1 refused
//                                                           (underflow reads as zero)
//   requireMembers        true                              a declared member missing without
//                                                           `omitempty` or a default is refused
//   nameEquals            nullptr (exact bytes)             how a member name matches a declared
//                                                           key; `jsonNameEqualsIgnoreASCIICase`
//                                                           or the caller's own folding
//   refuseAmbiguousNames  true                              with a non-exact `nameEquals`: two
//                                                           members matching one key are refused
//   integers              kFromDouble                       kFromDouble: an integer member takes
//                                                           any number whose double is integral
//                                                           and fits ("1e2" gives 100);
//                                                           kIntegerText: only an integer literal,
//                                                           converted exactly
//
// A reader for another program configures its own mode once and passes it to every call, e.g.
//   constexpr JSONReadMode kLenientJSON{.maxDepth = 24, .refuseReservedNames = false,
//                                       .safeNumbers = false, .requireMembers = false,
//                                       .nameEquals = jsonNameEqualsIgnoreASCIICase,
//                                       .integers = JSONIntegerRule::kIntegerText};
// `nameEquals` may be any folding of the caller's own (Unicode simple case folding, say); with
// `refuseAmbiguousNames` two members of one object that both match a declared key are refused.
//
// The byte limit is an argument of every call, because each input has its own.
// Every failure is "INVALID_INPUT", with no position or reason. All functions are pure and may be
// called from any thread at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "client/base/json_value.h"
#include "client/base/result.h"

namespace kestrove {

class Context;
namespace json_detail {
struct DecodeCounts;  // json_codec.h
}  // namespace json_detail

enum class JSONIntegerRule : unsigned char { kFromDouble, kIntegerText };

struct JSONReadMode {
  int maxDepth = 32;
  bool refuseReservedNames = true;
  bool safeNumbers = true;
  bool requireMembers = true;
  // (declared key, member name as given) -> whether they match. nullptr compares bytes exactly,
  // which also lets the decoder use a binary search.
  bool (*nameEquals)(std::string_view declared, std::string_view given) = nullptr;
  bool refuseAmbiguousNames = true;
  JSONIntegerRule integers = JSONIntegerRule::kFromDouble;
  // Typed decoding (json_codec.h) gives up, "INVALID_INPUT", once this context has ended, so a
  // long document cannot outlast the deadline of the exchange that carried it.
  const Context* within = nullptr;
  // Typed decoding's counts over one document; set by the decoder itself.
  json_detail::DecodeCounts* counts = nullptr;
};

// The desktop client's mode.
inline constexpr JSONReadMode kDesktopJSON{};

// ASCII letters compared without regard to case, every other byte exactly.
constexpr bool jsonNameEqualsIgnoreASCIICase(std::string_view declared, std::string_view given) {
  if (declared.size() != given.size()) return false;
  for (std::size_t i = 0; i < declared.size(); ++i) {
    char a = declared[i];
    char b = given[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Reads exactly one JSON value from `input`. Refused when the input is longer than `limit` bytes,
// is not valid UTF-8 as a whole (a raw encoded surrogate included), breaks the grammar or a rule
// of the mode; white space may follow the value, nothing else.
//
// Strings: escapes are decoded; an escaped surrogate pair becomes its four-byte character, an
// escaped unit that stays alone becomes the three bytes ED xx xx of its generalised form.
[[nodiscard]] Result<JSONValue> StrictJSON(std::string_view input, std::size_t limit,
                                           const JSONReadMode& mode = kDesktopJSON);

// Whether `text` is exactly one JSON number by the RFC 8259 grammar.
bool jsonNumberGrammar(std::string_view text);

// The nearest double of a number text; a value too small to represent is zero (with its sign),
// a value too large and a text that is not one JSON number are nothing.
std::optional<double> jsonNumberDouble(std::string_view text);

// The number rule of `safeNumbers` for a text that matches the grammar: it converts, and an
// integral value stays within plus or minus 2^53 - 1.
bool jsonSafeNumber(std::string_view text);

}  // namespace kestrove
