#include "client/desktop/core/http/direct_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "client/base/text.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/url.h"
#include "client/desktop/core/http/ca_bundle.h"
#include "client/desktop/core/http/curl_options.h"
#include "client/desktop/core/http/header_block.h"

namespace kestrove::desktop {
namespace {

constexpr std::string_view kUserAgent = "Quillmere/0.1";
// A hostile server could otherwise grow the header map without end.
constexpr std::size_t kMaxResponseHeaderBytes = 1 << 20;
// How long one wait may last when the context cannot give a descriptor to wait on.
constexpr int kFallbackPollMs = 20;

// A value may hold tabs and bytes from 0x80 up, never CR, LF, NUL or another control byte: those
// would end the header early or smuggle another one in.
bool validHeaderValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Every run of bytes that are not well-formed UTF-8 becomes one U+FFFD.
std::string toValidUTF8(std::string_view text) {
  if (validUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune r = decodeRune(text, pos);
    const bool invalid =
        (r.value == kReplacementChar && r.length == 1) || (r.value >= 0xD800 && r.value <= 0xDFFF);
    if (invalid) {
      if (!inRun) appendUTF8(out, kReplacementChar);
      inRun = true;
    } else {
      out.append(text.substr(pos, r.length));
      inRun = false;
    }
    pos += r.length;
  }
  return out;
}

// The header lines to send: the transport's own, each replaced by a caller header of the same
// name (compared without regard to case), then the caller's others.
Result<std::vector<std::pair<std::string, std::string>>> requestHeaders(
    const std::map<std::string, std::string>& callerHeaders) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"User-Agent", std::string(kUserAgent)},
      {"Connection", "close"},
  };
  std::vector<std::string> seen;
  for (const auto& [name, value] : callerHeaders) {
    if (!validHeaderName(name) || !validHeaderValue(value)) return ErrorCode::INVALID_INPUT;
    std::string key = asciiLowered(name);
    // "X-A" and "x-a" are one header: which value to send would be a guess.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return ErrorCode::INVALID_INPUT;
    seen.push_back(key);
    // The transport frames the request itself.
    if (key == "host" || key == "content-length" || key == "transfer-encoding" ||
        key == "trailer") {
      continue;
    }
    std::erase_if(headers, [&](const auto& h) { return asciiLowered(h.first) == key; });
    headers.emplace_back(name, value);
  }
  return headers;
}

// Per-request state the transfer callbacks fill in.
struct Exchange {
  std::size_t maxBytes = 0;
  std::string body;
  bool bodyTooLong = false;
  bool handshakeStarted = false;  // TCP is connected and the TLS session is being set up
  ResponseHeaderBlock header{kMaxResponseHeaderBytes};
  bool redirected = false;
  // The bundle the peer's chain is verified against, instead of libcurl loading it whole.
  CABundle* bundle = nullptr;
};

int verifyWithBundle(X509_STORE_CTX* ctx, void* bundle) {
  return static_cast<CABundle*>(bundle)->verify(ctx);
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  switch (ex.header.take(std::string_view(data, total))) {
    case ResponseHeaderBlock::Line::kTaken:
      return total;
    case ResponseHeaderBlock::Line::kEnd:
      if (ex.header.status() >= 300 && ex.header.status() <= 399) {
        ex.redirected = true;  // never followed, and its body is of no use
        return 0;
      }
      return total;
    case ResponseHeaderBlock::Line::kMalformed:
      break;
  }
  return 0;
}

