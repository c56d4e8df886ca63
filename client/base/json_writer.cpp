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

Result<std::string> EncodeJSON(const JSONValue& value, const JSONWriteOptions& options) {
  JSONWriter w(options);
  KN_TRY(w.value(value));
  return w.take();
}

}  // namespace kestrove
