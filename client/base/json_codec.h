// Typed JSON: one field-descriptor scheme that the strict decoder and the canonical writer share.
//
// A record declares its JSON members, in order, with a static `jsonFields()`:
//
//   struct Preferences {
//     std::string mode;
//     std::optional<std::string> nodeId;
//     std::vector<std::string> tags;
//     Status Validate() const;  // optional; run after the members are decoded
//     static constexpr auto jsonFields() {
//       return std::tuple{
//           jsonField("mode", &Preferences::mode),
//           jsonField("nodeId", &Preferences::nodeId, kNullable),
//           jsonField("tags", &Preferences::tags).withDefault("[]"),
//       };
//     }
//   };
//
// Member options:
//   kOmitEmpty  the member may be missing when read (it keeps the value a default-constructed
//               record holds, so records give their members zero initialisers), and is left out
//               when written while `jsonEmpty` says it is empty;
//   kNullable   JSON null is accepted and makes the member absent; only for members of optional
//               or open (`JSONValue`) type, checked when the record is compiled;
//   withDefault a JSON text read in place of a missing member and decoded (and validated) as if
//               it had been given. Has no effect on writing.
// Members that JSON must not see are simply not listed.
//
// Types:
//   bool; signed and unsigned integers of 8 to 64 bits; float and double; std::string;
//   std::vector<T> (always present: written [] when empty); std::array<T, N> (length must
//   match); std::map<std::string, T> and std::unordered_map<std::string, T>; std::optional<T>
//   (absent = null; std::optional<std::vector<T>> is the list that may be absent); `JSONValue`
//   (any JSON, numbers unconverted); `JSONNumberText`; `RawJSON` (written only); records as
//   above; and any type with a `JSONAdapter` specialisation (the `ErrorCode` one is below).
//   Writing or reading any other type does not compile.
//
// Reading: a record refuses member names it does not declare (matched by the mode's
// `nameEquals`), and a missing member without kOmitEmpty or a default unless the mode says
// `requireMembers = false`. Every decoded value whose type has `Status Validate() const` is
// validated right after it is decoded, so nested records, list elements, map values and present
// optionals are validated before the value that holds them; its error is passed up unchanged and
// decoding stops. Decoded nulls are not validated. Every other failure is "INVALID_INPUT".
//
// Custom types: specialise `JSONAdapter<T>` with
//   static constexpr bool kCustom = true;
//   static Status decode(const JSONValue& v, T& out, const JSONReadMode& mode);  // v not null
//   static Status encode(JSONWriter& w, const T& value);
//   static bool empty(const T& value);
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/error_code.h"
#include "client/base/json_value.h"
#include "client/base/json_writer.h"
#include "client/base/result.h"
#include "client/base/strict_json.h"

namespace kestrove {

// ---- Declarations -------------------------------------------------------------------------

enum JSONFieldOption : unsigned { kOmitEmpty = 1u << 0, kNullable = 1u << 1 };

template <typename Owner, typename Member>
struct JSONField {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view key;
  Member Owner::*member;
  bool omitempty = false;
  bool nullable = false;
  bool hasDefault = false;
  std::string_view defaultText{};

