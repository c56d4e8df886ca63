#include "client/helper/pipe/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/helper/os/common.h"
#include "client/helper/pipe/peer_check.h"
#include "client/helper/pipe/server_identity.h"
#include "client/helper/session/session.h"
#include "client/protocol/line_framing.h"

namespace kestrove::helper {

Result<UniqueFd> listenIPC(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  std::memcpy(address.sun_path, path.data(), path.size());

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only a socket is ours to replace; a file or link put there is left for an administrator.
    if (!S_ISSOCK(st.st_mode)) return failure(ErrorCode::COMPONENTS_UNAVAILABLE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osFailure("unlink " + path, errno);
  } else if (errno != ENOENT) {
    return osFailure("lstat " + path, errno);
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return osFailure("socket", errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return osFailure("bind " + path, errno);
  }
  // The socket's own mode, not what the umask left of it.
  if (::chmod(path.c_str(), 0666) != 0) return osFailure("chmod " + path, errno);
  // Room for the slots and one more waiting; beyond that the kernel refuses at once.
  if (::listen(listener.get(), static_cast<int>(protocol::kMaxConnections)) != 0) {
    return osFailure("listen " + path, errno);
  }
  return listener;
}

PipeServer::~PipeServer() {
  waitForConnections();
}

std::size_t PipeServer::active() const {
  MutexLock lock(mu_);
  return active_;
}

bool PipeServer::sessionUser(uid_t user) const {
  return parts_.session.ownedByUser(std::to_string(user));
}

bool PipeServer::takeSlot(uid_t user, bool unlimited) {
  MutexLock lock(mu_);
  if (active_ >= protocol::kMaxConnections) return false;
  std::size_t& held = perUser_[user];
  if (!unlimited && held >= kSlotsPerUser) return false;
  ++held;
  ++active_;
  return true;
}

void PipeServer::freeSlot(uid_t user) {
  MutexLock lock(mu_);
  --active_;
  const auto it = perUser_.find(user);
  if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
}

void PipeServer::waitForConnections() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  handOver_.notifyAll();
  connections_.wait();
}

bool PipeServer::dispatch(UniqueFd connection, uid_t user) {
  const int fd = connection.get();
  bool waiter = false;
  {
    MutexLock lock(mu_);
    if (ending_) return false;
    handedOver_.push_back(HandedOver{std::move(connection), user});
    waiter = waiting_ >= handedOver_.size();
  }
  // Woken after the lock is released, the thread does not wait for it at once.
  if (waiter) {
    handOver_.notifyOne();
    return true;
  }
  if (connections_.spawn([this](const Context&) { serveHandedOver(); })) return true;
  // No new thread: unless a thread that came free meanwhile took it, the connection is closed,
  // unread.
  MutexLock lock(mu_);
  const auto it = std::find_if(handedOver_.begin(), handedOver_.end(),
                               [fd](const HandedOver& h) { return h.connection.get() == fd; });
  if (it == handedOver_.end()) return true;
  handedOver_.erase(it);
  return false;
}

void PipeServer::serveHandedOver() {
  for (;;) {
    HandedOver next;
    {
      MutexLock lock(mu_);
      ++waiting_;
      while (!ending_ && handedOver_.empty()) handOver_.wait(lock);
      --waiting_;
      if (handedOver_.empty()) return;
      next = std::move(handedOver_.front());
      handedOver_.pop_front();
    }
    serveConnection(std::move(next.connection));
    freeSlot(next.user);
  }
}

void PipeServer::acceptLoop(const Context& ctx, int listener) {
  while (!ctx.done()) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int n = ::poll(fds, count, count == 2 ? -1 : 50);
    if (n < 0 && errno != EINTR) {
      (void)sleepFor(ctx, clock_, kAcceptRetryDelay);
      continue;
    }
    if (ctx.done()) break;
    if (n <= 0 || fds[0].revents == 0) continue;

    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      const int err = errno;
      // Nothing waiting after all, or a caller that gave up: the next one may come at once.
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: trying again at once would only spin.
      ++acceptFailures_;
      (void)sleepFor(ctx, clock_, kAcceptRetryDelay);
      continue;
    }
    // The credentials the kernel recorded at connect: nothing of the caller is read yet.
    const Result<PeerCredentials> cred = peerCredentials(connection.get());
    if (!cred.ok()) continue;
    const uid_t user = cred->uid;
    // Root is not held to a share: it could end the helper itself.
    if (!takeSlot(user, user == 0 || sessionUser(user))) continue;  // closed at once, unread
    if (!dispatch(std::move(connection), user)) freeSlot(user);
  }
}

