/*
 * Wraps another store and lets a save through only if it does not move the stored watermark back.
 * `Save` loads the current record, has `mark_` verify it and compares the two marks before it
 * writes. The two factories differ in how a stored record is verified and in the error a refusal
 * carries.
 */
#include "client/desktop/core/app/forward_only_store.h"

#include <utility>

#include "client/base/clock.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/policy/policy_service.h"
#include "client/desktop/core/update/release.h"

namespace kestrove::desktop {

ForwardOnlyStore::ForwardOnlyStore(std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner,
                                   MarkFunc mark, ErrorCode refusal)
    : inner_(std::move(inner)), mark_(std::move(mark)), refusal_(refusal) {}

Result<std::optional<protocol::PolicyRecord>> ForwardOnlyStore::Load() {
  MutexLock lock(mu_);
  return inner_->Load();
}

Status ForwardOnlyStore::Save(const protocol::PolicyRecord& record, const Guard& guard) {
  MutexLock lock(mu_);
  // A file that cannot be read is no baseline: the save replaces it.
  Result<std::optional<protocol::PolicyRecord>> stored = inner_->Load();
  if (stored.ok() && stored->has_value()) {
    // Only the stored record is verified here; the mark of the new one is taken as the caller
    // filled it in.
    if (std::optional<protocol::Watermark> held = mark_(**stored)) {
      const protocol::Watermark& next = record.watermark;
      // With version 5 held, version 4 is refused, and so is 5 with another hash. Version 6, or 5
      // with the same hash, is written.
      const bool ahead = held->version > next.version ||
                         (held->version == next.version && held->hash != next.hash);
      if (ahead) return NewAppError(refusal_);
    }
  }
  return inner_->Save(record, guard);
}

std::shared_ptr<ForwardOnlyStore> forwardOnlyPolicyStore(
    std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner, const BuildConfig& build) {
  // `build` is captured by value because the function outlives this call inside the store.
  auto mark = [build](const protocol::PolicyRecord& stored) -> std::optional<protocol::Watermark> {
    // A service of its own restores the stored record by the very rules of start-up. `Restore`
    // judges a record as of its own time, so the service's clock is never read.
    FakeClock unread(0);
    // The save callback does nothing, so working out a mark writes no file.
    PolicyService check(build, [](const protocol::PolicyRecord&) { return okStatus(); }, unread);
    if (!check.Restore(stored).ok()) return std::nullopt;
    return check.Watermark();
  };
  return std::make_shared<ForwardOnlyStore>(std::move(inner), std::move(mark),
                                            ErrorCode::POLICY_INVALID);
}

std::shared_ptr<ForwardOnlyStore> forwardOnlyReleaseStore(
    std::shared_ptr<ValueStore<protocol::PolicyRecord>> inner, const BuildConfig& build) {
  auto mark = [build](const protocol::PolicyRecord& stored) -> std::optional<protocol::Watermark> {
    Result<protocol::Watermark> restored = RestoreReleaseWatermark(stored, build);
    // Without a verified mark, `Save` has nothing to compare and writes the new record.
    if (!restored.ok()) return std::nullopt;
    return *restored;
  };
  return std::make_shared<ForwardOnlyStore>(std::move(inner), std::move(mark),
                                            ErrorCode::UPDATE_VERIFY_FAILED);
}

}  // namespace kestrove::desktop
