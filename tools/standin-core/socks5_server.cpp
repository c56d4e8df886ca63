/*
 * Runs a small SOCKS5 proxy that demands a username and password and carries outgoing TCP
 * connections only. Socks5Server::listen binds the socket and hands it to the server object; serve
 * then accepts clients until its context ends and gives each one a task. In that task serveClient
 * goes through greeting, login and request in the order the protocol fixes, connectTo opens the
 * upstream connection, and relay copies bytes until both directions are finished. Waits for input
 * and for a connect also poll the context's descriptor, so the end of the context wakes them. The
 * accept loop and the tasks share a count of active connections.
 */
#include "tools/standin-core/socks5_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "client/base/task_group.h"

namespace kestrove::standin {
namespace {

// Applies to each wait for more bytes, not to the handshake as a whole: readFull starts it again
// before each recv.
constexpr int kHandshakeTimeoutMs = 10'000;
constexpr int kConnectTimeoutMs = 10'000;
constexpr int kMaxConnections = 256;

// SOCKS5 reply codes.
constexpr std::uint8_t kSucceeded = 0x00;
constexpr std::uint8_t kGeneralFailure = 0x01;
constexpr std::uint8_t kNetworkUnreachable = 0x03;
constexpr std::uint8_t kHostUnreachable = 0x04;
constexpr std::uint8_t kConnectionRefused = 0x05;
constexpr std::uint8_t kCommandNotSupported = 0x07;
constexpr std::uint8_t kAddressTypeNotSupported = 0x08;

// Sole owner of a descriptor, closed on destruction; -1 means it owns nothing. Declaring the move
// operations removes the copies, so two objects cannot close the same descriptor.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    // Without this check a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; the caller must close it from then on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Waits until `fd` is ready for `events`, `ctx` ends or `timeoutMs` passes (-1: no limit).
bool waitReady(int fd, short events, const Context& ctx, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    // A context without a descriptor gives a negative fd, and then only the first entry is polled.
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Checked before the socket, so when both are ready the end of the context wins.
    if (fds[1].fd >= 0 && fds[1].revents != 0) return false;
    // An error or hang-up counts as ready as well; the caller learns which from its next recv or
    // from SO_ERROR.
    return fds[0].revents != 0;
  }
}

// Reads exactly `size` bytes within the handshake time limit.
bool readFull(int fd, std::uint8_t* out, std::size_t size, const Context& ctx) {
  std::size_t done = 0;
  // A size of 0 succeeds without waiting, which an empty user name or an empty method list relies
  // on.
  while (done < size) {
    if (!waitReady(fd, POLLIN, ctx, kHandshakeTimeoutMs)) return false;
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before sending everything, so a partial field is a failure too.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFull(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFull(int fd, const std::vector<std::uint8_t>& data) {
  return writeFull(fd, data.data(), data.size());
}

// Compares without an early exit, so the time taken says nothing about where texts differ.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Collects differing bits over the whole text: for "ab" and "ac" the first byte adds 0 and the
    // second 0x01, so the result is not 0.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// A timeout reported by the kernel gets the same code that connectTo gives when its own wait runs
// out.
std::uint8_t replyForErrno(int err) {
  switch (err) {
    case ECONNREFUSED:
      return kConnectionRefused;
    case ENETUNREACH:
      return kNetworkUnreachable;
    case EHOSTUNREACH:
    case ETIMEDOUT:
      return kHostUnreachable;
    default:
      return kGeneralFailure;
  }
}

// Connects to one of `host`'s addresses; on failure `reply` says why in SOCKS terms.
Socket connectTo(const std::string& host, std::uint16_t port, const Context& ctx,
                 std::uint8_t* reply) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Skips address families for which this machine has no address configured.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    *reply = kHostUnreachable;
    return Socket();
  }
  *reply = kGeneralFailure;
  Socket result;
  // Addresses are tried in the order the resolver gives them, and the first that connects is used.
  // Failed attempts overwrite `reply`, so if the first is refused and the last is unreachable, the
  // client is told 0x03 and not 0x05.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and the wait can obey both the time limit and
    // the context.
    Socket s(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (s.get() < 0) continue;
    int rc = ::connect(s.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      *reply = replyForErrno(errno);
      continue;
    }
    if (rc != 0) {
      if (!waitReady(s.get(), POLLOUT, ctx, kConnectTimeoutMs)) {
        *reply = kHostUnreachable;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        *reply = replyForErrno(err);
        continue;
      }
    }
    int flags = fcntl(s.get(), F_GETFL);
    // Back to blocking mode, because writeFull takes EAGAIN for a failure and relay would drop the
    // connection as soon as the send buffer filled.
    fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    result = std::move(s);
    break;
  }
  freeaddrinfo(found);
  return result;
}

std::vector<std::uint8_t> replyBytes(std::uint8_t code, int boundFd) {
  std::vector<std::uint8_t> out = {0x05, code, 0x00};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (boundFd >= 0 && getsockname(boundFd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_port);
      out.push_back(0x01);
      out.insert(out.end(), b, b + 4);
      out.insert(out.end(), p, p + 2);
      return out;
    }
    if (addr.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_port);
      out.push_back(0x04);
      out.insert(out.end(), b, b + 16);
      out.insert(out.end(), p, p + 2);
      return out;
    }
  }
  out.insert(out.end(), {0x01, 0, 0, 0, 0, 0, 0});
  return out;
}

