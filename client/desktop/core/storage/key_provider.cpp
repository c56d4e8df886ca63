/*
 * Makes the plain error for absent key storage and finds it again anywhere in a chain of causes by
 * its exact text, since it has no code.
 */
#include "client/desktop/core/storage/key_provider.h"

#include <string_view>

namespace kestrove::desktop {
namespace {
constexpr std::string_view kUnavailable = "system key storage unavailable";
}  // namespace

Error ErrSystemKeyStorageUnavailable() {
  return Error::plain(std::string(kUnavailable));
}

bool isSystemKeyStorageUnavailable(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (!e->ownCode() && e->message() == kUnavailable) return true;
  }
  return false;
}

}  // namespace kestrove::desktop