// Called as the TLS session of a connected socket is set up, so the handshake begins here.
CURLcode onTLSContext(CURL* /*easy*/, void* tlsContext, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.handshakeStarted = true;
  if (ex.bundle != nullptr) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(tlsContext), verifyWithBundle,
                                     ex.bundle);
  }
  return CURLE_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  if (total > ex.maxBytes - ex.body.size()) {
    ex.bodyTooLong = true;
    return 0;  // stops the transfer: nothing past the limit is read
  }
  ex.body.append(data, total);
  return total;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
  void operator()(curl_slist* h) const { curl_slist_free_all(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};

// Adds the easy handle to the multi handle for the life of the transfer.
class Attached {
 public:
  Attached(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi, easy) == CURLM_OK;
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

kestrove::Error unavailable(std::string why) {
  return kestrove::Error::wrap(ErrorCode::CONTROL_UNAVAILABLE,
                               kestrove::Error::plain(std::move(why)));
}

long milliseconds(Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string_view phaseLimitName(TransferPhase phase) {
  switch (phase) {
    case TransferPhase::Dial:
      return "connect time-out";
    case TransferPhase::Handshake:
      return "TLS handshake time-out";
    case TransferPhase::ResponseHeader:
      return "response header time-out";
    case TransferPhase::Body:
      break;
  }
  return "request time-out";
}

}  // namespace

DirectHTTPSTransport::DirectHTTPSTransport(Clock& clock, DirectHTTPSLimits limits,
                                           DirectHTTPSTestOptions test)
    : clock_(clock),
      limits_(limits),
      test_(std::move(test)),
      bundle_(test_.caBundlePath.empty() ? nullptr
                                         : std::make_shared<CABundle>(test_.caBundlePath)) {}

std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransportTimeout(Clock& clock,
                                                                     Duration timeout) {
  DirectHTTPSLimits limits;
  limits.timeout = timeout;
  return std::make_shared<DirectHTTPSTransport>(clock, limits);
}

Result<HTTPResponse> DirectHTTPSTransport::Request(const Context& ctx, const HTTPRequest& request) {
  if (ctx.done()) return ErrorCode::CANCELLED;
  KN_ASSIGN_OR_RETURN(const ParsedURL url, HTTPSURL(request.URL));
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  if (method != "GET" && method != "POST") return ErrorCode::INVALID_INPUT;
  // Refused before anything is sent, so that a request with effects never goes out for an
  // answer that would be refused anyway.
  if (request.MaxBytes < 0) return ErrorCode::INVALID_INPUT;
  KN_ASSIGN_OR_RETURN(const auto headers, requestHeaders(request.Headers));
  if (!curlReady()) return unavailable("HTTP client could not be initialised");

  // Bounds connecting, sending, the response header and reading the body.
  CancelSource overall(ctx, clock_, limits_.timeout);

  std::unique_ptr<CURLU, CurlDeleter> target(curl_url());
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!target || !easy || !multi) return unavailable("HTTP client could not be initialised");
  const std::string urlText = url.toString();
  if (curl_url_set(target.get(), CURLUPART_URL, urlText.c_str(), 0) != CURLUE_OK) {
    return ErrorCode::INVALID_INPUT;
  }

  std::unique_ptr<curl_slist, CurlDeleter> headerList;
  bool hasAccept = false, hasExpect = false, hasContentType = false;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headerList.release();
    headerList.reset(next);
    return true;
  };
  for (const auto& [name, value] : headers) {
    const std::string key = asciiLowered(name);
    hasAccept = hasAccept || key == "accept";
    hasExpect = hasExpect || key == "expect";
    hasContentType = hasContentType || key == "content-type";
    // "Name;" is how an empty value is sent; "Name:" would remove the header.
    if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) {
      return unavailable("out of memory");
    }
  }
  // Headers the HTTP client would add of its own accord: none is wanted.
  if ((!hasAccept && !addHeader("Accept:")) || (!hasExpect && !addHeader("Expect:")) ||
      (!hasContentType && !addHeader("Content-Type:"))) {
    return unavailable("out of memory");
  }

  Exchange ex;
  const std::int64_t maxBytes = request.MaxBytes == 0 ? kDefaultMaxBytes : request.MaxBytes;
  ex.maxBytes = static_cast<std::size_t>(maxBytes);
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  bool setOK = true;
  auto set = [&](CURLcode code) { setOK = setOK && code == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_CURLU, target.get()));
  set(setStrictHTTPSOptions(h) ? CURLE_OK : CURLE_FAILED_INIT);
  // The phase limits below are the real ones; this only backs them up.
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       milliseconds(limits_.dial + limits_.handshake) + 1000L));
  set(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes)));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get()));
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText));
  if (method == "POST") {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }
  if (method == "POST" || !request.Body.empty()) {
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.Body.size())));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data()));
    if (method == "GET") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET"));
  }
  if (!test_.trustedCAPEM.empty()) {
    curl_blob blob{const_cast<char*>(test_.trustedCAPEM.data()), test_.trustedCAPEM.size(),
                   CURL_BLOB_COPY};
    set(curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  if (!setOK) return ErrorCode::INVALID_INPUT;
  // Without this hook (another TLS library) the handshake phase is seen only once it is over,
  // and libcurl loads the CA bundle itself.
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, onTLSContext) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex) == CURLE_OK && test_.trustedCAPEM.empty()) {
    CABundle* bundle = bundle_ != nullptr ? bundle_.get() : systemCABundle();
    if (bundle != nullptr && curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK) {
      ex.bundle = bundle;
    }
  }

  Attached attached(multi.get(), h);
  if (!attached.ok()) return unavailable("HTTP client could not start the request");

  // Each phase gets a child of the overall context that also ends at the phase's limit.
  TransferPhase phase = TransferPhase::Dial;
  std::optional<CancelSource> phaseLimit;
  auto enter = [&](TransferPhase next) {
    phase = next;
    switch (next) {
      case TransferPhase::Dial:
        phaseLimit.emplace(overall.context(), clock_, limits_.dial);
        break;
      case TransferPhase::Handshake:
        phaseLimit.emplace(overall.context(), clock_, limits_.handshake);
        break;
      case TransferPhase::ResponseHeader:
        // Waiting for the answer may take the request's whole limit.
        phaseLimit.emplace(overall.context(), clock_, limits_.timeout);
        break;
      case TransferPhase::Body:
        phaseLimit.reset();
        break;
    }
    if (test_.onPhase) test_.onPhase(next);
  };
  auto advancePhases = [&] {
    if (phase == TransferPhase::Dial) {
      curl_off_t connected = 0;
      if (ex.handshakeStarted ||
          (curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK &&
           connected > 0)) {
        enter(TransferPhase::Handshake);
      }
    }
    if (phase == TransferPhase::Handshake) {
      curl_off_t secured = 0;
      if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &secured) == CURLE_OK && secured > 0) {
        enter(TransferPhase::ResponseHeader);
      }
    }
    if (phase == TransferPhase::ResponseHeader && ex.header.done()) enter(TransferPhase::Body);
  };

  enter(TransferPhase::Dial);
  std::optional<kestrove::Error> stopped;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      stopped = unavailable("HTTP client failure");
      break;
    }
    advancePhases();
    if (running == 0) break;
    const Context& watched = phaseLimit ? phaseLimit->context() : overall.context();
    if (watched.done()) {
      stopped = unavailable(
          std::string(overall.context().done() ? "request time-out" : phaseLimitName(phase)));
      break;
    }
    // Wakes for the connection's sockets, the HTTP client's own timers, or the context ending.
    curl_waitfd extra{watched.fd(), CURL_WAIT_POLLIN, 0};
    const unsigned extraCount = extra.fd >= 0 ? 1 : 0;
    if (curl_multi_poll(multi.get(), &extra, extraCount, extraCount ? 1000 : kFallbackPollMs,
                        nullptr) != CURLM_OK) {
      stopped = unavailable("HTTP client failure");
      break;
    }
  }
  if (stopped) {
    if (ctx.done()) return ErrorCode::CANCELLED;
    return *std::move(stopped);
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) result = message->data.result;
  }
  if (ctx.done()) return ErrorCode::CANCELLED;
  if (ex.redirected) return unavailable("redirect answer");
  if (ex.bodyTooLong || result == CURLE_FILESIZE_EXCEEDED) return bodyOverLimitError();
  if (ex.header.malformed()) return unavailable("malformed response header");
  if (result != CURLE_OK) {
    return unavailable(errorText[0] != '\0' ? std::string(errorText)
                                            : std::string(curl_easy_strerror(result)));
  }
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    return unavailable("no response status");
  }
  if (status >= 300 && status <= 399) return unavailable("redirect answer");

  HTTPResponse response;
  response.Status = status;
  response.Headers = ex.header.takeHeaders();
  response.Body = toValidUTF8(ex.body);
  return response;
}

}  // namespace kestrove::desktop
