/*
 * Prepares OpenSSL client contexts and connections, and supports the socket work around them. A
 * caller sets the peer before the handshake, since the name to send and to verify must be known by
 * then. `waitReady` covers the times when the non-blocking socket has to wait.
 */
#include "client/desktop/core/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace kestrove::desktop {

SSLCtxPtr tlsClientContext(const std::string& trustedCAPEM) {
  SSLCtxPtr tls(SSL_CTX_new(TLS_client_method()));
  if (!tls) return nullptr;
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(tls.get(), SSL_VERIFY_PEER, nullptr);
  // ALPN names carry a length byte: 8 for "http/1.1". The literal's closing NUL is not sent.
  static const unsigned char kALPN[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(tls.get(), kALPN, sizeof kALPN - 1);
  if (trustedCAPEM.empty()) {
    if (SSL_CTX_set_default_verify_paths(tls.get()) != 1) return nullptr;
    return tls;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(tls.get());
  BIO* bio = BIO_new_mem_buf(trustedCAPEM.data(), static_cast<int>(trustedCAPEM.size()));
  if (bio == nullptr) return nullptr;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference to the certificate.
    X509_free(cert);
  }
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an error queued that a later SSL call could
  // mistake for its own.
  ERR_clear_error();
  return tls;
}

void setTLSPeer(SSL* ssl, const std::string& host, bool ipLiteral) {
  if (ipLiteral) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    return;
  }
  // SSL_set_tlsext_host_name, without the macro's C cast.
  SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(host.c_str()));
  SSL_set1_host(ssl, host.c_str());
}

bool waitReady(const Context& ctx, int fd, short events) {
  for (;;) {
    if (ctx.done()) return false;
    pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    // Without a descriptor to watch, the context is checked every 20 ms instead.
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, count == 2 ? -1 : 20);
    if (n < 0 && errno != EINTR) return false;
    if (ctx.done()) return false;
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

NoSigpipe::NoSigpipe() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
}

NoSigpipe::~NoSigpipe() {
  if (!blocked_) return;
  // A SIGPIPE that was pending beforehand belongs to someone else and stays pending.
  if (!wasPending_) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kestrove::desktop
