/*
 * Tests whether a proxy node carries traffic: it runs the verified core as a child that listens on
 * a loopback port, then fetches HTTPS health targets through that port until one gives the
 * expected status and body digest. A port and fresh SOCKS credentials are chosen for a probe and
 * shared by the child's configuration and the fetches. A fetch goes through TCP, SOCKS5, TLS, the
 * request, the read and the judgement, in that order, on one non-blocking socket whose waits end
 * with the context. The child is stopped before the result is returned, and a success is withdrawn
 * if it will not stop.
 */
#include "client/desktop/core/helper_link/probe_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <set>

#include "client/base/encoding.h"
#include "client/base/ip_literal.h"
#include "client/base/json_writer.h"
#include "client/base/sha256.h"
#include "client/base/task_group.h"
#include "client/base/unique_fd.h"
#include "client/base/url.h"
#include "client/desktop/core/helper_link/helper_installer.h"
#include "client/desktop/core/http/tls_client.h"
#include "client/protocol/core_launcher.h"
#include "client/protocol/line_framing.h"
#include "client/protocol/outbound.h"

namespace kestrove::desktop {
namespace {

Error unavailable(std::string why) {
  return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, Error::plain(std::move(why)));
}

// The target fetch's failure rule.
Error fetchFailure(const Context& ctx) {
  // The failing step's own error is dropped. A step also fails when its context ends, so the
  // context is asked to tell a cancelled fetch from a node that did not answer.
  return ctx.done() ? ErrorCode::CANCELLED : ErrorCode::CONNECT_TIMEOUT;
}

bool isIPLiteral(const std::string& host) {
  return parseIPv4(host).has_value() || parseIPv6(host).has_value();
}

// Digests are later compared as plain text, so upper-case digits or another length could never
// match and are refused early.
bool lowerHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The URL of a target, when it is one a probe may fetch.
std::optional<ParsedURL> targetURL(const std::string& text) {
  Result<ParsedURL> url = parseURL(text);
  // The raw text is searched for '#' as well, because a URL ending in a bare '#' has an empty
  // fragment that the two fragment checks would let through.
  if (!url.ok() || url->scheme != "https" || url->hostname().empty() || url->user.has_value() ||
      url->hasQuery() || !url->fragment.empty() || !url->rawFragment.empty() ||
      text.find('#') != std::string::npos) {
    return std::nullopt;
  }
  return std::move(url).value();
}

// A TCP connection to 127.0.0.1:`port` within `ctx`; nothing when it failed or `ctx` ended.
std::optional<UniqueFd> connectLoopback(const Context& ctx, std::uint16_t port) {
  // Non-blocking, so that the connect and the later TLS calls return at once and the waiting is
  // done in waitReady, where the context can end it.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  // EINPROGRESS is the normal start of a non-blocking connect; another error is final.
  if (errno != EINPROGRESS || !waitReady(ctx, fd.get(), POLLOUT)) return std::nullopt;
  int error = 0;
  socklen_t size = sizeof error;
  // Becoming writable says that the attempt is over, not that it worked: a refused connection is
  // writable too, and SO_ERROR holds its verdict.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    return std::nullopt;
  }
  return fd;
}

// A loopback port the system has just handed out. The core binds it a moment later; another
// process taking it meanwhile makes the core exit, which the probe reports.
Result<std::uint16_t> freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port field is still zero, which asks the system to choose; getsockname then tells which
  // port it was. The socket closes on return, leaving the port free for the core to bind.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return unavailable("no loopback port");
  }
  return ntohs(address.sin_port);
}

Status readExact(protocol::SocketStream& stream, char* out, std::size_t n) {
  while (n > 0) {
    // A stream read may give fewer bytes than asked, so the rest is requested until n have
    // arrived.
    KN_ASSIGN_OR_RETURN(const std::size_t got, stream.read(std::span<char>(out, n)));
    // The stream ended in the middle of an answer, which must fail here or the loop would never
    // finish.
    if (got == 0) return ErrorCode::CONNECT_TIMEOUT;
    out += got;
    n -= got;
  }
  return okStatus();
}

