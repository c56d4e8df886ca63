/*
 * Probes the hosts the client needs and reports for each how far name lookup, TCP connection, TLS
 * handshake and an HTTP request got. `SelfCheck` builds the job list and runs the jobs on threads,
 * a limited number at a time, each filling its own row. `checkHost` takes the stages in order and
 * returns at the first that fails, so later fields of the row keep their defaults. Stage limits
 * are nested in the total limit, so whichever ends first stops the wait. Failures are reduced to
 * short words such as "refused", "timeout" or "certificate".
 */
#include "client/desktop/core/app/self_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <semaphore>
#include <set>
#include <thread>
#include <utility>

#include "client/base/mutex.h"
#include "client/base/strict_json.h"
#include "client/base/unique_fd.h"
#include "client/base/url.h"
#include "client/desktop/core/http/tls_client.h"
#include "client/desktop/core/telemetry/telemetry.h"

namespace kestrove::desktop {
namespace {

// Limits the text shown in a row; the connection uses the first address found.
constexpr std::size_t kMaxAddressesShown = 4;
constexpr std::int64_t kDoHBodyMaxBytes = 65536;
// Tested before each read, so the head can pass it by less than one read buffer.
constexpr std::size_t kResponseHeadMaxBytes = 65536;

std::int64_t millisSince(Clock& clock, MonoTime from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - from)
      .count();
}

std::string joinFirst(const std::vector<std::string>& items, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out;
}

// Accepts the bare forms only: "::1" is a literal, "[::1]" is not.
bool isIPLiteral(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The class of an ended step context: its own or an enclosing limit is a time-out; a caller who
// gave up is none of the named classes.
std::string endedClass(const Context& ctx) {
  return ctx.reason() == EndReason::DeadlineExceeded ? "timeout" : "error";
}

std::string errnoClass(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "refused";
    case ECONNRESET:
    case ECONNABORTED:
      return "reset";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "unreachable";
    case ETIMEDOUT:
      return "timeout";
    // A write after the peer has closed the connection, hence the same class as an end of file.
    case EPIPE:
      return "eof";
    default:
      return "error";
  }
}

struct Connected {
  UniqueFd fd;
  std::string failure;  // empty on success
};

// Opens a TCP connection to a numeric address; names must be resolved before. The connect is
// started without blocking, so the wait can end with the context, and its outcome is then read
// from the socket.
Connected connectTCP(const Context& ctx, const std::string& address, const std::string& port) {
  int portNumber = 0;
  // The whole text must be a number: "443x" stops early at the "x", and an empty or overflowing
  // text sets `ec`.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (ec != std::errc() || end != port.data() + port.size() || portNumber < 1 ||
      portNumber > 65535) {
    return {UniqueFd(), "error"};
  }
  if (ctx.done()) return {UniqueFd(), endedClass(ctx)};
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (in_addr v4{}; inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<std::uint16_t>(portNumber));
    sin->sin_addr = v4;
    length = sizeof(sockaddr_in);
  } else if (in6_addr v6{}; inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<std::uint16_t>(portNumber));
    sin6->sin6_addr = v6;
    length = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return {UniqueFd(), "error"};
  }
  // The socket stays non-blocking after the connect, which `sslStep` relies on to give up in time.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return {UniqueFd(), errnoClass(errno)};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0) {
    return {std::move(fd), ""};
  }
  if (errno != EINPROGRESS) return {UniqueFd(), errnoClass(errno)};
  if (!waitReady(ctx, fd.get(), POLLOUT)) return {UniqueFd(), endedClass(ctx)};
  int error = 0;
  socklen_t size = sizeof error;
  // A writable socket only means that the attempt is over. A refused connection wakes the wait
  // too, and SO_ERROR tells the two apart.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return {UniqueFd(), errnoClass(error)};
  return {std::move(fd), ""};
}

