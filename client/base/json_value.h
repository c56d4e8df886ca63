// `JSONValue`: the untyped JSON value tree that the strict reader produces and the canonical
// writer consumes. Callers that walk documents themselves (panel answers, share links, request
// bodies) receive exactly these kinds:
//
//   null, boolean, number (kept as its text exactly as written, never converted), string (UTF-8
//   bytes, possibly holding the three-byte form of a lone surrogate), array, and object.
//
// An object keeps no member order: its members are held sorted ascending by the unsigned bytes of
// their names, each name once. That makes lookups a binary search and writing a value canonically
// a straight walk.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrove {

namespace json_detail {
struct ValueAccess;  // the reader builds values in place
}  // namespace json_detail

class JSONValue {
 public:
  enum class Kind : unsigned char { kNull, kBoolean, kNumber, kString, kArray, kObject };

  using Array = std::vector<JSONValue>;
  using Member = std::pair<std::string, JSONValue>;
  // Sorted by name (unsigned byte order), names unique.
  using Object = std::vector<Member>;

  // Null.
  JSONValue() = default;

  static JSONValue boolean(bool b);
  // A number given by its text. The text is not checked here; the writer checks it before it
  // writes it and the typed decoder converts it on use.
  static JSONValue number(std::string text);
  static JSONValue string(std::string text);
  static JSONValue array(Array items = {});
  // An object from members in any order; when a name is given twice the last one counts.
  static JSONValue object(std::vector<Member> members = {});
  static JSONValue object(std::initializer_list<Member> members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::kNull; }
  bool isBoolean() const { return kind() == Kind::kBoolean; }
  bool isNumber() const { return kind() == Kind::kNumber; }
  bool isString() const { return kind() == Kind::kString; }
  bool isArray() const { return kind() == Kind::kArray; }
  bool isObject() const { return kind() == Kind::kObject; }

  // Accessors for one kind; calling one on a value of another kind is a programming error
  // (checked: std::bad_variant_access), so test the kind first.
  bool booleanValue() const { return std::get<bool>(data_); }
  const std::string& numberText() const { return std::get<NumberText>(data_).text; }
  const std::string& stringValue() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  Array& items() { return std::get<Array>(data_); }
  const Object& members() const { return std::get<Object>(data_); }

  // The member called `name` (exact bytes) of an object, or nullptr when there is none or this
  // is not an object.
  const JSONValue* find(std::string_view name) const;
  // Sets the member `name` of an object, replacing one of that name. Requires an object.
  void set(std::string name, JSONValue value);
  // Sets every member of the object `from` on this object, replacing members of the same name:
  // one pass over the two sorted member lists, so merging two large objects costs their sizes,
  // not one sorted insert per member. Requires two objects.
  void mergeMembers(const JSONValue& from);

  // Deep equality; numbers compare by their text.
  friend bool operator==(const JSONValue& a, const JSONValue& b) { return a.data_ == b.data_; }

  // For the reader, which builds objects already sorted and free of repeated names.
  static JSONValue fromSortedMembers(Object members);

 private:
  friend struct json_detail::ValueAccess;

  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };

  // Alternative order follows `Kind`.
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

}  // namespace kestrove