// The SOCKS5 greeting, the username and password sub-negotiation and a CONNECT by name.
Status socksConnect(const Context& ctx, int fd, const std::string& user, const std::string& password,
                    const std::string& host, std::uint16_t port) {
  // SOCKS5 sends each of these lengths in a single byte, so 255 is the most it can express; empty
  // values are refused too.
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255 ||
      host.empty() || host.size() > 255) {
    return ErrorCode::INVALID_INPUT;
  }
  protocol::SocketStream stream(fd, ctx);
  auto fail = [&] { return Status(fetchFailure(ctx)); };
  char answer[4];
  // Version 5, one method offered, and that method is 2, username and password. A server choosing
  // anything else is refused on the next line.
  if (!stream.writeAll(std::string_view("\x05\x01\x02", 3)).ok()) return fail();
  if (!readExact(stream, answer, 2).ok() || answer[0] != 5 || answer[1] != 2) return fail();

  std::string auth = "\x01";
  auth += static_cast<char>(user.size());
  auth += user;
  auth += static_cast<char>(password.size());
  auth += password;
  if (!stream.writeAll(auth).ok()) return fail();
  if (!readExact(stream, answer, 2).ok() || answer[0] != 1 || answer[1] != 0) return fail();

  // The explicit length is needed because the bytes include a zero, at which a plain literal would
  // end after two. They mean version 5, CONNECT, reserved, and address given as a name, so the far
  // side resolves the host.
  std::string connect("\x05\x01\x00\x03", 4);
  connect += static_cast<char>(host.size());
  connect += host;
  // The port goes high byte first: 443 is sent as 1 and 187.
  connect += static_cast<char>(port >> 8);
  connect += static_cast<char>(port & 0xff);
  if (!stream.writeAll(connect).ok()) return fail();
  if (!readExact(stream, answer, 4).ok() || answer[0] != 5 || answer[1] != 0 || answer[2] != 0) {
    return fail();
  }
  // The reply ends with a bound address nobody uses, but its whole length must be consumed, or the
  // leftover bytes would be read as the start of the TLS handshake. Type 1 is IPv4, 4 is IPv6, and
  // 3 is a name preceded by its length byte.
  std::size_t skip = 0;
  switch (static_cast<unsigned char>(answer[3])) {
    case 1: skip = 4; break;
    case 4: skip = 16; break;
    case 3: {
      char length = 0;
      if (!readExact(stream, &length, 1).ok()) return fail();
      skip = static_cast<unsigned char>(length);
      break;
    }
    default: return fail();
  }
  // The longest case is a 255-byte name and the two port bytes, 257 in all.
  char bound[258];
  if (!readExact(stream, bound, skip + 2).ok()) return fail();
  return okStatus();
}

// Runs one TLS call to completion on the non-blocking socket: its positive result, or nothing.
template <typename Call>
std::optional<int> tlsStep(const Context& ctx, SSL* ssl, int fd, Call call) {
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work would
    // make this call's result look like a failure.
    ERR_clear_error();
    int r = 0;
    {
      // The guard is held for the call alone and released before any wait.
      NoSigpipe guard;
      r = call();
    }
    if (r > 0) return r;
    const int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // The direction to wait for comes from TLS, not from the call: a write may need to read
      // first, and a read may need to write. The same call is then repeated with unchanged
      // arguments.
      if (!waitReady(ctx, fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return std::nullopt;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return 0;  // the peer's orderly end
    ERR_clear_error();
    // A connection cut without the TLS closing message ends here, so callers can tell it from the
    // orderly end, which is 0.
    return std::nullopt;
  }
}

// A response head's header fields, looked up by lower-case name (the first one of a name).
class ResponseHead {
 public:
  // `head`: the status line and the header lines, each ending in CR LF.
  explicit ResponseHead(std::string_view head) : lower_(head) {
    // Values are lowered along with names, so "Chunked" compares equal to "chunked". The cast to
    // unsigned char keeps bytes above 127 from reaching tolower as negative numbers.
    for (char& c : lower_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::optional<std::string_view> header(std::string_view name) const {
    // The leading line end ties the match to the start of a line: "content-length" is not found
    // inside "x-content-length", and the status line is never searched as a field.
    const std::string key = "\r\n" + std::string(name) + ":";
    const std::size_t at = lower_.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::size_t begin = at + key.size();
    std::size_t end = lower_.find("\r\n", begin);
    while (begin < end && (lower_[begin] == ' ' || lower_[begin] == '\t')) ++begin;
    while (end > begin && (lower_[end - 1] == ' ' || lower_[end - 1] == '\t')) --end;
    // The view points into this object's own copy and is valid no longer than the object.
    return std::string_view(lower_).substr(begin, end - begin);
  }

 private:
  std::string lower_;
};

// Whether a response's status says it has no body at all (RFC 9112 section 6.3): 1xx, 204, 304.
bool statusWithoutBody(std::string_view response) {
  // In "HTTP/1.1 204" the space is at 8 and the status at 9 to 11, so twelve bytes must be there
  // before they are read.
  if (response.size() < 12 || !response.starts_with("HTTP/1.") || response[8] != ' ') return false;
  int status = 0;
  const auto [end, ec] = std::from_chars(response.data() + 9, response.data() + 12, status);
  if (ec != std::errc() || end != response.data() + 12) return false;
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The body of a response read to its end: by its length, its chunks or the end of the stream.
std::optional<std::string> responseBody(std::string_view head, std::string_view rest) {
  const ResponseHead fields(head);
  auto header = [&](std::string_view name) { return fields.header(name); };
  // Chunked framing is tried before the length, so when both fields are present the length is
  // ignored.
  if (std::optional<std::string_view> coding = header("transfer-encoding")) {
    // Any other coding, including a list such as "gzip, chunked", would leave a body that is not
    // decoded here, so it is refused.
    if (*coding != "chunked") return std::nullopt;
    std::string body;
    for (;;) {
      const std::size_t line = rest.find("\r\n");
      if (line == std::string_view::npos) return std::nullopt;
      std::string_view sizeText = rest.substr(0, line);
      // A chunk line may carry an extension after the size: "1a;x=1" is cut to "1a", which is 26
      // bytes in base 16.
      if (std::size_t semi = sizeText.find(';'); semi != std::string_view::npos) {
        sizeText = sizeText.substr(0, semi);
      }
      std::size_t size = 0;
      const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (ec != std::errc() || end != sizeText.data() + sizeText.size() || sizeText.empty()) {
        return std::nullopt;
      }
      rest.remove_prefix(line + 2);
      // The zero chunk completes the body. Whatever follows it, such as trailer fields, is not
      // looked at.
      if (size == 0) return body;
      // The chunk and its line end must be there; compared without adding to a size the peer
      // chose, which may lie at the very top of the range.
      if (rest.size() < 2 || size > rest.size() - 2 || rest.substr(size, 2) != "\r\n") {
        return std::nullopt;
      }
      body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
    }
  }
  if (std::optional<std::string_view> length = header("content-length")) {
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
    // Too few bytes gives nothing rather than a short body; wholeByFraming depends on this to keep
    // reading. With a length of 5, "hel" gives nothing and "hello" gives the body.
    if (ec != std::errc() || end != length->data() + length->size() || rest.size() < size) {
      return std::nullopt;
    }
    return std::string(rest.substr(0, size));
  }
  // With neither field the body is whatever arrived, which is right only once the stream has
  // ended.
  return std::string(rest);
}

// Whether `response` is a whole answer by its own framing: its head, then all the body its last
// chunk or its length gives, or, with neither, its head alone when the status has no body. Any
// other body runs to the end of the stream and is never whole before that end.
bool wholeByFraming(std::string_view response) {
  const std::size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  // Two bytes past the match keeps the last field's line end, which ResponseHead needs to find
  // where that value stops; the body starts after all four.
  const std::string_view head = response.substr(0, headEnd + 2);
  const std::string_view rest = response.substr(headEnd + 4);
  const ResponseHead fields(head);
  if (fields.header("transfer-encoding") || fields.header("content-length")) {
    // An unfinished body and a malformed one both count as not whole. For the malformed one the
    // read goes on to the stream's end or the size limit, and the response is refused then.
    return responseBody(head, rest).has_value();
  }
  return statusWithoutBody(head);
}

}  // namespace

// Works on the bytes alone, without clock or connection, and gives the same code for each refusal.
Status judgeProbeResponse(std::string_view response, const HealthTarget& target) {
  const Error failed(ErrorCode::CONNECT_TIMEOUT);
  if (response.size() > kProbeResponseLimit) return failed;
  const std::size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string_view::npos || response.size() < 12 || !response.starts_with("HTTP/1.") ||
      response[8] != ' ') {
    return failed;
  }
  int status = 0;
  const auto [end, ec] = std::from_chars(response.data() + 9, response.data() + 12, status);
  // All three characters must be digits: "20x" stops the parse early and is refused, whatever
  // status is expected.
  if (ec != std::errc() || end != response.data() + 12 || status != target.status) return failed;
  std::optional<std::string> body =
      responseBody(response.substr(0, headEnd + 2), response.substr(headEnd + 4));
  // The body has a limit of its own, applied after the chunks are joined.
  if (!body || body->size() > kProbeBodyLimit) return failed;
  Result<std::string> digest = sha256Hex(*body);
  if (!digest.ok() || *digest != target.bodySha256) return failed;
  return okStatus();
}

Status fetchHealthTarget(const Context& ctx, std::uint16_t socksPort, const std::string& user,
                         const std::string& password, const HealthTarget& target,
                         const std::string& trustedCAPEM) {
  std::optional<ParsedURL> url = targetURL(target.url);
  // Checked again here, so this function does not depend on its caller having run
  // checkHealthTargets.
  if (!url) return ErrorCode::CONFIGURATION_REQUIRED;
  const std::string host = url->hostname();
  std::uint16_t port = 443;
  if (const std::string text = url->port(); !text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
      return ErrorCode::INVALID_INPUT;
    }
    port = static_cast<std::uint16_t>(value);
  }

  std::optional<UniqueFd> fd = connectLoopback(ctx, socksPort);
  if (!fd) return fetchFailure(ctx);
  KN_TRY(socksConnect(ctx, fd->get(), user, password, host, port));

  // The SSL object borrows the descriptor, which stays owned by `fd`. Being declared later, `ssl`
  // is destroyed before the socket closes.
  SSLCtxPtr tls = tlsClientContext(trustedCAPEM);
  SSLPtr ssl(tls ? SSL_new(tls.get()) : nullptr);
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) return fetchFailure(ctx);
  // The expected peer has to be set before the handshake starts, and an address is treated
  // differently from a name.
  setTLSPeer(ssl.get(), host, isIPLiteral(host));
  const int sock = fd->get();
  // Here an orderly close is a failure too, so both it and an empty result become 0.
  if (tlsStep(ctx, ssl.get(), sock, [&] { return SSL_connect(ssl.get()); }).value_or(0) <= 0) {
    return fetchFailure(ctx);
  }

  std::string path = url->escapedPath();
  if (path.empty()) path = "/";
  // The identity encoding is asked for because the digest is taken over the body as delivered,
  // without decompression. "Connection: close" lets the end of the stream mark the end of a body
  // that has no length.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + url->host +
                              "\r\nUser-Agent: " + kProbeUserAgent +
                              "\r\nAccept-Encoding: identity\r\nCache-Control: no-store"
                              "\r\nConnection: close\r\n\r\n";
  // A write may take part of the request. `written` moves only after a success, so tlsStep's
  // retries repeat the same pointer and size.
  for (std::size_t written = 0; written < request.size();) {
    const std::optional<int> n = tlsStep(ctx, ssl.get(), sock, [&] {
      return SSL_write(ssl.get(), request.data() + written, static_cast<int>(request.size() - written));
    });
    if (!n || *n <= 0) return fetchFailure(ctx);
    written += static_cast<std::size_t>(*n);
  }
  std::string response;
  char buffer[8192];
  for (;;) {
    const std::optional<int> n =
        tlsStep(ctx, ssl.get(), sock, [&] { return SSL_read(ssl.get(), buffer, sizeof buffer); });
    // A connection cut without the TLS closing message fails even if bytes arrived, since a body
    // without a length could have been cut short.
    if (!n) return fetchFailure(ctx);
    if (*n == 0) break;
    response.append(buffer, static_cast<std::size_t>(*n));
    // Checked after every read, so a peer that never stops sending cannot grow the buffer by more
    // than one read past the limit.
    if (response.size() > kProbeResponseLimit) return fetchFailure(ctx);
    // A whole answer is the end of the read, however (and whenever) the server then closes.
    if (wholeByFraming(response)) break;
  }

  if (!judgeProbeResponse(response, target).ok()) return fetchFailure(ctx);
  return okStatus();
}

