// What a local latency probe of one node answers, the function type through which the controller
// and node selection ask for one, and `Budget`, the deadline that bounds a group of probes.
#pragma once

#include <functional>
#include <optional>

#include "client/base/clock.h"
#include "client/base/context.h"
#include "client/base/result.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// JSON keys "healthy" and "latencyMs". The latency (whole milliseconds) is set only when healthy.
struct ProbeResult {
  bool Healthy = false;
  std::optional<double> LatencyMs;
};

// Probes one node within the context. An unhealthy result without an error means the node
// answered none of the health targets; an error means the probe itself could not be made.
// The function is copied into the task that runs it and may be called from any thread.
using ProbeFunc = std::function<Result<ProbeResult>(const Context&, const ProxyNode&)>;

// A deadline over a cancellable context. Destroying the budget (or `Dispose`) ends its context, so
// every probe still running under it is told to stop.
class Budget {
 public:
  // A context of `parent` limited to `limit` from now on `clock`. The clock must outlive it.
  Budget(Clock& clock, Duration limit, const Context& parent = Context::background());
  Budget(Budget&&) noexcept = default;
  Budget& operator=(Budget&&) noexcept = default;

  const Context& context() const { return source_.context(); }
  // The time left until the deadline; zero once the context has ended or the deadline has passed.
  Duration Remaining() const;
  // Whether no time is left.
  bool Spent() const { return Remaining() <= Duration::zero(); }
  void Dispose() { source_.cancel(); }

 private:
  Clock* clock_;
  MonoTime deadline_;
  CancelSource source_;
};

}  // namespace kestrove::desktop
