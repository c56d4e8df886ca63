// The session's requests over the real network: physical resolution and the control relay leave
// by the physical interface over DNS over HTTPS and TLS, the data-path probes go through the
// tunnel.
#pragma once

#include <string>
#include <string_view>

#include "client/base/clock.h"
#include "client/helper/network/control.h"
#include "client/helper/network/physical_http.h"
#include "client/helper/network/probes.h"
#include "client/helper/records/types.h"
#include "client/helper/session/session.h"

namespace kestrove::helper {

class NetworkSessionPaths final : public SessionPaths {
 public:
  struct Options {
    PhysicalSettings physical;
    ProbeEndpoints probes;
  };
  // The settings and endpoints of `build` (tests give their own).
  static Options forBuild(const Build& build);

  NetworkSessionPaths(Options options, HTTPClient& client, Clock& clock)
      : options_(std::move(options)), client_(client), clock_(clock) {}

  Result<std::string> resolve(const Context& ctx, std::string_view host,
                              const Interface& physical) override;
  Result<protocol::ControlResponse> relay(const Context& ctx, const Interface& physical,
                                          const protocol::ControlRequest& request) override;
  Status probe(const Context& ctx, const Journal& journal, protocol::Proof& flags) override;

 private:
  const Options options_;
  HTTPClient& client_;
  Clock& clock_;
};

}  // namespace kestrove::helper
