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
//   atMost(n)   a list or map member keeps at most n + 1 elements when read: the rest are read
//               (grammar, depth, repeated names) but never built, so that a long text cannot make
//               the reader allocate for elements its owner refuses anyway. The owner's check must
//               refuse more than n, which the one element kept beyond n makes it do.
//   countedIn(c, n)  the same over the whole document: the elements of every list declared with
//               counter c (0 to 3) are counted together, and once n + 1 are kept the rest of
//               them are only read.
//   onlyWhen(p) the member is built only when p(record) holds once the whole record is read
//               (its other members decoded, in whatever order they came); otherwise it is only
//               read and stays as a fresh record has it. For a member that only some values of
//               another member use.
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
// A record whose `Validate` validates its members again also declares `Status ValidateOwn()
// const` (its own checks only), which decoding runs in its place: each check runs once.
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

#include "client/base/context.h"
#include "client/base/error_code.h"
#include "client/base/json_reader.h"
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
  std::size_t keepItems = 0;  // 0: every element
  int counter = -1;           // a document-wide count, or none
  std::size_t counterLimit = 0;
  bool (*decodeWhen)(const Owner&) = nullptr;

  constexpr JSONField withDefault(std::string_view text) const {
    JSONField f = *this;
    f.hasDefault = true;
    f.defaultText = text;
    return f;
  }
  constexpr JSONField atMost(std::size_t n) const {
    JSONField f = *this;
    f.keepItems = n;
    return f;
  }
  constexpr JSONField countedIn(int c, std::size_t n) const {
    JSONField f = *this;
    f.counter = c;
    f.counterLimit = n;
    return f;
  }
  constexpr JSONField onlyWhen(bool (*p)(const Owner&)) const {
    JSONField f = *this;
    f.decodeWhen = p;
    return f;
  }
  constexpr bool limited() const { return keepItems != 0 || counter >= 0; }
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

// A record whose `Validate` also runs the `Validate` of its members (so that a record built in
// memory gets every check) declares `ValidateOwn` as well: the same checks without those of the
// members. The decoder, which has validated each member as it decoded it, runs only this.
template <typename T>
concept JSONOwnValidated = requires(const T& v) {
  { v.ValidateOwn() } -> std::convertible_to<Status>;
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
// `nameEquals` accepts; `count` when there is none. The exact search starts at `expect` (the key
// after the one last given): documents mostly list the members in declaration order, some left
// out.
std::size_t matchingKey(const std::string_view* keys, std::size_t count, std::size_t expect,
                        std::string_view name, const JSONReadMode& mode);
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
    // A key is matched against the raw bytes of a name, so it must be written without escapes.
    for (const char c : f.key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) sound = false;
    }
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

// ---- Decoding ----

//
// One decoder serves two sources: the reader positioned at a value (`DecodeStrict`, no tree in
// between) and a node of a tree already read (`decodeValue`, `DecodeStrictValue`). A source
// offers the kind of its value, the scalars, the elements and members one by one, and the value
// as a tree (for open members and custom adapters).

class ReaderSource {
 public:
  explicit ReaderSource(JSONReader& reader) : r_(reader) {}

  // Inline, so that a decoder asking for one kind compares one byte.
  [[gnu::always_inline]] JSONValue::Kind kind() {
    switch (r_.peek()) {
      case '"':
        return JSONValue::Kind::kString;
      case '[':
        return JSONValue::Kind::kArray;
      case '{':
        return JSONValue::Kind::kObject;
      case 't':
      case 'f':
        return JSONValue::Kind::kBoolean;
      case 'n':
        return JSONValue::Kind::kNull;
      default:
        return JSONValue::Kind::kNumber;  // or nothing valid: `number` refuses it
    }
  }
  bool null() { return r_.literal("null"); }
  bool boolean(bool& b) {
    b = r_.peek() == 't';
    return r_.literal(b ? "true" : "false");
  }
  bool number(std::string_view& text) { return r_.number(text); }
  bool string(std::string& out) { return r_.string(out); }
  bool tree(JSONValue& out) { return readTree(r_, out); }
  std::size_t sizeHint() const { return 0; }
  std::size_t left() const { return r_.left(); }

