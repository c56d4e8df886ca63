/*
 * Relays a control request to an allow-listed origin, and turns host names into addresses by DNS
 * over HTTPS, both through the HTTPClient passed in and the given interface. controlRequest checks
 * the limits, origin, method and headers before it calls resolvePhysical, so a request refused
 * there sends nothing, not even a DNS query. The address found is then fixed as the connect
 * address of the exchange, and the answer is filtered before it is returned.
 */
#include "client/helper/network/control.h"

#include <array>
#include <map>

#include "client/base/ip_literal.h"
#include "client/base/text.h"
#include "client/base/url.h"
#include "client/helper/network/dns_message.h"
#include "client/helper/network/session_config.h"
#include "client/helper/os/common.h"

namespace kestrove::helper {
namespace {

// Written in lower case because names are compared after lower(). A caller header outside this
// list refuses the whole request.
constexpr std::array<std::string_view, 6> kCallerHeaders = {
    "authorization", "content-type", "accept", "cache-control", "if-none-match",
    "if-modified-since",
};
// An answer header outside this list is dropped without failing the relay.
constexpr std::array<std::string_view, 4> kRelayedHeaders = {
    "content-type", "etag", "retry-after", "last-modified",
};

// Changes ASCII letters only, so the result does not depend on the locale and other bytes stay as
// they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view lowerName) {
  std::string out(lowerName);
  bool start = true;
  // `start` is true for the first character and after each '-', so "if-none-match" becomes
  // "If-None-Match". Capitals already in the input are kept, so callers pass a lower-case name.
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == '-';
  }
  return out;
}

Error invalid() {
  return failure(ErrorCode::INVALID_INPUT);
}
Error unavailable() {
  return failure(ErrorCode::CONTROL_UNAVAILABLE);
}

}  // namespace

PhysicalSettings physicalSettings(const Build& build) {
  return PhysicalSettings{.resolverURL = resolverURL(sessionEndpoints(build).directResolver),
                          .controlOrigins = build.controlOrigins,
                          .version = build.version};
}

Result<std::string> resolvePhysical(const Context& ctx, std::string_view host,
                                    const Interface& physical, const PhysicalSettings& settings,
                                    HTTPClient& client) {
  if (auto v4 = parseIPv4(host)) return std::string(host);
  if (auto v6 = parseIPv6(host)) return formatIPv6(*v6);
  if (!domain(host)) return invalid();
  for (std::uint16_t type : {kDNSTypeA, kDNSTypeAAAA}) {
    // A context that has ended stops further queries, and the result is then CONNECT_TIMEOUT.
    if (ctx.done()) break;
    KN_ASSIGN_OR_RETURN(const std::string query, dnsQuestion(host, type));
    HTTPExchange request{
        .url = settings.resolverURL,
        .method = "POST",
        .headers = {{"Content-Type", "application/dns-message"},
                    {"Accept", "application/dns-message"}},
        .body = query,
        .maxBytes = 65536,
        .connectAddress = std::nullopt,
        .physical = physical,
        .connectTimeout = std::chrono::milliseconds(2000),
        .totalTimeout = std::chrono::milliseconds(2500),
    };
    Result<HTTPAnswer> answer = client.exchange(ctx, request);
    // A failed attempt is not final: after A fails, AAAA is still tried.
    if (!answer.ok() || answer->status != 200 || answer->overLimit) continue;
    // The query is passed along so that the answer can be checked against it; one with a different
    // id yields no address.
    Result<std::vector<std::string>> addresses = dnsAnswers(answer->body, query);
    if (addresses.ok() && !addresses->empty()) return addresses->front();
  }
  return failure(ErrorCode::CONNECT_TIMEOUT);
}

