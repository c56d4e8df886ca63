/*
 * Turns a value tree into canonical JSON text by walking it depth first and appending to one
 * buffer. EncodeJSON reserves space, runs the walk and takes the buffer; value handles each kind
 * and calls itself for array items and object members. Number texts and raw texts are checked
 * before they are appended, and the first failure ends the walk with the text written so far still
 * in the buffer.
 */
#include "client/base/json_writer.h"

#include <cmath>

#include "client/base/js_text.h"
#include "client/base/strict_json.h"

namespace kestrove {

Status JSONWriter::floating(double v) {
  if (!std::isfinite(v)) return Error::plain("a number that is not finite cannot be written");
  appendJSNumber(out_, v, true);
  return okStatus();
}

void JSONWriter::string(std::string_view text) {
  appendJSString(out_, text, options_.escapeHTML);
}

Status JSONWriter::numberText(std::string_view text) {
  if (!jsonNumberGrammar(text) || !jsonSafeNumber(text)) return ErrorCode::INVALID_INPUT;
  out_.append(text);
  return okStatus();
}

Status JSONWriter::raw(std::string_view text) {
  // The strict reader is run just for its verdict; the text itself is appended, so its white space
  // and member order stay as given.
  KN_TRY(StrictJSON(text, text.size()));
  out_.append(text);
  return okStatus();
}

Status JSONWriter::value(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      null();
      return okStatus();
    case JSONValue::Kind::kBoolean:
      boolean(v.booleanValue());
      return okStatus();
    case JSONValue::Kind::kNumber:
      return numberText(v.numberText());
    case JSONValue::Kind::kString:
      string(v.stringValue());
      return okStatus();
    case JSONValue::Kind::kArray: {
      out_.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out_.push_back(',');
        first = false;
        KN_TRY(value(item));
      }
      out_.push_back(']');
      return okStatus();
    }
    case JSONValue::Kind::kObject: {
      // Members are held in key order already.
      out_.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.members()) {
        if (!first) out_.push_back(',');
        first = false;
        key(name);
        KN_TRY(value(member));
      }
      out_.push_back('}');
      return okStatus();
    }
  }
  return ErrorCode::INVALID_INPUT;
}

namespace {

// The output size when no text needs escaping: one cheap walk saves the buffer's regrowth
// (copies and fresh pages) on large documents.
std::size_t plainSize(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::kNull:
      return 4;
    case JSONValue::Kind::kBoolean:
      // Sized for false; true leaves one byte over.
      return 5;
    case JSONValue::Kind::kNumber:
      return v.numberText().size();
    case JSONValue::Kind::kString:
      return v.stringValue().size() + 2;
    case JSONValue::Kind::kArray: {
      // Two brackets and one comma per item, one comma more than a non-empty array needs: [1,2]
      // counts 2+2+1+1 = 6 for 5 bytes.
      std::size_t n = 2 + v.items().size();
      for (const auto& item : v.items()) n += plainSize(item);
      return n;
    }
    case JSONValue::Kind::kObject: {
      // Each member adds two quotes, a colon and a comma, so {"a":1} counts 2+4+1+1 = 8 for 7
      // bytes.
      std::size_t n = 2 + 4 * v.members().size();
      for (const auto& [name, member] : v.members()) n += name.size() + plainSize(member);
      return n;
    }
  }
  return 0;
}

}  // namespace

Result<std::string> EncodeJSON(const JSONValue& value, const JSONWriteOptions& options) {
  JSONWriter w(options);
  if (value.isArray() || value.isObject()) w.buffer().reserve(plainSize(value));
  KN_TRY(w.value(value));
  return w.take();
}

}  // namespace kestrove
