/*
 * Joins an error and its causes into one text, such as "CODE message: cause", or "error" when
 * every level is blank.
 */
#include "client/base/result.h"

namespace kestrove {

std::string Error::describe() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!out.empty()) out += ": ";
    if (e->code_) out += codeName(*e->code_);
    if (!e->message_.empty()) {
      if (e->code_) out += " ";
      out += e->message_;
    }
  }
  return out.empty() ? std::string("error") : out;
}

}  // namespace kestrove
