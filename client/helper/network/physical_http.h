// HTTPS requests of the helper: over the physical interface (physical resolution, the control
// relay) or, for the data-path probes, through the tunnel. One fresh client per request, TLS
// certificate verification always on, no proxies (the environment's included), no redirects, no
// keep-alive, no decompression.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/base/context.h"
#include "client/base/result.h"
#include "client/helper/records/journal.h"

namespace kestrove::helper {

using Header = std::pair<std::string, std::string>;

struct HTTPExchange {
  std::string url;
  std::string method = "GET";
  std::vector<Header> headers;  // sent as given, in order
  std::string body;
  // The largest body accepted; at most this + 1 bytes are read.
  std::size_t maxBytes = 65536;
  // Every connection goes to this address (the URL's host stays the TLS server name); none: the
  // host as written must be an IP literal (the helper never asks the system resolver).
  std::optional<std::string> connectAddress;
  // Sockets pinned to this interface before they connect; none: the routes decide (the tunnel).
  std::optional<Interface> physical;
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds totalTimeout{2500};
};

struct HTTPAnswer {
  long status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order
  std::string body;
  bool overLimit = false;  // more than maxBytes arrived; `body` holds the first maxBytes + 1
};

class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  // A transport failure (connection, TLS, time limit, the context ending) is
  // "CONTROL_UNAVAILABLE"; "CANCELLED" when `ctx` ended first. Any status comes back as it is.
  virtual Result<HTTPAnswer> exchange(const Context& ctx, const HTTPExchange& request) = 0;
};

// libcurl (OpenSSL), HTTP/2 offered over TLS, the system trust store. `caFile` adds a trust
// anchor for tests only.
class CurlHTTPClient final : public HTTPClient {
 public:
  explicit CurlHTTPClient(std::string caFileForTests = {}) : caFile_(std::move(caFileForTests)) {}
  Result<HTTPAnswer> exchange(const Context& ctx, const HTTPExchange& request) override;

 private:
  std::string caFile_;
};

}  // namespace kestrove::helper