// The class of a failed TLS call.
std::string sslClass(SSL* ssl, int error, int savedErrno) {
  // Asked first because a rejected certificate otherwise looks like a general protocol error. The
  // result is also X509_V_OK when no certificate has been judged yet, so earlier failures go on to
  // the tests below.
  if (SSL_get_verify_result(ssl) != X509_V_OK) return "certificate";
  if (error == SSL_ERROR_ZERO_RETURN) return "eof";
  if (error == SSL_ERROR_SYSCALL) {
    // No system error behind the failed call means that the peer closed the connection without a
    // TLS goodbye.
    if (savedErrno == 0) return "eof";
    return errnoClass(savedErrno);
  }
  if (error == SSL_ERROR_SSL) {
    // Belongs to the call just made, since `sslStep` empties the error queue before each attempt.
    const unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
      const int reason = ERR_GET_REASON(code);
      if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return "eof";
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return "certificate";
    }
  }
  return "error";
}

// Runs one TLS call to completion on the non-blocking socket; empty on success, else the class.
template <typename Call>
std::string sslStep(const Context& ctx, SSL* ssl, int fd, Call call, int* result = nullptr) {
  for (;;) {
    // `SSL_get_error` also looks at this thread's error queue; an old entry would make a harmless
    // retry look like a failure.
    ERR_clear_error();
    int r = 0;
    int savedErrno = 0;
    {
      // Writing to a closed connection would raise SIGPIPE and could end the process. `errno` is
      // saved inside this scope, before clean-up can change it.
      NoSigpipe guard;
      errno = 0;
      r = call();
      savedErrno = errno;
    }
    if (r > 0) {
      if (result != nullptr) *result = r;
      return "";
    }
    const int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // The direction comes from the error, not from the call: during a handshake, a read may have
      // to wait until the socket can be written.
      if (!waitReady(ctx, fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        return endedClass(ctx);
      }
      continue;
    }
    return sslClass(ssl, error, savedErrno);
  }
}

// The colons of an IPv6 address would run into the port, so "::1" becomes "[::1]".
std::string hostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The status of an HTTP/1.x status line, or nothing.
std::optional<std::int64_t> statusOf(std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // The shortest valid line is "HTTP/1.1 200" with 12 characters: the prefix fills 0 to 6, the
  // minor version is at 7, the space at 8 and the status at 9 to 11.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return std::nullopt;
  std::int64_t status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  // Refuses a fourth digit, so "HTTP/1.1 2000" is not read as 200.
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return status;
}

}  // namespace

// Searches the messages of the whole cause chain for known words, in lower case. The order decides
// when several match: a text with both "certificate" and "timeout" is "certificate". A passed
// deadline outranks them all.
std::string classifyNetError(const Error& err, bool deadlinePassed) {
  if (deadlinePassed) return "timeout";
  std::string text;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    text += e->message();
    // Keeps a word from forming across the end of one message and the start of the next.
    text += '\n';
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("certificate") || has("ssl peer")) return "certificate";
  if (has("eof") || has("end of file") || has("empty reply")) return "eof";
  if (has("timed out") || has("timeout") || has("time limit")) return "timeout";
  for (const char* word : {"reset", "refused", "unreachable"}) {
    if (has(word)) return word;
  }
  return "error";
}

HostLookup systemLookup(const Context& ctx, const std::string& host) {
  if (ctx.done()) return {{}, "dns-timeout"};
  // getaddrinfo has no time limit of its own: it runs on a thread that owns what it touches, and
  // a lookup still running when the check gives up finishes there and is dropped.
  struct Shared {
    Mutex mu;
    CondVar doneCv;
    bool done KN_GUARDED_BY(mu) = false;
    int rc KN_GUARDED_BY(mu) = 0;
    std::vector<std::string> addresses KN_GUARDED_BY(mu);
  };
  // Held by the thread, the wake callback and this function, so it lives until the last of them is
  // finished, even if the lookup outlasts the check.
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (addrinfo* a = found; rc == 0 && a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* bytes = nullptr;
      if (a->ai_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      } else if (a->ai_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      }
      if (bytes == nullptr || inet_ntop(a->ai_family, bytes, text, sizeof text) == nullptr) continue;
      // Drops repeats but keeps the resolver's order, which matters because `checkHost` connects
      // to the first address.
      if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.emplace_back(text);
      }
    }
    if (found != nullptr) ::freeaddrinfo(found);
    // Locked only after the slow call, so the waiting side can still give up while the lookup
    // runs.
    MutexLock lock(shared->mu);
    shared->rc = rc;
    shared->addresses = std::move(addresses);
    shared->done = true;
    shared->doneCv.notifyAll();
  }).detach();

  // The callback takes `mu` so that its signal cannot fall between the loop's test of `ctx.done()`
  // and the start of the wait, where it would be lost. `lock` is declared after `wake` and so is
  // released before the registration is destroyed.
  DoneRegistration wake = ctx.onDone([shared] {
    MutexLock lock(shared->mu);
    shared->doneCv.notifyAll();
  });
  MutexLock lock(shared->mu);
  while (!shared->done && !ctx.done()) shared->doneCv.wait(lock);
  // Tests the result and not the context: an answer that arrives just as the limit ends is still
  // used.
  if (!shared->done) return {{}, "dns-timeout"};
  switch (shared->rc) {
    case 0:
      if (shared->addresses.empty()) return {{}, "nxdomain"};
      return {shared->addresses, ""};
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return {{}, "nxdomain"};
    // A temporary failure of the resolver says nothing about whether the name exists, so it is not
    // reported as "nxdomain".
    case EAI_AGAIN:
      return {{}, "dns-timeout"};
    default:
      return {{}, "dns-error"};
  }
}

// Asks the DNS-over-HTTPS resolver for comparison and returns text for the row: addresses, "error:
// " with a class, or nothing when there is no transport or no usable answer. The result does not
// decide whether the check goes on.
std::string dohLookup(const Context& ctx, const std::string& host, const SelfCheckOptions& options,
                      Clock& clock) {
  if (!options.dohTransport) return "";
  CancelSource limit(ctx, clock, options.limits.doh);
  HTTPRequest request;
  request.URL = "https://" + options.resolverAddress + "/resolve?type=1&name=" +
                urlEscape(host, URLEncoding::QueryComponent);
  request.Method = "GET";
  request.MaxBytes = kDoHBodyMaxBytes;
  Result<HTTPResponse> response = options.dohTransport->Request(limit.context(), request);
  // A longer answer is no failed exchange: it is not read past the limit, does not decode and so
  // gives no text.
  if (!response.ok() && isBodyOverLimit(response.error())) return "";
  if (!response.ok()) {
    const bool deadline = limit.context().reason() == EndReason::DeadlineExceeded;
    return "error: " + classifyNetError(response.error(), deadline);
  }
  Result<JSONValue> answer =
      StrictJSON(response->Body, static_cast<std::size_t>(kDoHBodyMaxBytes), kPlainJSON);
  if (!answer.ok() || !answer->isObject()) return "";
  const JSONValue* entries = answer->find("Answer");
  if (entries == nullptr || !entries->isArray()) return "";
  std::vector<std::string> addresses;
  for (const JSONValue& entry : entries->items()) {
    if (addresses.size() == kMaxAddressesShown) break;
    if (!entry.isObject()) continue;
    const JSONValue* type = entry.find("type");
    const JSONValue* data = entry.find("data");
    // Only entries of type 1, IPv4 addresses, are wanted; an alias on the way to them has another
    // type. Compared as a number, so 1 and 1.0 both match.
    if (type == nullptr || !type->isNumber() || jsonNumberDouble(type->numberText()) != 1.0) {
      continue;
    }
    if (data == nullptr || !data->isString()) continue;
    addresses.push_back(data->stringValue());
  }
  return joinFirst(addresses, kMaxAddressesShown);
}

