#include "client/base/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <utility>

#include "client/base/mutex.h"
#include "client/base/pem.h"

namespace kestrove {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The DER of an Ed25519 SubjectPublicKeyInfo before its 32 key bytes: the sequence, the algorithm
// 1.3.101.112 without parameters, and a bit string without unused bits (RFC 8410). DER leaves a
// key no other encoding of this length.
constexpr unsigned char kSPKIPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                         0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// An OpenSSL key with a signing or verifying context prepared for it once: preparing one fetches
// the algorithm from OpenSSL's providers, which costs as much as the signature's own arithmetic.
// Each use works on a copy, made under the lock, so one key serves several threads at once.
class PreparedKey {
 public:
  // EVP_DigestSignInit or EVP_DigestVerifyInit.
  using Init = int (*)(EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*, EVP_PKEY*);

  PreparedKey(Pkey key, Init init) : key_(std::move(key)), init_(init) {
    if (key_) prepared_.reset(EVP_MD_CTX_new());
    if (prepared_ && init_(prepared_.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
      prepared_.reset();
    }
  }

  EVP_PKEY* key() const { return key_.get(); }

  // A context ready for one signature: a copy of the prepared one, or one prepared now where
  // there is none or it could not be copied (memory running out); null when neither works.
  MdCtx context() const {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || !key_) return nullptr;
    if (prepared_) {
      MutexLock lock(mu_);
      if (EVP_MD_CTX_copy_ex(ctx.get(), prepared_.get()) == 1) return ctx;
      EVP_MD_CTX_reset(ctx.get());
    }
    if (init_(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) return nullptr;
    return ctx;
  }

 private:
  Pkey key_;
  Init init_;
  // Null where OpenSSL could not prepare one.
  MdCtx prepared_;
  mutable Mutex mu_;
};

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKey::fromSPKI(std::string_view der) {
  // OpenSSL's decoders take about a quarter of a millisecond for a key, which every helper
  // exchange reads; its one DER form is taken apart here, anything else is left to them.
  if (der.size() == sizeof kSPKIPrefix + kSize &&
      std::memcmp(der.data(), kSPKIPrefix, sizeof kSPKIPrefix) == 0) {
    Ed25519PublicKey out;
    std::memcpy(out.raw_.data(), der.data() + sizeof kSPKIPrefix, kSize);
    return out;
  }
  const unsigned char* p = bytesOf(der);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != bytesOf(der) + der.size()) return ErrorCode::INVALID_INPUT;
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return ErrorCode::INVALID_INPUT;
  Ed25519PublicKey out;
  std::size_t len = out.raw_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.raw_.data(), &len) != 1 || len != kSize) {
    return ErrorCode::INVALID_INPUT;
  }
  return out;
}

Result<Ed25519PublicKey> Ed25519PublicKey::fromPEM(std::string_view pem, bool nothingAfter) {
  auto block = decodePEM(pem);
  if (!block || block->type != "PUBLIC KEY") return ErrorCode::INVALID_INPUT;
  if (nothingAfter && !onlyWhiteSpace(block->rest)) return ErrorCode::INVALID_INPUT;
  return fromSPKI(block->bytes);
}

Ed25519PublicKey Ed25519PublicKey::fromRaw(const std::array<std::uint8_t, kSize>& raw) {
  Ed25519PublicKey out;
  out.raw_ = raw;
  return out;
}

std::string Ed25519PublicKey::toSPKI() const {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  if (!key) return {};
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_.data(), raw_.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}

struct Ed25519Verifier::State {
  State(Pkey made, PreparedKey::Init init) : key(std::move(made), init) {}
  PreparedKey key;
};

Ed25519Verifier::Ed25519Verifier(const Ed25519PublicKey& key)
    : key_(key),
      state_(std::make_shared<const State>(
          Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw().data(),
                                           key.raw().size())),
          EVP_DigestVerifyInit)) {}

bool Ed25519Verifier::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != Ed25519PublicKey::kSignatureSize) return false;
  MdCtx ctx = state_->key.context();
  return ctx && EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(),
                                 bytesOf(message), message.size()) == 1;
}

struct Ed25519PrivateKey::State {
  State(Pkey made, PreparedKey::Init init) : key(std::move(made), init) {}
  PreparedKey key;
};

Ed25519PrivateKey Ed25519PrivateKey::holding(EVP_PKEY* key) {
  return Ed25519PrivateKey(std::make_shared<const State>(Pkey(key), EVP_DigestSignInit));
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error::plain("ed25519 key generation failed");
  }
  return holding(raw);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::fromPKCS8(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != bytesOf(der) + der.size()) return ErrorCode::INVALID_INPUT;
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return ErrorCode::INVALID_INPUT;
  // A key whose secret half OpenSSL cannot give back is no usable private key.
  std::size_t len = 0;
  if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len) != 1 || len != 32) {
    return ErrorCode::INVALID_INPUT;
  }
  return holding(key.release());
}

std::string Ed25519PrivateKey::toPKCS8() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(state_->key.key()));
  if (!info) return {};
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
  std::array<std::uint8_t, Ed25519PublicKey::kSize> raw{};
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(state_->key.key(), raw.data(), &len);
  return Ed25519PublicKey::fromRaw(raw);
}

Result<std::string> Ed25519PrivateKey::sign(std::string_view message) const {
  MdCtx ctx = state_->key.context();
  if (!ctx) return Error::plain("ed25519 signing failed");
  std::string sig(Ed25519PublicKey::kSignatureSize, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     bytesOf(message), message.size()) != 1 ||
      len != sig.size()) {
    return Error::plain("ed25519 signing failed");
  }
  return sig;
}

}  // namespace kestrove