  constexpr JSONField withDefault(std::string_view text) const {
    JSONField f = *this;
    f.hasDefault = true;
    f.defaultText = text;
    return f;
  }
};

// The declaration of one member: its JSON key, the member and its options.
template <typename Owner, typename Member>
constexpr JSONField<Owner, Member> jsonField(std::string_view key, Member Owner::*member,
                                             unsigned options = 0) {
  return JSONField<Owner, Member>{key, member, (options & kOmitEmpty) != 0,
                                  (options & kNullable) != 0};
}

template <typename T, typename = void>
struct JSONAdapter {
  static constexpr bool kCustom = false;
};

template <typename T>
concept JSONRecord = requires {
  T::jsonFields();
};

template <typename T>
concept JSONValidated = requires(const T& v) {
  { v.Validate() } -> std::convertible_to<Status>;
};

// ---- Entry points ----------------------------------------------------------------------------

// Reads `input` under `limit` and decodes it into a fresh value; only on success is `target`
// replaced. On any failure `target` keeps its previous content.
template <typename T>
[[nodiscard]] Status DecodeStrict(std::string_view input, T& target, std::size_t limit,
                                  const JSONReadMode& mode = kDesktopJSON);

// The same from a tree already read.
template <typename T>
[[nodiscard]] Status DecodeStrictValue(const JSONValue& tree, T& target,
                                       const JSONReadMode& mode = kDesktopJSON);

// The recursive step: decodes `v` into `out` (which may be left half-filled on failure), null
// only when `nullable` is set and the type can be absent.
template <typename T>
[[nodiscard]] Status decodeValue(const JSONValue& v, T& out, bool nullable,
                                 const JSONReadMode& mode = kDesktopJSON);

// The canonical bytes of a typed value. Fails with "INVALID_INPUT" for a raw JSON or number text
// the strict reader refuses and with a plain error (no code) for a float that is not finite.
template <typename T>
[[nodiscard]] Result<std::string> EncodeJSON(const T& value, const JSONWriteOptions& options = {});

// The recursive step: appends `value` to the writer.
template <typename T>
[[nodiscard]] Status encodeJSONValue(JSONWriter& w, const T& value);

// The emptiness test of kOmitEmpty: false, zero (also -0), absent optionals, null open values
// and texts, lists, maps and arrays of length 0 are empty; a record never is.
template <typename T>
bool jsonEmpty(const T& value);

// Error codes travel as their names; a name outside the table is "INVALID_INPUT".
template <>
struct JSONAdapter<ErrorCode> {
  static constexpr bool kCustom = true;
  static Status decode(const JSONValue& v, ErrorCode& out, const JSONReadMode& mode);
  static Status encode(JSONWriter& w, ErrorCode code);
  static bool empty(ErrorCode) { return false; }
};

// ---- Implementation -----------------------------------------------------------------------

namespace json_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsArray : std::false_type {};
template <typename T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T, typename H, typename E, typename A>
struct IsTextMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <typename T>
struct IsOrderedTextMap : std::false_type {};
template <typename T, typename A>
struct IsOrderedTextMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <typename T, typename A>
struct IsOrderedTextMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <typename T>
inline constexpr bool kCustom = JSONAdapter<T>::kCustom;

template <typename T>
inline constexpr bool kNullableKind = IsOptional<T>::value || std::is_same_v<T, JSONValue>;

template <typename T>
inline constexpr bool kUnsupported = false;

// Non-template helpers (json_codec.cpp).
// The declared key that `name` matches: the one spelt exactly so, else the first that the mode's
// `nameEquals` accepts; `count` when there is none.
std::size_t matchingKey(const std::string_view* keys, std::size_t count, std::string_view name,
                        const JSONReadMode& mode);
std::optional<std::int64_t> signedValue(std::string_view text, std::int64_t min, std::int64_t max,
                                        JSONIntegerRule rule);
std::optional<std::uint64_t> unsignedValue(std::string_view text, std::uint64_t max,
                                           JSONIntegerRule rule);
std::optional<double> floatValue(std::string_view text, bool single);
Status invalid();

template <typename Fields, std::size_t... I>
consteval bool soundFields(const Fields& fields, std::index_sequence<I...>) {
  bool sound = true;
  auto check = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::member_type;
    if (f.key.empty() || f.member == nullptr) sound = false;
    if (f.nullable && !kNullableKind<M>) sound = false;
  };
  (check(std::get<I>(fields)), ...);
  // Keys that differ only in ASCII case are refused too: a mode that matches names without
  // regard to case could not tell them apart.
  const std::string_view keys[] = {std::string_view(std::get<I>(fields).key)...};
  for (std::size_t a = 0; a < sizeof...(I); ++a) {
    for (std::size_t b = a + 1; b < sizeof...(I); ++b) {
      if (jsonNameEqualsIgnoreASCIICase(keys[a], keys[b])) sound = false;
    }
  }
  return sound;
}