// Lists the checks in display order: baseline, API endpoints, update feeds, then nodes. An address
// that cannot be parsed or has no host name is left out.
std::vector<CheckJob> selfCheckJobs(std::span<const ProxyNode> nodes, const BuildConfig& build,
                                    const SelfCheckOptions& options) {
  std::vector<CheckJob> jobs;
  std::set<std::string> seen;
  const auto add = [&](std::string key, CheckJob job) {
    // The first job with a key wins. Two URLs that differ only in their path give one row, with
    // the kind of the first.
    if (seen.insert(std::move(key)).second) jobs.push_back(std::move(job));
  };
  add(options.baselineHost,
      {options.baselineHost, "baseline", options.baselineHost, options.baselinePort, true});
  const auto addURL = [&](const std::string& text, const char* kind) {
    Result<ParsedURL> url = parseURL(text);
    if (!url.ok()) return;
    const std::string name = url->hostname();
    if (name.empty()) return;
    const std::string port = url->port().empty() ? "443" : url->port();
    add(url->host, {name, kind, name, port, true});
  };
  for (const APIEndpoint& endpoint : build.apiEndpoints) addURL(endpoint.baseUrl, "api");
  for (const std::string& feed : build.updateFeedUrls) addURL(feed, "endpoint");
  std::size_t nodeJobs = 0;
  for (const ProxyNode& node : nodes) {
    if (nodeJobs == kSelfCheckMaxNodes) break;
    if (!node.compatible) continue;
    const std::string port = std::to_string(node.port);
    const std::size_t before = jobs.size();
    // The key includes the port, so two nodes on one host are both checked. The last field is
    // false: nodes get a TCP connection only, without TLS or HTTP.
    add(node.host + ":" + port, {node.name, "node", node.host, port, false});
    // A duplicate adds no job and so does not use up a place under the node limit.
    if (jobs.size() > before) ++nodeJobs;
  }
  return jobs;
}

SelfCheckRow checkHost(const Context& ctx, const CheckJob& job, const SelfCheckOptions& options,
                       Clock& clock) {
  SelfCheckRow row;
  row.name = job.name;
  row.kind = job.kind;
  row.host = job.host;
  row.port = job.port;
  const MonoTime start = clock.monotonicNow();

  std::vector<std::string> addresses;
  // A literal needs no lookup, so the DNS fields of the row stay at their defaults.
  if (isIPLiteral(job.host)) {
    addresses.push_back(job.host);
  } else {
    CancelSource limit(ctx, clock, options.limits.lookup);
    HostLookup found = options.lookup ? options.lookup(limit.context(), job.host)
                                      : systemLookup(limit.context(), job.host);
    // An empty list without a failure must not get past this point, because `addresses.front()`
    // below needs an element.
    if (found.failure.empty() && found.addresses.empty()) found.failure = "nxdomain";
    row.dnsMs = millisSince(clock, start);
    row.dns = found.failure.empty() ? joinFirst(found.addresses, kMaxAddressesShown)
                                    : found.failure;
    // Asked even when the first lookup failed: a name that resolves here but not there points to
    // the local resolver. It gets `ctx` and its own limit, so a slow first lookup does not use up
    // its time.
    if (std::string doh = dohLookup(ctx, job.host, options, clock); !doh.empty()) {
      row.doh = std::move(doh);
    }
    if (!found.failure.empty()) return row;
    addresses = std::move(found.addresses);
  }

  Connected connection;
  {
    CancelSource limit(ctx, clock, options.limits.connect);
    const MonoTime began = clock.monotonicNow();
    connection = connectTCP(limit.context(), addresses.front(), job.port);
    // Set before the failure test, so a row also shows how long a refused or timed-out attempt
    // took.
    row.tcpMs = millisSince(clock, began);
  }
  if (!connection.failure.empty()) {
    row.tcp = connection.failure;
    return row;
  }
  row.tcp = "ok";
  if (!job.https) {
    row.ok = true;
    return row;
  }

  // One limit for the handshake and the HTTP exchange.
  CancelSource limit(ctx, clock, options.limits.tls);
  const Context& tlsCtx = limit.context();
  // `connection` keeps ownership of the socket. `ssl` is declared later and so is freed before the
  // socket is closed.
  const int fd = connection.fd.get();
  SSLCtxPtr tls = tlsClientContext(options.trustedCAPEM);
  SSLPtr ssl(tls ? SSL_new(tls.get()) : nullptr);
  const MonoTime handshakeStart = clock.monotonicNow();
  std::string failure;
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
    failure = "error";
  } else {
    // Must come before the handshake, which checks the certificate. Certificates list IP addresses
    // apart from names, hence the flag.
    setTLSPeer(ssl.get(), job.host, isIPLiteral(job.host));
  }
  if (failure.empty()) failure = sslStep(tlsCtx, ssl.get(), fd, [&] { return SSL_connect(ssl.get()); });
  row.tlsMs = millisSince(clock, handshakeStart);
  if (!failure.empty()) {
    row.tls = failure;
    ERR_clear_error();
    return row;
  }
  row.tls = "ok";

  const MonoTime httpStart = clock.monotonicNow();
  const std::string request = "GET / HTTP/1.1\r\nHost: " + hostForURL(job.host) + ":" + job.port +
                              "\r\nUser-Agent: " + kSelfCheckUserAgent +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t written = 0;
  // `written` moves only after a successful step. A retry inside `sslStep` thus repeats the same
  // pointer and length, as OpenSSL expects of a repeated write.
  while (failure.empty() && written < request.size()) {
    int n = 0;
    failure = sslStep(
        tlsCtx, ssl.get(), fd,
        [&] {
          return SSL_write(ssl.get(), request.data() + written,
                           static_cast<int>(request.size() - written));
        },
        &n);
    if (failure.empty()) written += static_cast<std::size_t>(n);
  }
  std::string head;
  std::optional<std::int64_t> status;
  // Reads up to the blank line that ends the head; the body is not waited for. A peer that closes
  // earlier gives "eof".
  while (failure.empty() && head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() >= kResponseHeadMaxBytes) {
      failure = "error";
      break;
    }
    char buffer[4096];
    int n = 0;
    failure = sslStep(tlsCtx, ssl.get(), fd,
                      [&] { return SSL_read(ssl.get(), buffer, sizeof buffer); }, &n);
    if (failure.empty()) head.append(buffer, static_cast<std::size_t>(n));
  }
  if (failure.empty()) {
    status = statusOf(head);
    // A well-formed status is enough, even 404 or 500: the check asks whether the host answers,
    // not whether the page exists.
    if (!status) failure = "error";
  }
  {
    NoSigpipe guard;
    // Sends the TLS goodbye without waiting for the peer's. The peer may already be gone, hence
    // the guard, and the result does not change the row.
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  if (status) row.status = *status;
  row.httpMs = millisSince(clock, httpStart);
  if (!failure.empty()) {
    row.http = failure;
    return row;
  }
  row.ok = true;
  row.ms = millisSince(clock, start);
  return row;
}

