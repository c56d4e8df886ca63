#include "client/base/sha256.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <atomic>

#include "client/base/encoding.h"

namespace kestrove {
namespace {

// A plain error naming the step, with OpenSSL's reason when it left one. Drains this thread's
// OpenSSL error queue so that a stale entry cannot be mistaken for a later call's failure.
Error opensslError(std::string_view step) {
  std::string message = "sha256: ";
  message += step;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  ERR_clear_error();
  return Error::plain(std::move(message));
}

// The SHA-256 implementation, fetched from the default provider once and kept for the life of
// the process; fetching it on every hash would cost a provider lookup each time. A failed fetch
// is not remembered, so a later call tries again.
const EVP_MD* sha256Method() {
  static std::atomic<EVP_MD*> cached{nullptr};
  EVP_MD* md = cached.load(std::memory_order_acquire);
  if (md != nullptr) return md;
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fetched == nullptr) return nullptr;
  if (cached.compare_exchange_strong(md, fetched, std::memory_order_acq_rel)) return fetched;
  EVP_MD_free(fetched);  // another thread stored its copy first
  return md;
}

Error finishedError() {
  return Error::plain("sha256: no hash in progress");
}

}  // namespace

Result<Sha256Digest> sha256(std::string_view bytes) {
  const EVP_MD* md = sha256Method();
  if (md == nullptr) return opensslError("fetching the digest");
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr) != 1 ||
      length != digest.size()) {
    return opensslError("digest");
  }
  return digest;
}

Result<std::string> sha256Hex(std::string_view bytes) {
  KN_ASSIGN_OR_RETURN(Sha256Digest digest, sha256(bytes));
  return hexEncode(digest);
}

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() {
  const EVP_MD* md = sha256Method();
  if (md == nullptr) {
    state_ = opensslError("fetching the digest");
    return;
  }
  ctx_.reset(EVP_MD_CTX_new());
  if (!ctx_) {
    state_ = opensslError("allocating the context");
    return;
  }
  if (EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) {
    ctx_.reset();
    state_ = opensslError("initialising");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Status Sha256::update(std::string_view bytes) {
  if (!state_.ok()) return state_;
  if (!ctx_) return finishedError();
  if (bytes.empty()) return okStatus();
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    ctx_.reset();
    state_ = opensslError("update");
    return state_;
  }
  return okStatus();
}

Status Sha256::update(std::span<const std::uint8_t> bytes) {
  return update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Sha256Digest> Sha256::finish() {
  if (!state_.ok()) return state_.error();
  if (!ctx_) return finishedError();
  Sha256Digest digest{};
  unsigned int length = 0;
  const int rc = EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
  ctx_.reset();
  if (rc != 1 || length != digest.size()) {
    state_ = opensslError("final");
    return state_.error();
  }
  return digest;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrove
