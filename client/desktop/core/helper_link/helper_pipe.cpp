/*
 * Carries one request to the privileged helper over a Unix socket and brings back its reply. Each
 * exchange opens its own connection: run checks the socket file, reads the helper's public key,
 * dials, has the helper sign a fresh challenge and only then sends the caller's request on the
 * same connection. exchange wraps this in a time limit chosen by the action and reduces failures
 * to error codes. The one thing kept from exchange to exchange, besides the constructor's
 * arguments, is the signature verifier, guarded by its own mutex.
 */
#include "client/desktop/core/helper_link/helper_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/base/pem.h"
#include "client/base/unique_fd.h"
#include "client/desktop/core/helper_link/native_manifest.h"
#include "client/protocol/line_framing.h"
#include "client/protocol/protected_file.h"

namespace kestrove::desktop {
namespace {

Error unavailable(std::string why) {
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, Error::plain(std::move(why)));
}

Error systemUnavailable(std::string_view what, int err) {
  char buffer[256];
  std::string text(what);
  text += ": ";
  // The GNU strerror_r returns a pointer that need not point into buffer, so its return value is
  // what gets appended.
  text += ::strerror_r(err, buffer, sizeof buffer);
  return unavailable(std::move(text));
}

// A socket that is busy (its backlog full) is tried again this often within the exchange.
constexpr Duration kBusyRetry = milliseconds(10);

Result<UniqueFd> dial(const Context& ctx, Clock& clock, const std::string& path, uid_t peerUid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused so that a terminating zero remains: with Linux's 108
  // bytes, 107 characters fit. The zero comes from the initialisation of address, as memcpy copies
  // only the characters.
  if (path.size() >= sizeof address.sun_path) return unavailable("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  for (;;) {
    KN_TRY(ctx.check());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return systemUnavailable("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // A non-blocking connect to a Unix socket reports a full backlog as EAGAIN. The retry starts
      // over with a new socket, the old one being closed when fd leaves scope, and goes on until
      // the connection succeeds, another error occurs or ctx ends.
      if (errno == EAGAIN || errno == EINTR) {
        KN_TRY(sleepFor(ctx, clock, kBusyRetry));
        continue;
      }
      return systemUnavailable("connect " + path, errno);
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials. The owner of the socket file says who created the
    // path, while this says which user is at the other end of this very connection.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      return systemUnavailable("SO_PEERCRED", errno);
    }
    if (peer.uid != peerUid) return unavailable("the socket's peer is not the service");
    return fd;
  }
}

// The pipe-failure rule: whatever went wrong, an ended exchange is "CANCELLED".
Error pipeFailure(const Context& call, Error cause) {
  // Tested first because a read or write cut off by the time limit also arrives as some failure.
  // The context here is the exchange's own, so running out of its limit gives CANCELLED just as
  // the caller's cancellation does.
  if (call.done()) return Error::wrap(ErrorCode::CANCELLED, std::move(cause));
  if (cause.is(ErrorCode::COMPONENTS_UNAVAILABLE)) return cause;
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(cause));
}

}  // namespace

HelperEndpoint helperEndpoint(std::string_view appRoot, std::string_view productId,
                              std::string_view buildId) {
  HelperEndpoint e;
  e.socketPath = protocol::helperSocketPath(productId);
  e.keyPath = helperRoot(appRoot, productId) + "/" + std::string(kHelperKeyName);
  e.productId = std::string(productId);
  e.buildId = std::string(buildId);
  return e;
}

Duration exchangeLimit(protocol::Action action) {
  switch (action) {
    case protocol::Action::Heartbeat: return kHeartbeatExchangeLimit;
    case protocol::Action::StageUpdate: return kStageUpdateExchangeLimit;
    default: return kExchangeLimit;
  }
}

Status checkHelperSocket(const std::string& path, uid_t owner) {
  struct stat st {};
  // lstat does not follow links, so a link at this path fails the socket test below even when it
  // points to a real socket.
  if (::lstat(path.c_str(), &st) != 0) return systemUnavailable("lstat " + path, errno);
  if (!S_ISSOCK(st.st_mode)) return unavailable(path + " is not a socket");
  if (st.st_uid != owner) return unavailable(path + " is not the service's");
  return okStatus();
}

Result<Ed25519PublicKey> readHelperKey(const std::string& path, const std::string& trustedRoot) {
  // No one but root may have been able to write the key or anything on the way to it.
  if (Status protectedKey = protocol::protectedFile(path, {trustedRoot}); !protectedKey.ok()) {
    return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(protectedKey).error());
  }
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO without a writer; the S_ISREG
  // test below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return systemUnavailable("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return systemUnavailable("fstat " + path, errno);
  if (!S_ISREG(st.st_mode)) return unavailable(path + " is not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxKeyFileBytes) {
    return unavailable(path + " is too large");
  }
  // The extra byte reveals a file that grew after fstat: one of exactly kMaxKeyFileBytes leaves
  // the last byte unfilled and passes, while a longer one fills it and is refused after the loop.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemUnavailable("read " + path, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxKeyFileBytes) return unavailable(path + " is too large");
  // Cuts off the zero padding, so the PEM decoder sees only what was read.
  text.resize(have);
  std::optional<PEMBlock> block = decodePEM(text);
  if (!block) return unavailable(path + " holds no PEM block");
  Result<Ed25519PublicKey> key = Ed25519PublicKey::fromSPKI(block->bytes);
  if (!key.ok()) return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(key).error());
  return key;
}