std::vector<SelfCheckRow> SelfCheck(const Context& ctx, std::span<const ProxyNode> nodes,
                                    const BuildConfig& build, const SelfCheckOptions& options,
                                    Clock& clock) {
  CancelSource total(ctx, clock, options.limits.total);
  const std::vector<CheckJob> jobs = selfCheckJobs(nodes, build, options);
  // Sized before the threads start, so each writes its own element without a lock and the rows
  // keep the order of the jobs.
  std::vector<SelfCheckRow> rows(jobs.size());
  std::counting_semaphore<kSelfCheckParallel> slots(kSelfCheckParallel);
  std::vector<std::thread> tasks;
  tasks.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // `i` is copied because the loop goes on changing it. The rest can be captured by reference,
    // as all threads are joined before this function returns.
    tasks.emplace_back([&, i] {
      // The total limit keeps running while a job waits here, so one that gets its slot too late
      // ends at its first wait with a time-out class.
      slots.acquire();
      // An exception leaving a thread function would terminate the process, and the slot below
      // would not be given back.
      try {
        rows[i] = checkHost(total.context(), jobs[i], options, clock);
      } catch (...) {
        // A check that throws is a failed check, never the end of the program.
        rows[i] = SelfCheckRow{};
        rows[i].name = jobs[i].name;
        rows[i].kind = jobs[i].kind;
        rows[i].host = jobs[i].host;
        rows[i].port = jobs[i].port;
      }
      slots.release();
    });
  }
  for (std::thread& task : tasks) task.join();
  return rows;
}

}  // namespace kestrove::desktop