// Copies both ways until both sides have finished sending, or `ctx` ends.
void relay(int a, int b, const Context& ctx) {
  std::uint8_t buffer[16384];
  bool aOpen = true;
  bool bOpen = true;
  while (aOpen || bOpen) {
    // poll ignores negative descriptors. A side that has finished must be masked this way, or its
    // end of stream would be reported again on each round and the loop would spin.
    pollfd fds[3] = {
        {aOpen ? a : -1, POLLIN, 0}, {bOpen ? b : -1, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[2].revents != 0 || ctx.done()) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero is an orderly end of one direction. It is passed on as a half-close, so a client that
      // has finished sending can still receive the rest of the answer.
      if (got <= 0) {
        if (got < 0) return;  // reset: drop both sides
        ::shutdown(to, SHUT_WR);
        (i == 0 ? aOpen : bOpen) = false;
        continue;
      }
      if (!writeFull(to, buffer, static_cast<std::size_t>(got))) return;
    }
  }
}

// Owns the client socket by value, so each early return below also closes the connection.
void serveClient(Socket client, const Socks5Account& account, const Context& ctx) {
  int fd = client.get();
  // Greeting: version, method count, methods. Only username/password (2) is offered.
  std::uint8_t head[2];
  if (!readFull(fd, head, 2, ctx) || head[0] != 0x05) return;
  std::uint8_t methods[255];
  if (!readFull(fd, methods, head[1], ctx)) return;
  // The method count may be 0, in which case nothing is found and the client gets 0xFF, the reply
  // for no acceptable method, before the close.
  bool offered = std::memchr(methods, 0x02, head[1]) != nullptr;
  std::uint8_t choice[2] = {0x05, static_cast<std::uint8_t>(offered ? 0x02 : 0xFF)};
  if (!writeFull(fd, choice, 2) || !offered) return;

  // Username/password sub-negotiation.
  std::uint8_t ver;
  std::uint8_t len;
  // The sub-negotiation has its own version number, 1, not the 5 of the protocol around it.
  if (!readFull(fd, &ver, 1, ctx) || ver != 0x01 || !readFull(fd, &len, 1, ctx)) return;
  std::string user(len, '\0');
  if (!readFull(fd, reinterpret_cast<std::uint8_t*>(user.data()), len, ctx)) return;
  if (!readFull(fd, &len, 1, ctx)) return;
  std::string password(len, '\0');
  if (!readFull(fd, reinterpret_cast<std::uint8_t*>(password.data()), len, ctx)) return;
  // Both compared every time, so the time taken does not say which one was wrong.
  bool userMatches = sameSecret(user, account.user);
  bool passwordMatches = sameSecret(password, account.password);
  bool good = userMatches && passwordMatches;
  std::uint8_t verdict[2] = {0x01, static_cast<std::uint8_t>(good ? 0x00 : 0x01)};
  if (!writeFull(fd, verdict, 2) || !good) return;

  // Request: version, command, reserved, address type, address, port.
  std::uint8_t req[4];
  if (!readFull(fd, req, 4, ctx) || req[0] != 0x05) return;
  std::string host;
  // All three address kinds end up as text in `host`, so connectTo needs just one way in.
  switch (req[3]) {
    case 0x01: {
      std::uint8_t b[4];
      char text[INET_ADDRSTRLEN];
      if (!readFull(fd, b, 4, ctx) || inet_ntop(AF_INET, b, text, sizeof text) == nullptr) return;
      host = text;
      break;
    }
    case 0x04: {
      std::uint8_t b[16];
      char text[INET6_ADDRSTRLEN];
      if (!readFull(fd, b, 16, ctx) || inet_ntop(AF_INET6, b, text, sizeof text) == nullptr) {
        return;
      }
      host = text;
      break;
    }
    case 0x03: {
      std::uint8_t n;
      if (!readFull(fd, &n, 1, ctx) || n == 0) return;
      host.assign(n, '\0');
      if (!readFull(fd, reinterpret_cast<std::uint8_t*>(host.data()), n, ctx)) return;
      // getaddrinfo gets a C string, which would end at the zero byte, so a different, shorter
      // name would be looked up.
      if (host.find('\0') != std::string::npos) return;
      break;
    }
    default:
      // The length of an unknown address type is unknown too, so the port cannot be found and the
      // answer is sent right away.
      writeFull(fd, replyBytes(kAddressTypeNotSupported, -1));
      return;
  }
  std::uint8_t portBytes[2];
  if (!readFull(fd, portBytes, 2, ctx)) return;
  // Judged only after address and port have been read: closing a TCP socket with unread input can
  // reset the connection and lose the reply.
  if (req[1] != 0x01) {
    writeFull(fd, replyBytes(kCommandNotSupported, -1));
    return;
  }
  // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
  auto port = static_cast<std::uint16_t>((portBytes[0] << 8) | portBytes[1]);
  std::uint8_t failure = kGeneralFailure;
  Socket upstream = connectTo(host, port, ctx, &failure);
  if (upstream.get() < 0) {
    writeFull(fd, replyBytes(failure, -1));
    return;
  }
  if (!writeFull(fd, replyBytes(kSucceeded, upstream.get()))) return;
  relay(fd, upstream.get(), ctx);
}

}  // namespace

