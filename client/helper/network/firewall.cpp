#include "client/helper/network/firewall.h"

#include <nftables/libnftables.h>

#include <memory>
#include <string>

#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

struct ContextFree {
  void operator()(nft_ctx* ctx) const { nft_ctx_free(ctx); }
};

}  // namespace

Status NftablesFirewall::apply(const Context& ctx, std::string_view document) {
  if (ctx.done()) return failure(ErrorCode::CANCELLED);
  // One library context per document: it holds the parser's and the cache's state, and the
  // guard's documents never need what an earlier one read.
  std::unique_ptr<nft_ctx, ContextFree> nft(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!nft) return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  // JSON output also makes the library read its input as JSON. Both streams are buffered, so
  // nothing reaches the helper's standard output or error.
  nft_ctx_output_set_flags(nft.get(), NFT_CTX_OUTPUT_JSON);
  if (nft_ctx_buffer_output(nft.get()) != 0 || nft_ctx_buffer_error(nft.get()) != 0) {
    return failure(ErrorCode::NETWORK_RECOVERY_REQUIRED);
  }
  const std::string text(document);
  if (nft_run_cmd_from_buffer(nft.get(), text.c_str()) != 0) {
    return Error::wrap(ErrorCode::NETWORK_RECOVERY_REQUIRED,
                       Error::plain(std::string("nftables: ") +
                                    nft_ctx_get_error_buffer(nft.get())));
  }
  return okStatus();
}

}  // namespace kestrove::helper
