// The pieces of a TLS client over a connected non-blocking socket that the network self-check
// and the local probe runner share: the client context (TLS 1.2 or later, peer verified, ALPN
// "http/1.1", the system trust store or a test's authority), the peer's name or address set for
// verification, waiting on the socket within a context, and keeping OpenSSL's plain write() to a
// closed peer from raising SIGPIPE.
#pragma once

#include <openssl/ssl.h>
#include <signal.h>

#include <memory>
#include <string>

#include "client/base/context.h"

namespace kestrove::desktop {

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// A client context; `trustedCAPEM` (tests only) replaces the system store. Null on failure.
SSLCtxPtr tlsClientContext(const std::string& trustedCAPEM);

// Sets what the peer's certificate must name: the address for an IP literal (and no server
// name), otherwise the host as server name and as the name to verify.
void setTLSPeer(SSL* ssl, const std::string& host, bool ipLiteral);

// Waits until `fd` is ready for `events`; false when `ctx` ended first (or poll failed).
bool waitReady(const Context& ctx, int fd, short events);

// Blocks SIGPIPE on this thread for its scope; a SIGPIPE raised meanwhile is taken off the
// thread's pending set before the mask is restored.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

}  // namespace kestrove::desktop
