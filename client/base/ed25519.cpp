#include "client/base/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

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

std::shared_ptr<EVP_PKEY> shared(Pkey key) { return std::shared_ptr<EVP_PKEY>(std::move(key)); }

}  // namespace

Result<Ed25519PublicKey> Ed25519PublicKey::fromSPKI(std::string_view der) {
  // An Ed25519 key has the one DER encoding: the algorithm's identifier without parameters,
  // then the 32 bytes of the key as a bit string with no unused bits. Read as such, without the
  // library's decoders, which look through every provider's key formats on each call: the
  // helper's key is read again for each exchange, a heartbeat's too.
  static constexpr unsigned char kPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                              0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  if (der.size() != sizeof kPrefix + kSize ||
      std::memcmp(der.data(), kPrefix, sizeof kPrefix) != 0) {
    return ErrorCode::INVALID_INPUT;
  }
  Ed25519PublicKey out;
  std::memcpy(out.raw_.data(), der.data() + sizeof kPrefix, kSize);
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
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), bytesOf(signature), signature.size(), bytesOf(message),
                          message.size()) == 1;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return Error::plain("ed25519 key generation failed");
  }
  return Ed25519PrivateKey(shared(Pkey(raw)));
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
  return Ed25519PrivateKey(shared(std::move(key)));
}

std::string Ed25519PrivateKey::toPKCS8() const {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key_.get()));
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
  EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
  return Ed25519PublicKey::fromRaw(raw);
}

Result<std::string> Ed25519PrivateKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return Error::plain("ed25519 signing failed");
  }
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
