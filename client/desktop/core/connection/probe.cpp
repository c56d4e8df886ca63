#include "client/desktop/core/connection/probe.h"

#include <algorithm>

namespace kestrove::desktop {

Budget::Budget(Clock& clock, Duration limit, const Context& parent)
    : clock_(&clock),
      deadline_(clock.monotonicNow() + std::max(limit, Duration::zero())),
      source_(CancelSource::withDeadline(parent, clock, deadline_)) {}

Duration Budget::Remaining() const {
  if (source_.context().done()) return Duration::zero();
  // A parent's earlier deadline on the same clock ends the context sooner than our own.
  const MonoTime end = std::min(source_.context().deadline().value_or(deadline_), deadline_);
  return std::max(end - clock_->monotonicNow(), Duration::zero());
}

}  // namespace kestrove::desktop