// Accepts IP literals only; a host name such as localhost matches neither family and gives
// INVALID_INPUT. On a later failure the local Socket closes the descriptor, and on success the
// server takes it over.
Result<std::unique_ptr<Socks5Server>> Socks5Server::listen(const std::string& address,
                                                           std::uint16_t port,
                                                           Socks5Account account) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    return ErrorCode::INVALID_INPUT;
  }
  Socket s(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return Error::plain(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // Lets a restarted server bind the port while old connections on it are still in TIME_WAIT.
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    return Error::plain(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(s.get(), 64) != 0) {
    return Error::plain(std::string("listen: ") + std::strerror(errno));
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // Asks for the real port, because port 0 lets the kernel choose one.
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen);
  std::uint16_t actual = bound.ss_family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<Socks5Server>(new Socks5Server(s.release(), actual, std::move(account)));
}

Socks5Server::~Socks5Server() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks until the context ends. The server must outlive this call, which keeps using its
// listening socket and account.
void Socks5Server::serve(const Context& ctx) {
  TaskGroup connections(ctx);
  // Held by shared pointer so that the loop and the connection tasks each keep the counter alive.
  auto active = std::make_shared<std::atomic<int>>(0);
  while (!ctx.done()) {
    if (!waitReady(fd_, POLLIN, ctx, -1)) break;
    Socket client(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) continue;
    if (active->load() >= kMaxConnections) continue;  // dropped: closing refuses it
    // Counted before the task starts, so the next check of the limit already includes this
    // connection.
    active->fetch_add(1);
    // A Socket can only be moved; the shared pointer lets the lambda that carries it be copied.
    auto shared = std::make_shared<Socket>(std::move(client));
    Socks5Account account = account_;
    bool started = connections.spawn([shared, account, active](const Context& taskCtx) {
      // The socket is moved into the call and closed by its end, so the count drops only after the
      // descriptor is free.
      serveClient(std::move(*shared), account, taskCtx);
      active->fetch_sub(1);
    });
    // A task that was not started never reaches its own decrement, so the place is given back
    // here.
    if (!started) active->fetch_sub(1);
  }
  connections.stop();
}

}  // namespace kestrove::standin