template <typename T>
consteval bool soundRecord() {
  constexpr auto fields = T::jsonFields();
  return soundFields(fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{});
}

// A member found (or not) in the object: decode it, or apply the default or the missing rule.
template <typename T, typename F>
Status decodeFound(const JSONValue* given, T& out, const F& field, const JSONReadMode& mode) {
  auto& member = out.*(field.member);
  if (given != nullptr) return decodeValue(*given, member, field.nullable, mode);
  if (field.hasDefault) {
    KN_ASSIGN_OR_RETURN(JSONValue fallback,
                        StrictJSON(field.defaultText, field.defaultText.size(), mode));
    return decodeValue(fallback, member, field.nullable, mode);
  }
  if (field.omitempty || !mode.requireMembers) return okStatus();
  return invalid();
}

// The declared fields in ascending byte order of their keys, which is the order in which an
// object holds its members.
template <typename T>
consteval auto fieldsByKey() {
  constexpr auto fields = T::jsonFields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  std::array<std::string_view, n> keys{};
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((keys[i++] = f.key), ...);
      },
      fields);
  std::array<std::size_t, n> order{};
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t k = i; k > 0 && keys[order[k]] < keys[order[k - 1]]; --k) {
      std::swap(order[k], order[k - 1]);
    }
  }
  return order;
}

// Exact names: one walk over the declared keys and the sorted members side by side; a member
// that falls between two declared keys is undeclared.
template <typename T, std::size_t... K>
Status decodeRecordExact(const JSONValue::Object& members, T& out, const JSONReadMode& mode,
                         std::index_sequence<K...>) {
  static constexpr auto fields = T::jsonFields();
  static constexpr auto order = fieldsByKey<T>();
  std::size_t next = 0;
  Status result = okStatus();
  auto step = [&](const auto& field) {
    const JSONValue* given = nullptr;
    if (next < members.size()) {
      const int c = members[next].first.compare(field.key);
      if (c < 0) {
        result = invalid();
        return false;
      }
      if (c == 0) given = &members[next++].second;
    }
    Status s = decodeFound(given, out, field, mode);
    if (s.ok()) return true;
    result = std::move(s);
    return false;
  };
  (step(std::get<order[K]>(fields)) && ...);
  if (!result.ok()) return result;
  if (next != members.size()) return invalid();  // undeclared names after the last key
  return okStatus();
}

// Names matched by the mode's own comparison: each given member must match a declared key, and
// no declared key may be matched twice (when the mode refuses ambiguous names).
template <typename T>
Status decodeRecordMatched(const JSONValue::Object& members, T& out, const JSONReadMode& mode) {
  static constexpr auto fields = T::jsonFields();
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
  std::array<const JSONValue*, keys.size()> given{};
  for (const auto& [name, value] : members) {
    const std::size_t k = matchingKey(keys.data(), keys.size(), name, mode);
    if (k == keys.size()) return invalid();  // undeclared
    if (given[k] != nullptr && mode.refuseAmbiguousNames) return invalid();
    given[k] = &value;
  }
  Status result = okStatus();
  std::size_t k = 0;
  auto step = [&](const auto& field) {
    Status s = decodeFound(given[k++], out, field, mode);
    if (s.ok()) return true;
    result = std::move(s);
    return false;
  };
  std::apply([&](const auto&... f) { (step(f) && ...); }, fields);
  return result;
}