  // Reads one value by every rule of the mode without building anything.
  Status skip() { return skipValue(r_) ? okStatus() : invalid(); }

  // Like `elements`, but once `keep()` says no, the rest of the list is only read.
  template <typename K, typename F>
  Status elementsWhile(K&& keep, F&& each) {
    bool more = false;
    if (!r_.arrayBegin(more)) return invalid();
    while (more) {
      if (!keep()) return skipRestOfArray(r_) ? okStatus() : invalid();
      if (!step(r_.mode())) return invalid();
      KN_TRY(each(*this));
      if (!r_.arrayNext(more)) return invalid();
    }
    return okStatus();
  }
  // Like `members`, but once `keep()` says no, the rest of the object is only read, its names
  // collected in `rest`.
  template <typename K, typename F>
  Status membersWhile(K&& keep, F&& each, SkippedNames& rest) {
    bool more = false;
    if (!r_.objectBegin(more)) return invalid();
    while (more) {
      if (!keep()) return skipRestOfObject(r_, rest) ? okStatus() : invalid();
      if (!step(r_.mode())) return invalid();
      std::string_view name;
      if (!r_.memberName(name)) return invalid();
      KN_TRY(each(name, *this));
      if (!r_.objectNext(more)) return invalid();
    }
    return okStatus();
  }

  // A value read but not yet decoded: its text, and the depth at which it sits.
  struct Saved {
    std::string_view text;
    int depth = 0;
    bool given = false;
  };
  Status save(Saved& saved) {
    (void)r_.peek();
    const char* from = r_.position();
    saved.depth = r_.depth();
    KN_TRY(skip());
    saved.text = std::string_view(from, static_cast<std::size_t>(r_.position() - from));
    saved.given = true;
    return okStatus();
  }
  template <typename F>
  static Status replay(const Saved& saved, const JSONReadMode& mode, F&& decode) {
    JSONReader reader(saved.text, mode, saved.depth);
    ReaderSource src(reader);
    return decode(src);
  }

  [[gnu::always_inline]] bool isNull() { return r_.peek() == 'n'; }

  // each(source) for every element, each(name, source) for every member. Before each member
  // name, `guess()` may offer the declared key it most likely is (or nullptr); a name equal to
  // it is then handed over as that very view.
  template <typename F>
  Status elements(F&& each) {
    bool more = false;
    if (!r_.arrayBegin(more)) return invalid();
    while (more) {
      if (!step(r_.mode())) return invalid();
      KN_TRY(each(*this));
      if (!r_.arrayNext(more)) return invalid();
    }
    return okStatus();
  }
  template <typename F>
  Status members(F&& each) {
    return members([] { return static_cast<const std::string_view*>(nullptr); }, each);
  }
  template <typename G, typename F>
  Status members(G&& guess, F&& each) {
    bool more = false;
    if (!r_.objectBegin(more)) return invalid();
    while (more) {
      if (!step(r_.mode())) return invalid();
      std::string_view name;
      const std::string_view* key = guess();
      if (key != nullptr && r_.memberNameIs(*key)) {
        if (!r_.colon()) return invalid();
        name = *key;
      } else if (!r_.memberName(name)) {
        return invalid();
      }
      KN_TRY(each(name, *this));
      if (!r_.objectNext(more)) return invalid();
    }
    return okStatus();
  }
  void noteRepeatedName() { r_.noteRepeatedName(); }

 private:
  JSONReader& r_;
};

class TreeSource {
 public:
  explicit TreeSource(const JSONValue& v) : v_(&v) {}