Result<ControlResponse> controlRequest(const Context& ctx,
                                       const std::optional<ControlRequest>& given,
                                       const Interface& physical, const PhysicalSettings& settings,
                                       HTTPClient& client, Clock& clock) {
  // 1. The request itself.
  if (!given) return invalid();
  const ControlRequest& request = *given;
  static const std::map<std::string, std::string> kNoHeaders;
  // Absent headers are treated as an empty map. The static map gives the reference something to
  // bind to without copying the caller's.
  const std::map<std::string, std::string>& callerHeaders =
      request.headers ? *request.headers : kNoHeaders;
  // Each limit is inclusive: a body of exactly 65536 bytes passes and 65537 is refused.
  if (request.url.size() > kControlURLLimit || request.body.size() > kControlBodyLimit ||
      callerHeaders.size() > kControlHeaderLimit) {
    return invalid();
  }
  // The origin must equal a listed one as text. An empty origin never matches, even if the list
  // held an empty string.
  const std::string origin = safeOrigin(request.url);
  bool allowed = false;
  for (const std::string& o : settings.controlOrigins) allowed = allowed || (!origin.empty() && o == origin);
  if (!allowed) return invalid();
  // Methods are case-sensitive: an empty one means GET, but "get" is refused.
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (method != "GET" && method != "POST") return invalid();
  // Zero and negative values select the default. Past the next check maxBytes lies between 1 and
  // 33554432, so the later casts to size_t keep its value.
  std::int64_t maxBytes = request.maxBytes < 1 ? kControlDefaultMaxBytes : request.maxBytes;
  if (maxBytes > kControlMaxBytesLimit) return invalid();

  // 3 (checked before anything goes out). Caller headers, sent under their canonical names; a
  // name given twice in different letter case would be sent twice, so it is refused.
  std::vector<Header> headers;
  for (const auto& [name, value] : callerHeaders) {
    const std::string key = lower(name);
    bool known = false;
    for (std::string_view h : kCallerHeaders) known = known || key == h;
    // The explicit length 3 keeps the NUL in the search set; from the bare literal it would be
    // lost. CR or LF in a value could otherwise end the header line early.
    if (!known || value.size() > kControlHeaderValueLimit ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return invalid();
    }
    const std::string canonical = canonicalHeader(key);
    for (const Header& h : headers) {
      if (h.first == canonical) return invalid();
    }
    headers.emplace_back(canonical, value);
  }
  // Neither of these names is in kCallerHeaders, so a caller cannot have added them already.
  headers.emplace_back("User-Agent", "quillmere/" + settings.version);
  headers.emplace_back("Accept-Encoding", "identity");

  // 2. The host over the physical interface.
  Result<ParsedURL> url = parseURL(request.url);
  if (!url.ok()) return invalid();
  Result<std::string> address = resolvePhysical(ctx, url->hostname(), physical, settings, client);
  // All resolution errors become CONTROL_UNAVAILABLE here, resolvePhysical's INVALID_INPUT
  // included.
  if (!address.ok()) return unavailable();

  // 3. The exchange, 6 s in all.
  CancelSource limit(ctx, clock, std::chrono::seconds(6));
  // The URL keeps the host name while connectAddress carries the address just resolved. The 6 s
  // start only now, so time spent on resolution is not taken from them.
  HTTPExchange exchange{
      .url = request.url,
      .method = method,
      .headers = std::move(headers),
      .body = request.body,
      .maxBytes = static_cast<std::size_t>(maxBytes),
      .connectAddress = *address,
      .physical = physical,
      .connectTimeout = std::chrono::milliseconds(2000),
      .totalTimeout = std::chrono::milliseconds(6000),
  };
  Result<HTTPAnswer> answer = client.exchange(limit.context(), exchange);
  if (!answer.ok()) {
    if (answer.error().is(ErrorCode::INVALID_INPUT)) return invalid();
    // Any other failure, the action's own time running out included, is the control plane not
    // answering.
    return unavailable();
  }
  // 4. What comes back. The body travels as a JSON text, which holds only UTF-8: an answer that is
  // not UTF-8 cannot be relayed without changing it, so it is refused rather than altered.
  if (answer->status >= 300 && answer->status <= 399) return unavailable();
  if (answer->overLimit || answer->body.size() > static_cast<std::size_t>(maxBytes)) {
    return unavailable();
  }
  if (!validUTF8(answer->body)) return unavailable();
  ControlResponse response;
  response.status = answer->status;
  response.body = std::move(answer->body);
  // A header repeated (in any letter case) keeps its first non-empty value.
  for (const auto& [name, value] : answer->headers) {
    const std::string key = lower(name);
    bool relayed = false;
    for (std::string_view h : kRelayedHeaders) relayed = relayed || key == h;
    // An empty value is skipped before it can claim its key: with `etag` empty and then `ETag`
    // "v2", the response holds "v2". A value that is not UTF-8 loses only that header, unlike a
    // bad body, which fails the relay.
    if (!relayed || value.empty() || !validUTF8(value) || response.headers.count(key) != 0) continue;
    response.headers.emplace(key, value);
  }
  return response;
}

}  // namespace kestrove::helper