protocol::Response PipeServer::base(const Peer& caller, const std::string& id) const {
  protocol::Response reply;
  reply.id = id;
  reply.productId = parts_.build.productId;
  reply.buildId = parts_.build.buildId;
  reply.version = parts_.build.version;
  reply.state = std::string(protocol::sessionStateName(parts_.session.state()));
  reply.ready = parts_.ready;
  reply.owned = parts_.session.owned(caller);
  return reply;
}

void PipeServer::serveConnection(UniqueFd connection) {
  // Every read and write of the connection, from its acceptance on.
  CancelSource deadline(Context::background(), clock_, protocol::kConnectionDeadline);
  const int fd = connection.get();

  // Who may talk at all, before anything else: root and users with a local session.
  const Result<PeerCredentials> cred = peerCredentials(fd);
  if (!cred.ok() || !mayReachHelper(cred->uid)) return;

  // Once per connection: what the caller could change in itself after this check, code of its
  // own running in it could as well have done before (see docs/attack-surface.md).
  Result<HeldPeer> held = parts_.identify(fd);
  if (!held.ok() || !parts_.verifier.verifyPeer(*held).ok()) return;
  const Peer& peer = held->peer;

  CancelSource helloDeadline(deadline.context(), clock_, kHelloDeadline);
  protocol::SocketStream stream(fd, helloDeadline.context());
  protocol::LineReader reader(stream, protocol::kServerReadBuffer, protocol::kServerReadLimit);

  Result<std::string> helloLine = reader.readLine(protocol::kHelloLineLimit);
  if (!helloLine.ok()) return;
  stream.within(deadline.context());
  protocol::Request hello;
  if (!protocol::decodeRequest(*helloLine, hello).ok()) return;
  if (!protocol::checkHello(hello, parts_.build.productId).ok()) return;
  Result<std::string> signature = parts_.identity.signHello(
      hello.challenge.value_or(""), parts_.build.productId, parts_.build.buildId);
  if (!signature.ok()) return;
  protocol::Response helloReply = base(peer, hello.id);
  helloReply.signature = std::move(signature).value();
  Result<std::string> helloBytes = protocol::encodeResponseLine(helloReply);
  if (!helloBytes.ok() || !stream.writeAll(*helloBytes).ok()) return;

  Result<std::string> requestLine = reader.readLine(protocol::kRequestLineLimit);
  if (!requestLine.ok()) return;
  protocol::Request request;
  if (!protocol::decodeRequest(*requestLine, request, deadline.context()).ok()) return;
  requestLine = std::string();  // its bytes are decoded; the action may take long

  // A hand-over of an update may take longer than any other request: it gets its own deadline.
  std::optional<CancelSource> longer;
  if (request.action == protocol::actionName(protocol::Action::StageUpdate)) {
    longer.emplace(Context::background(), clock_, protocol::kStageUpdateDeadline);
  }
  const Context& replyContext = longer ? longer->context() : deadline.context();

  protocol::Response reply;
  if (!protocol::checkEnvelope(request, parts_.build.productId).ok()) {
    reply = base(peer, request.id);
    reply.ok = false;
    reply.error = std::string(codeName(ErrorCode::COMPONENTS_UNAVAILABLE));
  } else {
    reply = parts_.session.handle(peer, request);
  }
  Result<std::string> bytes = protocol::encodeResponseLine(reply);
  if (!bytes.ok()) return;
  protocol::SocketStream out(fd, replyContext);
  (void)out.writeAll(*bytes);
}

}  // namespace kestrove::helper