  JSONValue::Kind kind() const { return v_->kind(); }
  bool null() const { return true; }
  bool boolean(bool& b) const {
    b = v_->booleanValue();
    return true;
  }
  bool number(std::string_view& text) const {
    text = v_->numberText();
    return true;
  }
  bool string(std::string& out) const {
    out = v_->stringValue();
    return true;
  }
  bool tree(JSONValue& out) const {
    out = *v_;
    return true;
  }
  std::size_t sizeHint() const { return v_->isArray() ? v_->items().size() : 0; }
  const JSONValue& value() const { return *v_; }

  template <typename F>
  Status elements(F&& each) const {
    for (const JSONValue& item : v_->items()) {
      TreeSource s(item);
      KN_TRY(each(s));
    }
    return okStatus();
  }
  bool isNull() const { return v_->isNull(); }

  template <typename G, typename F>
  Status members(G&&, F&& each) const {
    return members(each);
  }
  template <typename F>
  Status members(F&& each) const {
    for (const auto& [name, member] : v_->members()) {
      TreeSource s(member);
      KN_TRY(each(std::string_view(name), s));
    }
    return okStatus();
  }
  void noteRepeatedName() const {}  // a tree holds each exact name once

  // The tree is built already: nothing to read, nothing to save but where the value is.
  Status skip() const { return okStatus(); }
  template <typename K, typename F>
  Status elementsWhile(K&& keep, F&& each) const {
    for (const JSONValue& item : v_->items()) {
      if (!keep()) break;
      TreeSource s(item);
      KN_TRY(each(s));
    }
    return okStatus();
  }
  template <typename K, typename F>
  Status membersWhile(K&& keep, F&& each, SkippedNames&) const {
    for (const auto& [name, member] : v_->members()) {
      if (!keep()) break;
      TreeSource s(member);
      KN_TRY(each(std::string_view(name), s));
    }
    return okStatus();
  }
  struct Saved {
    const JSONValue* value = nullptr;
    bool given = false;
  };
  Status save(Saved& saved) const {
    saved.value = v_;
    saved.given = true;
    return okStatus();
  }
  template <typename F>
  static Status replay(const Saved& saved, const JSONReadMode&, F&& decode) {
    TreeSource src(*saved.value);
    return decode(src);
  }

 private:
  const JSONValue* v_;
};

template <typename T, typename Src>
Status decodeFrom(Src& src, T& out, bool nullable, const JSONReadMode& mode);

// The most memory reserved for a list of records from an estimate of its length (a 5,000-node
// snapshot takes about 4.5 MB), so that a text of many small elements cannot make a read
// reserve far more than it holds before its first fault is found; beyond it the list grows.
inline constexpr std::size_t kReservedMemory = 16u << 20;
// How many records of a list are read before its length is estimated from their sizes.
inline constexpr std::size_t kSampledRecords = 16;

// The elements of one list as they are decoded: blocks of growing size up to about 16 KB, each
// filled within its capacity, so an element never moves while it is decoded (a nested list of
// the same type has its own blocks) and a long list is not copied at every doubling.
template <typename E>
class ListBlocks {
 public:
  E& next() {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      const std::size_t size =
          blocks_.empty() ? 4 : std::min(blocks_.back().capacity() * 2, kLargest);
      blocks_.emplace_back().reserve(size);
    }
    ++count_;
    return blocks_.back().emplace_back();
  }

  // Appends every element to `out` with one allocation of exactly the total; each block is freed
  // as soon as it has been emptied.
  void moveInto(std::vector<E>& out) {
    out.reserve(out.size() + count_);
    for (std::vector<E>& block : blocks_) {
      for (E& e : block) out.push_back(std::move(e));
      std::vector<E>().swap(block);
    }
    blocks_.clear();
    count_ = 0;
  }

 private:
  static constexpr std::size_t kLargest = std::max<std::size_t>(4, 16384 / sizeof(E));
  std::vector<std::vector<E>> blocks_;
  std::size_t count_ = 0;
};

