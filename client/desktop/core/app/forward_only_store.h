// Stores of signed documents whose anti-rollback mark only ever moves forward on disk.
//
// The policy service and the release feed verify a new document against the mark they hold in
// memory. That mark can lag behind the file: a save that reached the disk but reported a failure
// (the directory flush failed after the rename), or a stored record that could not be taken at
// start-up for a passing reason. A later document between the two marks would then pass the
// check in memory and be written over the newer one, moving the stored mark back. This store
// refuses such a save: before writing, it verifies the record already stored and keeps it when
// its mark is ahead of the new one (a higher version, or the same version with other content).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "client/base/error_code.h"
#include "client/base/mutex.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/storage/storage.h"
#include "client/protocol/envelope.h"

namespace kestrove::desktop {

class ForwardOnlyStore final : public ValueStore<protocol::PolicyRecord> {
 public:
  // The verified mark of a stored record; nothing when it does not verify (it is then no
  // baseline, and may be replaced).
  using MarkFunc = std::function<std::optional<protocol::Watermark>(const protocol::PolicyRecord&)>;

  // A refused save fails with `refusal`.
  ForwardOnlyStore(std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner, MarkFunc mark,
                   ErrorCode refusal);

  Result<std::optional<protocol::PolicyRecord>> Load() override;
  Status Save(const protocol::PolicyRecord& record, const Guard& guard) override;

 private:
  const std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner_;
  const MarkFunc mark_;
  const ErrorCode refusal_;
  // Holds the read of the stored record and the write together.
  Mutex mu_;
};

// "policy.json": stored marks are those the policy service would restore; a refusal is
// "POLICY_INVALID".
std::shared_ptr<ForwardOnlyStore> forwardOnlyPolicyStore(
    std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner, const BuildConfig& build);
// "release-index.json": stored marks as the release feed restores them; a refusal is
// "UPDATE_VERIFY_FAILED".
std::shared_ptr<ForwardOnlyStore> forwardOnlyReleaseStore(
    std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner, const BuildConfig& build);

}  // namespace kestrove::desktop
