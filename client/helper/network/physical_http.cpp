/*
 * Runs one HTTPS GET or POST through libcurl and hands back the status, headers and body, with the
 * socket pinned to a physical interface when the request names one. CurlHTTPClient::exchange
 * checks the request, sets up a new easy handle and blocks in curl_easy_perform; meanwhile curl
 * calls back into onSocket, onHeader, onBody and onProgress, which share one Transfer on
 * exchange's stack. A callback can stop the transfer through its return value, and exchange then
 * turns curl's result code and the Transfer into an answer or an error.
 */
#include "client/helper/network/physical_http.h"

#include <curl/curl.h>

#include <memory>

#include "client/base/ip_literal.h"
#include "client/base/url.h"
#include "client/helper/network/physical.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

// Borrows the context and the request by pointer, which holds because exchange keeps both alive
// until the blocking transfer has ended.
struct Transfer {
  const Context* ctx = nullptr;
  const HTTPExchange* request = nullptr;
  HTTPAnswer answer;
  Status bindFailure;
};

std::size_t onBody(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The body may grow to one byte past maxBytes, which is how an overrun shows. With maxBytes 10
  // and 8 bytes held, room is 3: a chunk of 2 fits, a chunk of 3 makes 11 and trips the check
  // below, and a chunk of 5 is cut to 3.
  const std::size_t room = t->request->maxBytes + 1 - t->answer.body.size();
  if (n > room) {
    t->answer.body.append(data, room);
    t->answer.overLimit = true;
    return 0;  // stop reading: the answer is refused anyway
  }
  t->answer.body.append(data, n);
  if (t->answer.body.size() > t->request->maxBytes) {
    t->answer.overLimit = true;
    return 0;
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->answer.headers.clear();  // a new response (after an interim 1xx) starts over
    return n;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It still returns n, since any other count
  // makes curl abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  // "Content-Type: text/html\r\n" is stored as "content-type" and "text/html". Repeated headers
  // stay separate entries in order of arrival.
  t->answer.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

// curl calls this after creating a socket and before connecting it. A failed bind aborts the
// connection, so no request leaves by another device.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN || !t->request->physical) return CURL_SOCKOPT_OK;
  Status bound = bindPhysical(fd, *t->request->physical);
  if (!bound.ok()) {
    t->bindFailure = std::move(bound);
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

// A nonzero return makes curl abort, which is how a cancelled context ends a transfer under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HTTPAnswer> CurlHTTPClient::exchange(const Context& ctx, const HTTPExchange& request) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return failure(ErrorCode::CONTROL_UNAVAILABLE);
  if (ctx.done()) return failure(ErrorCode::CANCELLED);
  Result<ParsedURL> parsed = parseURL(request.url);
  if (!parsed.ok() || parsed->scheme != "https" || parsed->host.empty()) {
    return failure(ErrorCode::INVALID_INPUT);
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return failure(ErrorCode::CONTROL_UNAVAILABLE);
  CURL* c = curl.get();
  Transfer t{.ctx = &ctx, .request = &request, .answer = {}, .bindFailure = okStatus()};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const Header& h : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), (h.first + ": " + h.second).c_str());
    if (next == nullptr) return failure(ErrorCode::CONTROL_UNAVAILABLE);
    // The append returns the head of the list, the same pointer once the list is not empty, so
    // reset without release would free the list being kept. On failure the old list is still owned
    // and gets freed.
    headers.release();
    headers.reset(next);
  }
  // Headers curl would add on its own are left out unless the caller set them.
  for (const char* drop : {"Accept:", "Expect:"}) {
    bool given = false;
    for (const Header& h : request.headers) {
      given = given || curl_strnequal(h.first.c_str(), drop, h.first.size() + 1) != 0;
    }
    if (!given) {
      curl_slist* next = curl_slist_append(headers.get(), drop);
      if (next == nullptr) return failure(ErrorCode::CONTROL_UNAVAILABLE);
      headers.release();
      headers.reset(next);
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  if (request.connectAddress) {
    // "host:port:address:port": every connection to the URL's host goes to this address.
    std::string address = *request.connectAddress;
    // An IPv6 address needs brackets to keep its colons apart from the port's: 2001:db8::1 without
    // a port in the URL gives "::[2001:db8::1]:443". The empty host and port in front match any,
    // and the certificate is still checked against the URL's host.
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    const std::string port = parsed->port().empty() ? "443" : parsed->port();
    connectTo.reset(curl_slist_append(nullptr, ("::" + address + ":" + port).c_str()));
    if (!connectTo) return failure(ErrorCode::CONTROL_UNAVAILABLE);
  }

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is not followed; its 3xx answer goes to the caller.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy the body, so request.body must stay unchanged until the transfer ends.
    // The explicit size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return failure(ErrorCode::INVALID_INPUT);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
  // Without this curl would never call onProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Checked before the result code, so an abort by onProgress reads as CANCELLED, and so does a
  // transfer that finished just as the context ended.
  if (ctx.done()) return failure(ErrorCode::CANCELLED);
  // An oversized answer is returned as a success with overLimit set and a truncated body, so
  // callers must test that flag.
  if (rc == CURLE_WRITE_ERROR && t.answer.overLimit) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
    return std::move(t.answer);
  }
  // HTTP error statuses such as 404 are not curl errors and reach the caller as answers; timeouts
  // and TLS failures end here.
  if (rc != CURLE_OK) return failure(ErrorCode::CONTROL_UNAVAILABLE);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.answer.status);
  return std::move(t.answer);
}

}  // namespace kestrove::helper
