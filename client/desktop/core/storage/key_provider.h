// Where the session store's encryption key comes from. The key lives in the operating system's
// per-user credential store, never on disk beside the file it protects.
#pragma once

#include <string>

#include "client/base/result.h"

namespace kestrove::desktop {

// "system key storage unavailable": no usable system key storage exists, or no key could be
// returned or made. A plain error without a code; the session store then keeps the session in
// memory only.
Error ErrSystemKeyStorageUnavailable();
// Whether `err`, or an error it wraps, is that error.
bool isSystemKeyStorageUnavailable(const Error& err);

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  // With `create`: the existing key, or a new random key made and kept now when there is none.
  // Without: the existing key, or an error. Every caller gets its own copy of the bytes.
  virtual Result<std::string> Key(bool create) = 0;
};

}  // namespace kestrove::desktop
