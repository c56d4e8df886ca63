// The order in which the operator's API endpoints are tried: build priority, reordered or
// disabled by the policy, the last endpoint that answered kept in front for ten minutes, and an
// endpoint blocked for a growing time after three failures in a row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/mutex.h"
#include "client/desktop/core/model/build_config.h"
#include "client/desktop/core/model/policy.h"

namespace kestrove::desktop {

class EndpointPool {
 public:
  // Time is `clock`'s wall reading (Unix milliseconds), taken under the pool's lock; the clock
  // must outlive the pool and must not call back into it.
  EndpointPool(std::vector<APIEndpoint> endpoints, Clock& clock);

  // The endpoints to try, in order; possibly empty.
  std::vector<APIEndpoint> Candidates(const Policy* policy) const;
  void Success(const std::string& id);
  void Failure(const std::string& id);

  static constexpr std::int64_t kStickyMs = 600000;
  static constexpr std::int64_t kFirstBlockMs = 60000;
  static constexpr std::int64_t kLongestBlockMs = 300000;

 private:
  struct Health {
    std::int64_t failures = 0;
    std::int64_t blockedUntil = 0;
    std::int64_t opens = 0;
  };

  mutable Mutex mu_;
  const std::vector<APIEndpoint> endpoints_;
  Clock& clock_;
  std::map<std::string, Health> health_ KN_GUARDED_BY(mu_);
  std::string stickyID_ KN_GUARDED_BY(mu_);
  std::int64_t stickyUntil_ KN_GUARDED_BY(mu_) = 0;
};

}  // namespace kestrove::desktop