template <typename T>
Status decodeRecord(const JSONValue& v, T& out, const JSONReadMode& mode) {
  static_assert(soundRecord<T>(),
                "a JSON field has an empty key, a key repeated (also in other letter case), or "
                "kNullable on a type that cannot be absent");
  if (!v.isObject()) return invalid();
  if (mode.nameEquals == nullptr) {
    constexpr std::size_t n = std::tuple_size_v<decltype(T::jsonFields())>;
    return decodeRecordExact(v.members(), out, mode, std::make_index_sequence<n>{});
  }
  return decodeRecordMatched(v.members(), out, mode);
}

template <typename T>
Status decodeNonNull(const JSONValue& v, T& out, const JSONReadMode& mode) {
  if constexpr (kCustom<T>) {
    return JSONAdapter<T>::decode(v, out, mode);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.isBoolean()) return invalid();
    out = v.booleanValue();
    return okStatus();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.isNumber()) return invalid();
    if constexpr (std::is_signed_v<T>) {
      auto n = signedValue(v.numberText(), std::numeric_limits<T>::min(),
                           std::numeric_limits<T>::max(), mode.integers);
      if (!n) return invalid();
      out = static_cast<T>(*n);
    } else {
      auto n = unsignedValue(v.numberText(), std::numeric_limits<T>::max(), mode.integers);
      if (!n) return invalid();
      out = static_cast<T>(*n);
    }
    return okStatus();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    if (!v.isNumber()) return invalid();
    auto d = floatValue(v.numberText(), std::is_same_v<T, float>);
    if (!d) return invalid();
    out = static_cast<T>(*d);
    return okStatus();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.isString()) return invalid();
    out = v.stringValue();
    return okStatus();
  } else if constexpr (std::is_same_v<T, JSONNumberText>) {
    if (!v.isNumber()) return invalid();
    out.text = v.numberText();
    return okStatus();
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    out = v;
    return okStatus();
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    return decodeValue(v, *out, false, mode);
  } else if constexpr (IsVector<T>::value) {
    if (!v.isArray()) return invalid();
    const auto& items = v.items();
    out.clear();
    out.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        KN_TRY(decodeValue(items[i], b, false, mode));
        out[i] = b;
      } else {
        KN_TRY(decodeValue(items[i], out[i], false, mode));
      }
    }
    return okStatus();
  } else if constexpr (IsArray<T>::value) {
    if (!v.isArray() || v.items().size() != out.size()) return invalid();
    for (std::size_t i = 0; i < out.size(); ++i) {
      KN_TRY(decodeValue(v.items()[i], out[i], false, mode));
    }
    return okStatus();
  } else if constexpr (IsTextMap<T>::value) {
    if (!v.isObject()) return invalid();
    out.clear();
    for (const auto& [name, member] : v.members()) {
      typename T::mapped_type element{};
      KN_TRY(decodeValue(member, element, false, mode));
      if constexpr (IsOrderedTextMap<T>::value) {
        out.emplace_hint(out.end(), name, std::move(element));  // members arrive sorted
      } else {
        out.emplace(name, std::move(element));
      }
    }
    return okStatus();
  } else if constexpr (JSONRecord<T>) {
    return decodeRecord(v, out, mode);
  } else {
    static_assert(kUnsupported<T>, "this type cannot be read from JSON");
    return invalid();
  }
}

template <typename Seq>
Status encodeSequence(JSONWriter& w, const Seq& items) {
  w.put('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) w.put(',');
    first = false;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(item)>, bool>) {
      w.boolean(item);
    } else {
      KN_TRY(encodeJSONValue(w, item));
    }
  }
  w.put(']');
  return okStatus();
}

template <typename T>
Status encodeRecord(JSONWriter& w, const T& value) {
  static constexpr auto fields = T::jsonFields();
  w.put('{');
  bool first = true;
  Status result = okStatus();
  auto step = [&](const auto& field) {
    const auto& member = value.*(field.member);
    if (field.omitempty && jsonEmpty(member)) return true;
    if (!first) w.put(',');
    first = false;
    w.key(field.key);
    Status s = encodeJSONValue(w, member);
    if (s.ok()) return true;
    result = std::move(s);
    return false;
  };
  std::apply([&](const auto&... f) { (step(f) && ...); }, fields);
  if (!result.ok()) return result;
  w.put('}');
  return okStatus();
}

}  // namespace json_detail

