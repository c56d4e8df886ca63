#include "client/base/wipe.h"

#include <openssl/crypto.h>

namespace kestrove {

void wipe(std::string& bytes) {
  bytes.resize(bytes.capacity());
  // Not a plain fill: the compiler may drop stores to memory that is about to be released.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
  bytes.shrink_to_fit();
}

}  // namespace kestrove
