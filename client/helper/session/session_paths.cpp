/*
 * Binds the session's three outside requests to the functions that carry them out, adding the
 * options, HTTP client and clock held by the object, so callers pass only what changes per
 * request.
 */
#include "client/helper/session/session_paths.h"

namespace kestrove::helper {

NetworkSessionPaths::Options NetworkSessionPaths::forBuild(const Build& build) {
  return Options{.physical = physicalSettings(build), .probes = probeEndpoints(build)};
}

Result<std::string> NetworkSessionPaths::resolve(const Context& ctx, std::string_view host,
                                                 const Interface& physical) {
  return resolvePhysical(ctx, host, physical, options_.physical, client_);
}

Result<protocol::ControlResponse> NetworkSessionPaths::relay(
    const Context& ctx, const Interface& physical, const protocol::ControlRequest& request) {
  return controlRequest(ctx, request, physical, options_.physical, client_, clock_);
}

Status NetworkSessionPaths::probe(const Context& ctx, const Journal& journal,
                                  protocol::Proof& flags) {
  // The caller gets the flags through this pointer alone: the returned proof is dropped and only
  // its error is passed on.
  Result<protocol::Proof> proof =
      probeDataPath(ctx, journal, options_.probes, client_, clock_, &flags);
  if (!proof.ok()) return std::move(proof).error();
  return okStatus();
}

}  // namespace kestrove::helper
