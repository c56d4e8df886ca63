/*
 * Candidates builds a new list on each call: it picks the base order, drops disabled and blocked
 * endpoints, then moves the sticky one to the front. Success and Failure steer later calls by
 * updating the health entries and the sticky id under the same mutex. Nothing here contacts an
 * endpoint, so callers must report outcomes.
 */
#include "client/desktop/core/panel/endpoint_pool.h"

#include <algorithm>

namespace kestrove::desktop {

EndpointPool::EndpointPool(std::vector<APIEndpoint> endpoints, Clock& clock)
    : endpoints_(std::move(endpoints)), clock_(clock) {}

std::vector<APIEndpoint> EndpointPool::Candidates(const Policy* policy) const {
  MutexLock lock(mu_);
  const std::int64_t now = clock_.wallMs();

  std::vector<const APIEndpoint*> byPriority;
  for (const auto& e : endpoints_) byPriority.push_back(&e);
  std::stable_sort(byPriority.begin(), byPriority.end(),
                   [](const APIEndpoint* a, const APIEndpoint* b) { return a->priority < b->priority; });
  std::vector<std::string> ids;
  for (const auto* e : byPriority) ids.push_back(e->id);

  const std::vector<std::string>* disabled = nullptr;
  if (policy != nullptr) {
    // The policy's list replaces the priority order entirely, so an endpoint it does not name is
    // not offered.
    ids = policy->endpoints.orderedIds;
    disabled = &policy->endpoints.temporarilyDisabledIds;
  }

  std::vector<APIEndpoint> out;
  for (const auto& id : ids) {
    auto endpoint = std::find_if(endpoints_.begin(), endpoints_.end(),
                                 [&](const APIEndpoint& e) { return e.id == id; });
    if (endpoint == endpoints_.end()) continue;
    if (disabled != nullptr && std::find(disabled->begin(), disabled->end(), id) != disabled->end()) {
      continue;
    }
    auto health = health_.find(id);
    if (health != health_.end() && now < health->second.blockedUntil) continue;
    out.push_back(*endpoint);
  }

  if (now < stickyUntil_) {
    const std::string stickyID = stickyID_;
    auto sticky = std::find_if(out.begin(), out.end(),
                               [&](const APIEndpoint& e) { return e.id == stickyID; });
    // The others keep their order: {primary, backup, spare} with spare sticky becomes {spare,
    // primary, backup}.
    if (sticky != out.end()) std::rotate(out.begin(), sticky, sticky + 1);
  }
  return out;
}

void EndpointPool::Success(const std::string& id) {
  MutexLock lock(mu_);
  health_.erase(id);
  stickyID_ = id;
  stickyUntil_ = clock_.wallMs() + kStickyMs;
}

void EndpointPool::Failure(const std::string& id) {
  MutexLock lock(mu_);
  Health& h = health_[id];
  if (++h.failures == 3) {
    // For opens of 0, 1, 2 and 3 the block lasts 60000, 120000, 240000 and 300000 ms, the last cut
    // down from 480000.
    h.blockedUntil = clock_.wallMs() + std::min(kFirstBlockMs << h.opens, kLongestBlockMs);
    h.failures = 0;
    h.opens = std::min<std::int64_t>(h.opens + 1, 3);
  }
  if (id == stickyID_) {
    stickyID_.clear();
    stickyUntil_ = 0;
  }
}

}  // namespace kestrove::desktop
