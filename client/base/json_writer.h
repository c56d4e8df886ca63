// The canonical JSON writer. Equal values always give equal bytes: no white space, record members
// in declaration order, map and object keys ascending by unsigned bytes, numbers in ECMAScript's
// shortest layout, texts quoted as JSON.stringify does. The same bytes feed content hashes.
//
// `EncodeJSON` of a `JSONValue` lives here; typed values (records, lists, maps, optionals) are
// written by the `EncodeJSON` template in json_codec.h, which uses this writer.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

#include "client/base/json_value.h"
#include "client/base/result.h"

namespace kestrove {

// A JSON text written verbatim once the strict reader (desktop mode, the text's own length as
// limit) accepts it.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// A number kept as its text, as in a `JSONValue`; written verbatim when it is one JSON number
// within the safe range.
struct JSONNumberText {
  std::string text;
  friend bool operator==(const JSONNumberText&, const JSONNumberText&) = default;
};

// What a writer may do beyond the canonical form. The desktop client writes with the defaults.
struct JSONWriteOptions {
  // "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026, so the output can sit
  // inside markup or a script without changing its meaning.
  bool escapeHTML = false;
};

// Appends to one growing buffer. The first failed step makes the whole encoding fail; the caller
// then drops the buffer.
class JSONWriter {
 public:
  JSONWriter() = default;
  explicit JSONWriter(JSONWriteOptions options) : options_(options) {}

  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  template <std::integral T>
  void integer(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  // Shortest round-trip digits; a 32-bit float is widened first by the caller's conversion.
  // Not-a-number and the infinities fail with a plain error (no code).
  [[nodiscard]] Status floating(double v);
  void string(std::string_view text);
  [[nodiscard]] Status numberText(std::string_view text);
  [[nodiscard]] Status raw(std::string_view text);
  [[nodiscard]] Status value(const JSONValue& v);

  // Structure, for the typed encoder.
  void put(char c) { out_.push_back(c); }
  void key(std::string_view name) {
    string(name);
    out_.push_back(':');
  }

  std::string& buffer() { return out_; }
  std::string take() { return std::move(out_); }

 private:
  JSONWriteOptions options_;
  std::string out_;
};

// The canonical bytes of a value tree. Fails with "INVALID_INPUT" for a number whose text is not
// one safe JSON number.
[[nodiscard]] Result<std::string> EncodeJSON(const JSONValue& value,
                                             const JSONWriteOptions& options = {});

}  // namespace kestrove