template <typename T>
consteval auto keysOf() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      T::jsonFields());
}

// How many elements of a list member are built (`atMost`, `countedIn`).
struct KeptItems {
  std::size_t keep = 0;  // 0: every one
  int counter = -1;
  std::size_t counterLimit = 0;
};

// A list or map member under its limits: elements are built while the list holds at most `keep`
// and its document-wide counter at most `counterLimit`; the ones after are only read.
template <typename T, typename Src>
Status decodeKept(Src& src, T& out, bool nullable, const KeptItems& limit,
                  const JSONReadMode& mode) {
  if (src.isNull()) return decodeFrom(src, out, nullable, mode);
  if constexpr (IsOptional<T>::value) {
    out.emplace();
    return decodeKept(src, *out, false, limit, mode);
  } else {
    std::size_t alone = 0;
    std::size_t& shared = limit.counter >= 0 && mode.counts != nullptr
                              ? mode.counts->counted[static_cast<std::size_t>(limit.counter)]
                              : alone;
    std::size_t own = 0;
    auto keepNext = [&] {
      const bool keep = (limit.keep == 0 || own <= limit.keep) &&
                        (limit.counter < 0 || shared <= limit.counterLimit);
      ++own;
      ++shared;
      return keep;
    };
    if constexpr (IsVector<T>::value) {
      if (src.kind() != JSONValue::Kind::kArray) return invalid();
      out.clear();
      ListBlocks<typename T::value_type> blocks;
      KN_TRY(src.elementsWhile(keepNext, [&](Src& item) -> Status {
        return decodeFrom(item, blocks.next(), false, mode);
      }));
      blocks.moveInto(out);
      return okStatus();
    } else if constexpr (IsTextMap<T>::value) {
      if (src.kind() != JSONValue::Kind::kObject) return invalid();
      out.clear();
      SkippedNames skipped;
      KN_TRY(src.membersWhile(
          keepNext,
          [&](std::string_view name, Src& member) -> Status {
            const std::size_t before = out.size();
            auto it = out.try_emplace(out.end(), std::string(name));
            if (out.size() == before) return invalid();  // the same name twice
            return decodeFrom(member, it->second, false, mode);
          },
          skipped));
      // A name only read may not repeat one that was built either.
      for (const auto& [name, value] : out) skipped.add(name);
      return skipped.unique() ? okStatus() : invalid();
    } else {
      static_assert(kUnsupported<T>, "only lists and maps have a limit on their elements");
      return invalid();
    }
  }
}

// A declared member from its value, under the member's limits.
template <std::size_t I, typename T, typename Src>
Status decodeMember(Src& src, T& out, const JSONReadMode& mode) {
  static constexpr auto field = std::get<I>(T::jsonFields());
  auto& member = out.*(field.member);
  if constexpr (field.limited()) {
    return decodeKept(src, member, field.nullable,
                      KeptItems{field.keepItems, field.counter, field.counterLimit}, mode);
  } else {
    return decodeFrom(src, member, field.nullable, mode);
  }
}

// A declared member given in the object. When a folding mode lets a second name for the same
// key pass, the later one wins over a fresh member. A member built only on a condition of the
// whole record is read now and saved for the end of the record.
template <std::size_t I, typename T, typename Src>
Status decodeGiven(Src& src, T& out, bool again, typename Src::Saved& saved,
                   const JSONReadMode& mode) {
  static constexpr auto field = std::get<I>(T::jsonFields());
  auto& member = out.*(field.member);
  if (again) member = std::remove_cvref_t<decltype(member)>{};
  if constexpr (field.decodeWhen != nullptr) {
    return src.save(saved);
  } else {
    return decodeMember<I>(src, out, mode);
  }
}

