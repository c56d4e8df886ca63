// The transport that talks to the network itself: HTTPS over libcurl with OpenSSL, TLS 1.2 or
// later with the system trust store and the server name verified, HTTP/1.1 only, a fresh
// connection for every request, no proxy whatever the environment says, no redirects followed and
// no transparent compression.
//
// Each exchange passes through phases with their own limits: reaching the server (name
// resolution and TCP connect, 3 s), the TLS handshake (3 s), waiting for the response header and
// reading the body. The request's own time limit bounds the whole exchange. A caller's context
// that ends stops the transfer at once in any phase ("CANCELLED"); the transport's own limits give
// "CONTROL_UNAVAILABLE".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/clock.h"
#include "client/desktop/core/http/transport.h"

namespace kestrove::desktop {

class CABundle;

enum class TransferPhase : std::uint8_t { Dial, Handshake, ResponseHeader, Body };

struct DirectHTTPSLimits {
  Duration timeout = seconds(6);    // the whole exchange
  Duration dial = seconds(3);       // name resolution and TCP connect
  Duration handshake = seconds(3);  // TLS handshake
};

// For tests only; nothing in the build configuration, the stored files or the environment can
// reach these. Production transports come from `NewDirectHTTPSTransportTimeout`.
struct DirectHTTPSTestOptions {
  // PEM certificates trusted instead of the system store.
  std::string trustedCAPEM;
  // A CA bundle file read in place of the system's (when `trustedCAPEM` is empty).
  std::string caBundlePath;
  // Called on the requesting thread as each phase begins, after its limit is armed.
  std::function<void(TransferPhase)> onPhase;
};

class DirectHTTPSTransport final : public Transport {
 public:
  // `clock` measures every limit and must outlive the transport.
  DirectHTTPSTransport(Clock& clock, DirectHTTPSLimits limits, DirectHTTPSTestOptions test = {});

  // Errors: "CANCELLED" (the caller's context ended), "INVALID_INPUT" (the URL is not a valid
  // https URL, the method is not "GET" or "POST", a header name or value cannot be sent as it is,
  // `MaxBytes` is negative), "CONTROL_UNAVAILABLE" (the exchange failed or ran out of time, a 3xx
  // answer, a body longer than `MaxBytes`). Any other status is returned as a response.
  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& request) override;

  Duration timeout() const { return limits_.timeout; }

 private:
  Clock& clock_;
  const DirectHTTPSLimits limits_;
  const DirectHTTPSTestOptions test_;
  const std::shared_ptr<CABundle> bundle_;  // the test's bundle; none: the system's
};

// A direct transport whose requests may take `timeout` each, with the standard dial and
// handshake limits.
std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransportTimeout(Clock& clock,
                                                                     Duration timeout);

}  // namespace kestrove::desktop
