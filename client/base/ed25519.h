// Ed25519 keys and signatures over OpenSSL: the signed feeds, the release check and the helper's
// hello all use them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/result.h"

// OpenSSL's key type (EVP_PKEY), named here so that users of this header need not include OpenSSL.
struct evp_pkey_st;

namespace kestrove {

class Ed25519PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // From a DER SubjectPublicKeyInfo that must hold an Ed25519 key and nothing after it.
  // "INVALID_INPUT" for anything else (an RSA or EC key, trailing bytes, malformed DER).
  static Result<Ed25519PublicKey> fromSPKI(std::string_view der);
  // From the first PEM block of `pem`, which must be of type "PUBLIC KEY" and, when
  // `nothingAfter`, followed by white space only.
  static Result<Ed25519PublicKey> fromPEM(std::string_view pem, bool nothingAfter);
  static Ed25519PublicKey fromRaw(const std::array<std::uint8_t, kSize>& raw);

  const std::array<std::uint8_t, kSize>& raw() const { return raw_; }
  std::string toSPKI() const;

  // Whether `signature` is this key's Ed25519 signature of `message`. A signature of the wrong
  // length is simply not valid.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  std::array<std::uint8_t, kSize> raw_{};
};

// A public key made ready for many signatures: OpenSSL's key and a verifying context prepared for
// it once, as `Ed25519PublicKey::verify` would build them for every call. Copies share them, and
// each signature is checked with a copy of the prepared context, so one verifier may be used on
// several threads at once.
class Ed25519Verifier {
 public:
  explicit Ed25519Verifier(const Ed25519PublicKey& key);

  const Ed25519PublicKey& key() const { return key_; }
  // The same answer as `key().verify(message, signature)`.
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  struct State;
  Ed25519PublicKey key_;
  std::shared_ptr<const State> state_;
};

class Ed25519PrivateKey {
 public:
  // A fresh key from the operating system's generator (through OpenSSL).
  static Result<Ed25519PrivateKey> generate();
  // From DER PKCS#8 (PrivateKeyInfo) holding an Ed25519 key.
  static Result<Ed25519PrivateKey> fromPKCS8(std::string_view der);

  // The DER PKCS#8 form. Secret: callers store it owner-only and never log it.
  std::string toPKCS8() const;
  Ed25519PublicKey publicKey() const;
  // Safe to call from several threads at once on one key.
  Result<std::string> sign(std::string_view message) const;

 private:
  struct State;
  explicit Ed25519PrivateKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  static Ed25519PrivateKey holding(evp_pkey_st* key);
  // OpenSSL's key, built once (its public half derived then), and a signing context prepared
  // for it, shared by copies; the key never changes after construction and the context is only
  // copied, under its lock, which makes concurrent signing safe. OpenSSL clears the secret when
  // the last copy goes.
  std::shared_ptr<const State> state_;
};

}  // namespace kestrove
