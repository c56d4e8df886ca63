// A small HTTPS server for tests of HTTP clients, with a certificate authority made at run time:
// the server's certificate names 127.0.0.1 unless the test gives other names, and the client under
// test trusts the authority through its test-only option. It listens on 127.0.0.1, or on a socket
// the test made (for instance inside a network namespace of its own). Each connection runs the test's handler on its own
// thread; every wait also watches a stop signal, so destroying the server ends every connection
// and joins every thread, whatever the client does.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/base/mutex.h"

namespace kestrove::testing {

// A certificate authority and a server certificate signed by it, both made at run time.
class TestPKI {
 public:
  // `altNames`: the server certificate's subject alternative names in OpenSSL's text form
  // ("DNS:panel.example,IP:198.51.100.2").
  explicit TestPKI(const std::string& altNames = "IP:127.0.0.1") {
    caKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    serverKey_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ca_ = makeCertificate(caKey_.get(), nullptr, "Kestrove Test CA", true, "");
    server_ = makeCertificate(serverKey_.get(), ca_.get(), "Kestrove test server", false, altNames);
    caPEM_ = toPEM(ca_.get());
  }

  // The authority's certificate, for the client's trust option.
  const std::string& caPEM() const { return caPEM_; }
  X509* serverCertificate() const { return server_.get(); }
  EVP_PKEY* serverKey() const { return serverKey_.get(); }
  // The server's certificate and private key as PEM text, for servers that are other programs.
  std::string serverCertificatePEM() const { return toPEM(server_.get()); }
  std::string serverKeyPEM() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, serverKey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::string out = drain(bio);
    BIO_free(bio);
    return out;
  }

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  using Cert = std::unique_ptr<X509, CertFree>;

  Cert makeCertificate(EVP_PKEY* key, X509* issuer, const char* commonName, bool authority,
                       const std::string& altName) {
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), authority ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      EXPECT_NE(ext, nullptr) << "extension " << nid;
      if (ext == nullptr) return;
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_subject_key_identifier, "hash");
    if (authority) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_authority_key_identifier, "keyid");
      add(NID_basic_constraints, "critical,CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_subject_alt_name, altName.c_str());
    }
    EXPECT_GT(X509_sign(cert.get(), authority ? key : caKey_.get(), EVP_sha256()), 0);
    return cert;
  }

  static std::string drain(BIO* bio) {
    std::string out;
    char buffer[1024];
    int n = 0;
    while ((n = BIO_read(bio, buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  static std::string toPEM(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    std::string out = drain(bio);
    BIO_free(bio);
    return out;
  }

  std::unique_ptr<EVP_PKEY, KeyFree> caKey_;
  std::unique_ptr<EVP_PKEY, KeyFree> serverKey_;
  Cert ca_;
  Cert server_;
  std::string caPEM_;
};

// What the server read of one request.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The values sent under `name` (compared without regard to case).
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.push_back(v);
      }
    }
    return out;
  }
};

// One accepted connection, as the handler sees it. Every call returns early once the server stops.
class TLSConnection {
 public:
  TLSConnection(int fd, SSL* ssl, int stopFd) : fd_(fd), ssl_(ssl), stopFd_(stopFd) {}

  // Reads one request head and a body of its Content-Length; nothing when the peer went away.
  std::optional<ReceivedRequest> readRequest() {
    std::string data;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(data)) return std::nullopt;
    }
    ReceivedRequest request;
    std::string head = data.substr(0, headEnd);
    std::string rest = data.substr(headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t s1 = requestLine.find(' ');
    const std::size_t s2 = requestLine.find(' ', s1 + 1);
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    std::size_t contentLength = 0;
    while (lineEnd != std::string::npos) {
      const std::size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd - start);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      request.headers.emplace_back(line.substr(0, colon), value);
    }
    if (auto lengths = request.values("Content-Length"); !lengths.empty()) {
      contentLength = std::stoul(lengths.front());
    }
    while (rest.size() < contentLength) {
      if (!readSome(rest)) return std::nullopt;
    }
    request.body = rest.substr(0, contentLength);
    return request;
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (!waitForSSL(SSL_get_error(ssl_, n))) return false;
    }
    return true;
  }

  // Ends the TCP connection without TLS's closing message (as servers that just close do); the
  // server's own closing message afterwards then goes nowhere.
  void endWithoutNotify() { ::shutdown(fd_, SHUT_RDWR); }

  // Waits until the peer closes the connection or the server stops; reads and drops anything sent.
  void waitForClose() {
    std::string sink;
    while (readSome(sink)) sink.clear();
  }

 private:
  bool readSome(std::string& out) {
    char buffer[16384];
    for (;;) {
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (!waitForSSL(SSL_get_error(ssl_, n))) return false;
    }
  }

  bool waitForSSL(int error) {
    if (error == SSL_ERROR_WANT_READ) return waitFor(POLLIN);
    if (error == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT);
    return false;
  }

  bool waitFor(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0 && fds[0].revents != 0;
  }

  int fd_;
  SSL* ssl_;
  int stopFd_;
};

class LoopbackTLSServer {
 public:
  using Handler = std::function<void(TLSConnection&)>;
  enum class Mode {
    Serve,        // complete the TLS handshake, then run the handler
    NoHandshake,  // accept TCP and never answer the client's hello
  };

  LoopbackTLSServer(const TestPKI& pki, Handler handler, Mode mode = Mode::Serve)
      : LoopbackTLSServer(pki, std::move(handler), mode, loopbackListener()) {}

  // Serves on `listener`, a bound and listening TCP socket that the server takes over.
  LoopbackTLSServer(const TestPKI& pki, Handler handler, Mode mode, int listener)
      : handler_(std::move(handler)), mode_(mode) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, pki.serverCertificate()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, pki.serverKey()), 1);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenFd_ = listener;
    ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // A listening socket on 127.0.0.1 with a port of the system's choice.
  static int loopbackListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    return fd;
  }

  LoopbackTLSServer(const LoopbackTLSServer&) = delete;
  LoopbackTLSServer& operator=(const LoopbackTLSServer&) = delete;

  ~LoopbackTLSServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      MutexLock lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      connections_.fetch_add(1);
      MutexLock lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Writing to a client that has gone away must fail with EPIPE in this thread, not raise a
    // signal that would end the whole test program (the client's own threads keep the default).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (mode_ == Mode::NoHandshake) {
      // Hold the connection, read nothing, until the client gives up or the server stops.
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {stopFd_, POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    TLSConnection connection(fd, ssl, stopFd_);
    bool ready = false;
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1) {
        ready = true;
        break;
      }
      const int error = SSL_get_error(ssl, r);
      const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                           : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                           : 0;
      if (events == 0) break;
      pollfd fds[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
    }
    if (ready) {
      handler_(connection);
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }

  Handler handler_;
  Mode mode_;
  SSL_CTX* ctx_ = nullptr;
  int stopFd_ = -1;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  Mutex mu_;
  std::vector<std::thread> workers_ KN_GUARDED_BY(mu_);
  std::thread acceptor_;
};

// A listener whose accept queue is full, so a new connection attempt is never answered.
class UnansweredListener {
 public:
  UnansweredListener() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 0), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    // Fill the queue; the kernel then drops further connection requests.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      [[maybe_unused]] int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;
  ~UnansweredListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
  }
  std::string url(std::string_view path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace kestrove::testing
