#include "client/helper/network/firewall.h"

#include <nftables/libnftables.h>

#include <memory>
#include <string>
#include <utility>

#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

struct ContextFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};
using Library = std::unique_ptr<nft_ctx, ContextFree>;

Library newContext() {
  Library nft(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!nft) return nft;
  // JSON output also makes the library read its input as JSON. Both streams are buffered, so
  // nothing reaches the helper's standard output or error.
  nft_ctx_output_set_flags(nft.get(), NFT_CTX_OUTPUT_JSON);
  if (nft_ctx_buffer_output(nft.get()) != 0 || nft_ctx_buffer_error(nft.get()) != 0) {
    return Library();
  }
  return nft;
}

}  // namespace

NftablesFirewall::~NftablesFirewall() {
  MutexLock lock(mu_);
  if (idle_ != nullptr) nft_ctx_free(std::exchange(idle_, nullptr));
}

Status NftablesFirewall::apply(const Context& ctx, std::string_view document) {
  if (ctx.done()) return failure(ErrorCode::CANCELLED);
  Library nft;
  {
    MutexLock lock(mu_);
    nft.reset(std::exchange(idle_, nullptr));
  }
  if (!nft) nft = newContext();
  if (!nft) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  const std::string text(document);
  const int rc = nft_run_cmd_from_buffer(nft.get(), text.c_str());
  // Reading the buffers empties them for the next document.
  (void)nft_ctx_get_output_buffer(nft.get());
  const char* buffered = nft_ctx_get_error_buffer(nft.get());
  const std::string errors = buffered != nullptr ? buffered : "";
  {
    MutexLock lock(mu_);
    if (idle_ == nullptr) idle_ = nft.release();
  }
  if (rc != 0) {
    return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED, Error::plain("nftables: " + errors));
  }
  return okStatus();
}

}  // namespace kestrove::helper