// A saved member, once the record is read: built when its condition holds.
template <std::size_t I, typename T, typename Src>
Status decodeSaved(const typename Src::Saved& saved, T& out, const JSONReadMode& mode) {
  static constexpr auto field = std::get<I>(T::jsonFields());
  if constexpr (field.decodeWhen != nullptr) {
    if (!saved.given || !field.decodeWhen(out)) return okStatus();
    return Src::replay(saved, mode, [&](Src& src) { return decodeMember<I>(src, out, mode); });
  } else {
    return okStatus();
  }
}

// A declared member missing from the object: its default, its zero value, or a refusal.
template <std::size_t I, typename T>
Status decodeMissing(T& out, const JSONReadMode& mode) {
  static constexpr auto field = std::get<I>(T::jsonFields());
  if constexpr (field.hasDefault) {
    // A default is read and validated as if it had been given.
    if (!readableInput(field.defaultText, field.defaultText.size())) return invalid();
    JSONReader reader(field.defaultText, mode);
    ReaderSource src(reader);
    KN_TRY(decodeFrom(src, out.*(field.member), field.nullable, mode));
    if (!reader.atEnd()) return invalid();
    return okStatus();
  } else {
    if (field.omitempty || !mode.requireMembers) return okStatus();
    return invalid();
  }
}

template <typename T, typename Src, std::size_t... I>
Status decodeRecordMembers(Src& src, T& out, const JSONReadMode& mode, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  static constexpr auto keys = keysOf<T>();
  using Given = Status (*)(Src&, T&, bool, typename Src::Saved&, const JSONReadMode&);
  static constexpr Given kGiven[n == 0 ? 1 : n] = {&decodeGiven<I, T, Src>...};
  std::array<bool, n> seen{};
  // Room to save members only in records that have a member built on a condition.
  static constexpr bool kSaves = ((std::get<I>(T::jsonFields()).decodeWhen != nullptr) || ...);
  std::array<typename Src::Saved, kSaves ? n : 1> saved{};
  std::size_t expect = 0;
  auto guess = [&]() -> const std::string_view* { return expect < n ? &keys[expect] : nullptr; };
  KN_TRY(src.members(guess, [&](std::string_view name, Src& value) -> Status {
    // A name read as the expected key is that very view.
    const bool expected = expect < n && ((name.data() == keys[expect].data() &&
                                          name.size() == keys[expect].size()) ||
                                         sameBytes(keys[expect], name));
    const std::size_t k = expected ? expect : matchingKey(keys.data(), n, expect, name, mode);
    if (k == n) return invalid();  // undeclared
    const bool again = seen[k];
    if (again) {
      // The same name twice, or two spellings of one key.
      if (mode.nameEquals == nullptr || mode.refuseAmbiguousNames) return invalid();
      src.noteRepeatedName();
    }
    seen[k] = true;
    expect = k + 1;
    return kGiven[k](value, out, again, saved[kSaves ? k : 0], mode);
  }));
  Status result = okStatus();
  auto late = [&](auto step) {
    Status s = step(out, mode);
    if (s.ok()) return true;
    result = std::move(s);
    return false;
  };
  if constexpr (kSaves) {
    if (!((late([&](T& o, const JSONReadMode& m) {
            return decodeSaved<I, T, Src>(saved[I], o, m);
          }) &&
           ...))) {
      return result;
    }
  }
  auto missing = [&](auto done, auto step) {
    if (done) return true;
    Status s = step(out, mode);
    if (s.ok()) return true;
    result = std::move(s);
    return false;
  };
  (missing(seen[I], &decodeMissing<I, T>) && ...);
  return result;
}

template <typename T, typename Src>
Status decodeNonNull(Src& src, T& out, const JSONReadMode& mode) {
  const JSONValue::Kind kind = src.kind();
  if constexpr (kCustom<T>) {
    if constexpr (std::is_same_v<Src, TreeSource>) {
      return JSONAdapter<T>::decode(src.value(), out, mode);
    } else {
      JSONValue tree;
      if (!src.tree(tree)) return invalid();
      return JSONAdapter<T>::decode(tree, out, mode);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (kind != JSONValue::Kind::kBoolean || !src.boolean(out)) return invalid();
    return okStatus();
  } else if constexpr (std::is_integral_v<T>) {
    std::string_view text;
    if (kind != JSONValue::Kind::kNumber || !src.number(text)) return invalid();
    if constexpr (std::is_signed_v<T>) {
      auto n = signedValue(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                           mode.integers);
      if (!n) return invalid();
      out = static_cast<T>(*n);
    } else {
      auto n = unsignedValue(text, std::numeric_limits<T>::max(), mode.integers);
      if (!n) return invalid();
      out = static_cast<T>(*n);
    }
    return okStatus();
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    std::string_view text;
    if (kind != JSONValue::Kind::kNumber || !src.number(text)) return invalid();
    auto d = floatValue(text, std::is_same_v<T, float>);
    if (!d) return invalid();
    out = static_cast<T>(*d);
    return okStatus();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (kind != JSONValue::Kind::kString || !src.string(out)) return invalid();
    return okStatus();
  } else if constexpr (std::is_same_v<T, JSONNumberText>) {
    std::string_view text;
    if (kind != JSONValue::Kind::kNumber || !src.number(text)) return invalid();
    out.text.assign(text);
    return okStatus();
  } else if constexpr (std::is_same_v<T, JSONValue>) {
    if (!src.tree(out)) return invalid();
    return okStatus();
  } else if constexpr (IsOptional<T>::value) {
    out.emplace();
    return decodeFrom(src, *out, false, mode);
  } else if constexpr (IsVector<T>::value) {
    if (kind != JSONValue::Kind::kArray) return invalid();
    out.clear();
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, bool>) {
      out.reserve(src.sizeHint());
      KN_TRY(src.elements([&](Src& item) -> Status {
        bool b = false;
        Status s = decodeFrom(item, b, false, mode);
        if (s.ok()) out.push_back(b);
        return s;
      }));
      if (out.capacity() - out.size() > out.size() / 8 + 4) out.shrink_to_fit();
    } else if constexpr (std::is_same_v<Src, TreeSource>) {
      out.reserve(src.sizeHint());  // the tree knows the length
      KN_TRY(src.elements(
          [&](Src& item) -> Status { return decodeFrom(item, out.emplace_back(), false, mode); }));
    } else {
      // The text does not say how long the list is, and a list read from a document is kept,
      // often for long, so it gets little spare capacity. A list of records, costly to move, is
      // reserved once its first few elements are read (their moves cost next to nothing) for as
      // many more as the rest of the text could hold of their average size, and a sixteenth
      // more: a long list of records of varied sizes (the nodes of a snapshot, of every protocol
      // and transport), which most often ends its document, is then read in place without a
      // move. Should the estimate still fall short, it is made again from all read by then. A
      // list that an estimate overshot by more than an eighth is trimmed to its length.
      if constexpr (JSONRecord<E>) {
        const std::size_t before = src.left();
        KN_TRY(src.elements([&](Src& item) -> Status {
          if (out.size() == out.capacity() && out.size() >= kSampledRecords) {
            const std::size_t read = before - src.left();
            const std::size_t rest = out.size() * src.left() / read;
            const std::size_t estimate = out.size() + rest + rest / 16 + 4;
            if (estimate <= kReservedMemory / sizeof(E)) out.reserve(estimate);
          }
          return decodeFrom(item, out.emplace_back(), false, mode);
        }));
        if (out.capacity() - out.size() > out.size() / 8 + 4) out.shrink_to_fit();
        return okStatus();
      }
      // Any other list is decoded into blocks that never move and then moved once into a list
      // of exactly its length.
      ListBlocks<E> blocks;
      KN_TRY(src.elements(
          [&](Src& item) -> Status { return decodeFrom(item, blocks.next(), false, mode); }));
      blocks.moveInto(out);
    }
    return okStatus();
  } else if constexpr (IsArray<T>::value) {
    if (kind != JSONValue::Kind::kArray) return invalid();
    std::size_t i = 0;
    KN_TRY(src.elements([&](Src& item) -> Status {
      if (i == out.size()) return invalid();
      return decodeFrom(item, out[i++], false, mode);
    }));
    if (i != out.size()) return invalid();
    return okStatus();
  } else if constexpr (IsTextMap<T>::value) {
    if (kind != JSONValue::Kind::kObject) return invalid();
    out.clear();
    return src.members([&](std::string_view name, Src& member) -> Status {
      const std::size_t before = out.size();
      // Members mostly arrive sorted (this client writes them so), which the hint rewards.
      auto it = out.try_emplace(out.end(), std::string(name));
      if (out.size() == before) return invalid();  // the same name twice
      return decodeFrom(member, it->second, false, mode);
    });
  } else if constexpr (JSONRecord<T>) {
    static_assert(soundRecord<T>(),
                  "a JSON field has an empty key, a key that needs an escape, a key repeated (also "
                  "in other letter case), or kNullable on a type that cannot be absent");
    if (kind != JSONValue::Kind::kObject) return invalid();
    constexpr std::size_t n = std::tuple_size_v<decltype(T::jsonFields())>;
    return decodeRecordMembers(src, out, mode, std::make_index_sequence<n>{});
  } else {
    static_assert(kUnsupported<T>, "this type cannot be read from JSON");
    return invalid();
  }
}

