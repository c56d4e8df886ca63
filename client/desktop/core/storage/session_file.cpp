/*
 * Seals a record into the bytes of a session file with OpenSSL's AES-256-GCM and opens such bytes
 * again. Both directions take the same path: check sizes, set up a context with key and nonce,
 * feed the magic as additional data, then run the text and handle the tag. The steps must match on
 * both sides, or files already sealed stop opening. No state is kept between calls, so the caller
 * supplies the key and a nonce not used before with it.
 */
#include "client/desktop/core/storage/session_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "client/desktop/core/common/errors.h"

namespace kestrove::desktop {
namespace {

// Lets the unique_ptr free the context on the early returns too.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytesOf(std::string& text) {
  return reinterpret_cast<unsigned char*>(text.data());
}

// OpenSSL takes lengths as int, so a larger size would be cut by the casts below.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(std::numeric_limits<int>::max());
}

}  // namespace

Result<std::string> sealSessionFile(std::string_view key, std::string_view nonce,
                                    std::string_view plaintext) {
  if (key.size() != kSessionKeySize) return Error::plain("invalid encryption key");
  if (nonce.size() != kSessionNonceSize) return Error::plain("invalid nonce");
  // Measures the whole file rather than the plaintext, because opening applies the same limit to
  // the file's size.
  if (!fitsInt(plaintext.size() + kSessionHeaderSize + kSessionTagSize)) {
    return Error::plain("session record too large to seal");
  }
  const Error cipherFailed = Error::plain("AES-256-GCM seal failed");

  std::string file;
  // Sized once for header, text and tag, so the cipher writes in place: 10 plaintext bytes give 32
  // + 10 + 16 = 58.
  file.resize(kSessionHeaderSize + plaintext.size() + kSessionTagSize);
  file.replace(0, kSessionMagic.size(), kSessionMagic);
  file.replace(kSessionMagic.size(), kSessionNonceSize, nonce);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: cipher first, then the nonce length, then key and nonce. The update with a
  // null output encrypts nothing; it adds the magic to what the tag covers and must precede the
  // text.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSessionNonceSize),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSessionMagic),
                        static_cast<int>(kSessionMagic.size())) != 1) {
    return cipherFailed;
  }
  unsigned char* out = bytesOf(file) + kSessionHeaderSize;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out, &len, bytesOf(plaintext),
                          static_cast<int>(plaintext.size())) != 1) {
      return cipherFailed;
    }
    written = len;
  }
  // GCM has no padding, so this adds no bytes, but the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written, &len) != 1) return cipherFailed;
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSessionTagSize),
                          out + written) != 1) {
    return cipherFailed;
  }
  return file;
}

Result<std::string> openSessionFile(std::string_view key, std::string_view file) {
  const Error locked = NewAppError(ErrorCode::STORAGE_LOCKED);
  // A key of the wrong size is a plain error, because it says nothing about the file;
  // STORAGE_LOCKED is kept for files that do not open.
  if (key.size() != kSessionKeySize) return Error::plain("invalid encryption key");
  if (file.size() < kSessionHeaderSize || file.substr(0, kSessionMagic.size()) != kSessionMagic) {
    return locked;
  }
  // Even an empty record has a tag; a file too short to hold one cannot authenticate.
  if (file.size() < kSessionHeaderSize + kSessionTagSize || !fitsInt(file.size())) return locked;

  const std::string_view nonce = file.substr(kSessionMagic.size(), kSessionNonceSize);
  const std::string_view sealed = file.substr(kSessionHeaderSize);
  // The last 16 bytes are the tag. A 48-byte file leaves 16 after the header, so its ciphertext is
  // empty.
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kSessionTagSize);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(ciphertext.size()));

  std::string plaintext(ciphertext.size(), '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSessionNonceSize),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSessionMagic),
                        static_cast<int>(kSessionMagic.size())) != 1) {
    return locked;
  }
  int written = 0;
  if (!ciphertext.empty()) {
    // Writes plaintext before the tag has been checked, so nothing may leave this function until
    // the final step succeeds.
    if (EVP_DecryptUpdate(ctx.get(), bytesOf(plaintext), &len, bytesOf(ciphertext),
                          static_cast<int>(ciphertext.size())) != 1) {
      return locked;
    }
    written = len;
  }
  // The expected tag has to be set before the final call, which does the comparison and fails on a
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSessionTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytesOf(plaintext) + written, &len) != 1) {
    // Nothing of an unauthenticated plaintext may be used, or linger.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return locked;
  }
  return plaintext;
}

}  // namespace kestrove::desktop