namespace {

// Verifies the executable that runs (the helper in front of the core, or the core) after the
// other one, and returns it open.
Result<VerifiedExecutable> verifyRuntime(const CoreRuntime& runtime) {
  // The core is checked even when the helper is what runs. In that case the core's descriptor is
  // closed on return and the helper's is handed out.
  KN_ASSIGN_OR_RETURN(VerifiedExecutable core,
                      openVerifiedExecutable(runtime.executable, runtime.digest, kCoreSizeLimit));
  if (runtime.helperPath.empty()) return core;
  return openVerifiedExecutable(runtime.helperPath, runtime.helperDigest, kHelperSizeLimit);
}

// The probe's child: started once, stopped once.
class ProbeChild {
 public:
  ProbeChild(std::unique_ptr<ChildProcess> child, Clock& clock)
      : child_(std::move(child)), clock_(clock) {}
  // Covers the ways out that skip the explicit stop, such as an exception.
  ~ProbeChild() { (void)stop(); }

  bool exited() { return child_->exited().has_value(); }

  // Kills the child and waits 300 ms for it, then once more for 700 ms; a child that outlives
  // both is "COMPONENTS_UNAVAILABLE".
  Status stop() {
    // The first verdict is kept, so the destructor's call after an explicit stop neither kills nor
    // waits again.
    if (stopped_) return *stopped_;
    stopped_ = okStatus();
    if (exited()) return *stopped_;
    for (const Duration wait : {milliseconds(300), milliseconds(700)}) {
      child_->kill();
      // Built on the background context, not the probe's: a cancelled probe must still be able to
      // wait for its child.
      CancelSource limit(Context::background(), clock_, wait);
      if (child_->wait(limit.context()).ok()) return *stopped_;
    }
    stopped_ = unavailable("the probe's core could not be stopped");
    return *stopped_;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  Clock& clock_;
  std::optional<Status> stopped_;
};

}  // namespace

Result<CoreRuntime> LoadCoreRuntime(const std::string& nativeDir, const NativeManifest& manifest) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(nativeDir, failed);
  if (failed || nativeDir.empty()) return unavailable("no native directory");
  const std::string dir = absolute.lexically_normal().string();
  CoreRuntime runtime;
  runtime.executable = dir + "/" + std::string(kShippedCoreName);
  // When a type is listed twice for this target, the last entry counts. Without a helper entry
  // helperPath stays empty, which later means that the core is started directly.
  for (const NativeComponent& c : manifest.components) {
    if (c.target != kNativeTarget) continue;
    if (c.type == kComponentCore) runtime.digest = c.sha256;
    if (c.type == kComponentHelper) {
      runtime.helperPath = dir + "/" + std::string(kShippedHelperName);
      runtime.helperDigest = c.sha256;
    }
  }
  // An early check: the opened executable is dropped here, and Probe verifies again to get the
  // descriptor it runs.
  KN_TRY(verifyRuntime(runtime));
  return runtime;
}