template <typename T, typename Src>
Status decodeFrom(Src& src, T& out, bool nullable, const JSONReadMode& mode) {
  if (src.isNull()) {
    if (!src.null()) return invalid();
    if constexpr (kNullableKind<T>) {
      if (nullable) {
        out = T{};
        return okStatus();
      }
    }
    return invalid();
  }
  KN_TRY(decodeNonNull(src, out, mode));
  if constexpr (JSONOwnValidated<T>) {
    return out.ValidateOwn();
  } else if constexpr (JSONValidated<T>) {
    return out.Validate();
  } else {
    return okStatus();
  }
}

// One document straight from the reader into `out`. A failing `Validate` is passed up only for
// a document that is sound to its end; any fault of the text itself is "INVALID_INPUT", as when
// the tree is read first.
template <typename T>
Status decodeDocument(std::string_view input, T& out, const JSONReadMode& mode) {
  JSONReader reader(input, mode);
  ReaderSource src(reader);
  Status s = decodeFrom(src, out, false, mode);
  if (s.ok()) {
    if (!reader.atEnd()) return invalid();
    if (reader.repeatedName() && !wellFormed(input, mode)) return invalid();
    return okStatus();
  }
  if (s.error().ownCode() != ErrorCode::INVALID_INPUT && !wellFormed(input, mode)) {
    return invalid();
  }
  return s;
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
  json_detail::TreeSource src(v);
  return json_detail::decodeFrom(src, out, nullable, mode);
}

template <typename T>
Status DecodeStrictValue(const JSONValue& tree, T& target, const JSONReadMode& mode) {
  T fresh{};
  json_detail::DecodeCounts counts;
  JSONReadMode own = mode;
  own.counts = &counts;
  KN_TRY(decodeValue(tree, fresh, false, own));
  target = std::move(fresh);
  return okStatus();
}

template <typename T>
Status DecodeStrict(std::string_view input, T& target, std::size_t limit,
                    const JSONReadMode& mode) {
  if (!json_detail::readableInput(input, limit)) return json_detail::invalid();
  T fresh{};
  json_detail::DecodeCounts counts;
  JSONReadMode own = mode;
  own.counts = &counts;
  KN_TRY(json_detail::decodeDocument(input, fresh, own));
  target = std::move(fresh);
  return okStatus();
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
