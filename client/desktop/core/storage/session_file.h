// The sealed form of the session file "session.v2.enc":
//
//   offset 0   20 bytes   "KESTROVE-SESSION-V2" and one zero byte (the magic)
//   offset 20  12 bytes   the AES-256-GCM nonce, fresh for every save
//   offset 32  n + 16     the ciphertext of the n plaintext bytes, then the 16-byte tag
//
// The magic, zero byte included, is the additional authenticated data, so a file cannot be
// relabelled as another format without failing authentication.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/base/result.h"

namespace kestrove::desktop {

inline constexpr std::string_view kSessionMagic{"KESTROVE-SESSION-V2\0", 20};
inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kSessionNonceSize = 12;
inline constexpr std::size_t kSessionTagSize = 16;
inline constexpr std::size_t kSessionHeaderSize = kSessionMagic.size() + kSessionNonceSize;

// The whole file for `plaintext` under a 32-byte `key` and a 12-byte `nonce`. Fails (with a
// plain error) only on wrong key or nonce sizes or a failure inside the cipher.
Result<std::string> sealSessionFile(std::string_view key, std::string_view nonce,
                                    std::string_view plaintext);

// The plaintext of a whole file. "STORAGE_LOCKED" when the file is shorter than the header, has
// another magic, or fails authentication under `key` (any changed byte does).
Result<std::string> openSessionFile(std::string_view key, std::string_view file);

}  // namespace kestrove::desktop