Status checkHealthTargets(const std::vector<HealthTarget>& targets) {
  if (targets.size() < 2 || targets.size() > 3) return ErrorCode::CONFIGURATION_REQUIRED;
  std::set<std::string> domains;
  for (const HealthTarget& t : targets) {
    // The insert reports a repeated failure domain, so "a", "b", "a" is refused: targets that fail
    // together would say little about the node.
    if (!targetURL(t.url) || !lowerHex64(t.bodySha256) || t.status < 200 || t.status > 299 ||
        t.failureDomain.empty() || !domains.insert(t.failureDomain).second) {
      return ErrorCode::CONFIGURATION_REQUIRED;
    }
  }
  return okStatus();
}

ProbeRunner::ProbeRunner(CoreRuntime runtime, Clock& clock, RandomSource& random, Options options)
    : runtime_(std::move(runtime)), clock_(clock), random_(random), options_(std::move(options)) {}

Result<ProbeResult> ProbeRunner::Probe(const Context& ctx, const std::vector<HealthTarget>& targets,
                                       const ProxyNode& node) {
  KN_TRY(checkHealthTargets(targets));
  // One budget covers verification, start, waiting for the listener and all fetches. Only the
  // stopping of the child has time limits of its own.
  Budget budget(clock_, kProbeBudget, ctx);
  KN_ASSIGN_OR_RETURN(const VerifiedExecutable program, verifyRuntime(runtime_));
  if (budget.Spent()) return ErrorCode::CANCELLED;
  KN_ASSIGN_OR_RETURN(const std::uint16_t port, freeLoopbackPort());

  KN_ASSIGN_OR_RETURN(const std::string userBytes, randomBytes(random_, 16));
  KN_ASSIGN_OR_RETURN(const std::string passwordBytes, randomBytes(random_, 24));
  // 16 bytes become 32 hexadecimal digits and 24 bytes become 32 Base64 characters, both well
  // within the 255 that socksConnect accepts.
  const std::string user = hexEncode(userBytes);
  const std::string password = base64Encode(passwordBytes, Base64Form::UrlUnpadded);
  KN_ASSIGN_OR_RETURN(const JSONValue config,
                      protocol::CompileProbe(port, user, password, protocol::OutboundNodeOf(node)));
  Result<std::string> bytes = EncodeJSON(config);
  if (!bytes.ok() || bytes->size() > kProbeConfigLimit) return ErrorCode::INVALID_INPUT;

  KN_TRY(budget.context().check());
  std::vector<std::string> environment = {"LANG=C"};
  environment.insert(environment.end(), options_.childEnvironment.begin(),
                     options_.childEnvironment.end());
  LaunchSpec spec = protocol::CoreLaunch(runtime_.executable, protocol::CoreMode::Run,
                                                   std::move(environment), std::move(*bytes));
  // The helper takes over the executable and the arguments, while the rest of the launch stays as
  // built for the core. A clientPid of 0 stands for this process.
  if (!runtime_.helperPath.empty()) {
    const int pid = options_.clientPid != 0 ? options_.clientPid : static_cast<int>(::getpid());
    spec.executable = runtime_.helperPath;
    spec.arguments = {"probe-core", std::to_string(pid)};
  }
  // The descriptor that was verified is handed to the launch. verifyRuntime chose between helper
  // and core by the same helperPath test as above, so it matches spec.executable; `program` keeps
  // it open until Probe returns.
  spec.executableFd = program.fd.get();
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::start(std::move(spec));
  if (!started.ok()) return Error::wrap(ErrorCode::COMPONENTS_UNAVAILABLE, std::move(started).error());
  ProbeChild child(std::move(*started), clock_);

  // Run as a lambda so that its early returns still pass through the stop below.
  auto outcome = [&]() -> Result<ProbeResult> {
    // Until the core listens.
    for (;;) {
      // Asked before each connection attempt, so a dead core is reported at once instead of being
      // retried until the budget is spent.
      if (child.exited()) return unavailable("the probe's core exited before it listened");
      if (budget.Spent()) return ErrorCode::CANCELLED;
      CancelSource attempt(budget.context(), clock_, kListenerAttempt);
      // This connection only shows that something listens; it is closed at once, and each fetch
      // opens its own.
      if (connectLoopback(attempt.context(), port)) break;
      (void)sleepFor(budget.context(), clock_, kListenerPause);
    }
    for (const HealthTarget& target : targets) {
      // The last target may get less than kTargetLimit, as no fetch may run past the budget.
      CancelSource limit(budget.context(), clock_, std::min(kTargetLimit, budget.Remaining()));
      const MonoTime start = clock_.monotonicNow();
      // Whatever the node's path delivers must not end the client: a fetch that throws failed.
      const Status fetched = withoutExceptions(ErrorCode::CONNECT_TIMEOUT, [&] {
        return fetchHealthTarget(limit.context(), port, user, password, target,
                                 options_.trustedCAPEM);
      });
      // A spent budget wins even over a fetch that just succeeded.
      if (budget.Spent()) return ErrorCode::CANCELLED;
      if (!fetched.ok()) continue;
      const double ms = std::chrono::duration<double, std::milli>(clock_.monotonicNow() - start).count();
      // One answering target is enough and the others are not tried. The time covers the whole
      // fetch, in whole milliseconds: 182.6 becomes 183.
      return ProbeResult{true, std::round(ms)};
    }
    // No target answered, which is a valid result and not an error.
    return ProbeResult{false, std::nullopt};
  }();
  const Status stopped = child.stop();
  // An error from the probe itself is kept in preference to the failure to stop.
  if (outcome.ok() && !stopped.ok()) return stopped.error();
  return outcome;
}

ProbeFunc probeFunction(std::shared_ptr<ProbeRunner> runner, std::vector<HealthTarget> targets) {
  // The function owns the target list and a share of the runner, so it may outlive the caller's
  // copies.
  return [runner = std::move(runner), targets = std::move(targets)](
             const Context& ctx, const ProxyNode& node) -> Result<ProbeResult> {
    if (!runner) return ErrorCode::COMPONENTS_UNAVAILABLE;
    // Probes run on threads of their own: one that throws is a node that did not answer.
    return withoutExceptions(ErrorCode::CONNECT_TIMEOUT,
                             [&] { return runner->Probe(ctx, targets, node); });
  };
}

}  // namespace kestrove::desktop