template <typename T>
Status decodeValue(const JSONValue& v, T& out, bool nullable, const JSONReadMode& mode) {
  if (v.isNull()) {
    if constexpr (json_detail::kNullableKind<T>) {
      if (nullable) {
        out = T{};
        return okStatus();
      }
    }
    return json_detail::invalid();
  }
  KN_TRY(json_detail::decodeNonNull(v, out, mode));
  if constexpr (JSONValidated<T>) {
    return out.Validate();
  } else {
    return okStatus();
  }
}

template <typename T>
Status DecodeStrictValue(const JSONValue& tree, T& target, const JSONReadMode& mode) {
  T fresh{};
  KN_TRY(decodeValue(tree, fresh, false, mode));
  target = std::move(fresh);
  return okStatus();
}

template <typename T>
Status DecodeStrict(std::string_view input, T& target, std::size_t limit,
                    const JSONReadMode& mode) {
  KN_ASSIGN_OR_RETURN(JSONValue tree, StrictJSON(input, limit, mode));
  return DecodeStrictValue(tree, target, mode);
}

template <typename T>
Status encodeJSONValue(JSONWriter& w, const T& value) {
  if constexpr (json_detail::kCustom<T>) {
    return JSONAdapter<T>::encode(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
    return okStatus();
  } else if constexpr (std::is_integral_v<T>) {
    w.integer(value);
    return okStatus();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return w.floating(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
    return okStatus();
  } else if constexpr (std::is_same_v<T, JSONNumberText>) {
    return w.numberText(value.text);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return w.raw(value.text);
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    return w.value(value);
  } else if constexpr (json_detail::IsOptional<T>::value) {
    if (!value) {
      w.null();
      return okStatus();
    }
    return encodeJSONValue(w, *value);
  } else if constexpr (json_detail::IsVector<T>::value || json_detail::IsArray<T>::value) {
    return json_detail::encodeSequence(w, value);
  } else if constexpr (json_detail::IsTextMap<T>::value) {
    using Entry = const typename T::value_type*;
    std::vector<Entry> entries;
    entries.reserve(value.size());
    for (const auto& entry : value) entries.push_back(&entry);
    if constexpr (!json_detail::IsOrderedTextMap<T>::value) {
      // std::string orders by unsigned bytes, which is the canonical key order.
      std::sort(entries.begin(), entries.end(),
                [](Entry a, Entry b) { return a->first < b->first; });
    }
    w.put('{');
    bool first = true;
    for (Entry e : entries) {
      if (!first) w.put(',');
      first = false;
      w.key(e->first);
      KN_TRY(encodeJSONValue(w, e->second));
    }
    w.put('}');
    return okStatus();
  } else if constexpr (JSONRecord<T>) {
    return json_detail::encodeRecord(w, value);
  } else {
    static_assert(json_detail::kUnsupported<T>, "this type cannot be written as JSON");
    return json_detail::invalid();
  }
}

template <typename T>
Result<std::string> EncodeJSON(const T& value, const JSONWriteOptions& options) {
  JSONWriter w(options);
  KN_TRY(encodeJSONValue(w, value));
  return w.take();
}

template <typename T>
bool jsonEmpty(const T& value) {
  if constexpr (json_detail::kCustom<T>) {
    return JSONAdapter<T>::empty(value);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (json_detail::IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    return value.isNull();
  } else if constexpr (std::is_same_v<T, JSONNumberText> || std::is_same_v<T, RawJSON>) {
    return value.text.empty();
  } else if constexpr (JSONRecord<T>) {
    return false;
  } else {
    return value.empty();
  }
}

}  // namespace kestrove