HelperPipe::HelperPipe(HelperEndpoint endpoint, Clock& clock, RandomSource& random)
    : endpoint_(std::move(endpoint)), clock_(clock), random_(random) {}

Result<protocol::Response> HelperPipe::exchange(const Context& ctx, protocol::Request request) {
  KN_TRY(ctx.check());
  // An unknown action is refused before anything is opened, and the parsed one selects the time
  // limit.
  const std::optional<protocol::Action> action = protocol::parseAction(request.action);
  if (!action) return ErrorCode::INVALID_INPUT;
  CancelSource call(ctx, clock_, exchangeLimit(*action));
  Result<protocol::Response> reply = run(call.context(), request);
  if (!reply.ok()) return pipeFailure(call.context(), std::move(reply).error());
  // reply.ok() above says that the exchange worked; reply->ok is the helper's own verdict. A
  // refusal keeps its error code if this client knows it and otherwise becomes
  // COMPONENTS_UNAVAILABLE. It is handled before the check for an ended context, so a late refusal
  // still reports its own code.
  if (!reply->ok) {
    const std::optional<ErrorCode> code = parseErrorCode(reply->error);
    return code ? Error(*code) : Error(ErrorCode::COMPONENTS_UNAVAILABLE);
  }
  // An answer that came after the caller gave up is not used.
  if (call.context().done()) return ErrorCode::CANCELLED;
  return reply;
}

Ed25519Verifier HelperPipe::verifierFor(const Ed25519PublicKey& key) {
  MutexLock lock(verifierMu_);
  // The key file is read anew for each exchange, so a changed key replaces the verifier here. The
  // result is returned by value, which lets the caller use it after the lock is gone.
  if (!verifier_ || verifier_->key().raw() != key.raw()) verifier_.emplace(key);
  return *verifier_;
}

Result<protocol::Response> HelperPipe::run(const Context& call, protocol::Request& request) {
  KN_TRY(checkHelperSocket(endpoint_.socketPath, endpoint_.serviceUid));
  KN_ASSIGN_OR_RETURN(const Ed25519PublicKey key,
                      readHelperKey(endpoint_.keyPath, endpoint_.trustedRoot));
  KN_ASSIGN_OR_RETURN(UniqueFd fd, dial(call, clock_, endpoint_.socketPath, endpoint_.serviceUid));
  // The stream works on the descriptor that fd owns; fd is declared earlier and so is closed only
  // after the stream and the reader are gone.
  protocol::SocketStream stream(fd.get(), call);
  protocol::LineReader reader(stream, protocol::kClientReadBuffer, 2 * protocol::kReplyLineLimit);

  // One line out, its reply back, checked against the line's id.
  auto roundTrip = [&](const protocol::Request& line) -> Result<protocol::Response> {
    KN_ASSIGN_OR_RETURN(const std::string bytes, protocol::encodeRequestLine(line));
    KN_TRY(stream.writeAll(bytes));
    KN_ASSIGN_OR_RETURN(const std::string text, reader.readLine(protocol::kReplyLineLimit));
    protocol::Response reply;
    KN_TRY(protocol::decodeResponse(text, reply));
    // A reply that decodes well but carries another id, product or build ends the exchange with an
    // error.
    KN_TRY(protocol::checkResponse(reply, line.id, endpoint_.productId, endpoint_.buildId));
    return reply;
  };

  KN_ASSIGN_OR_RETURN(std::string helloId, protocol::newToken(random_));
  // The id pairs the reply with its line, while the challenge is what the helper signs. Being new
  // each time, it keeps a signature from an earlier exchange from passing.
  KN_ASSIGN_OR_RETURN(std::string challenge, protocol::newToken(random_));
  protocol::Request hello = protocol::newRequest(protocol::kHelloAction, helloId,
                                                 endpoint_.productId);
  hello.challenge = challenge;
  KN_ASSIGN_OR_RETURN(const protocol::Response helloReply, roundTrip(hello));
  if (!helloReply.ok ||
      !protocol::verifyHelloSignature(verifierFor(key), helloReply.signature, challenge, endpoint_.productId,
                                      endpoint_.buildId)) {
    return unavailable("the helper did not prove its key");
  }

  // The request is completed only after the helper has proved its key, so the caller's data is not
  // sent before that. The id, product and protocol set by the caller are overwritten.
  KN_ASSIGN_OR_RETURN(request.id, protocol::newToken(random_));
  request.productId = endpoint_.productId;
  request.protocol = protocol::kHelperProtocol;
  return roundTrip(request);
}

}  // namespace kestrove::desktop
