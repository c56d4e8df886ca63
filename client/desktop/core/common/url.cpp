#include "client/desktop/core/common/url.h"

#include <algorithm>

#include "client/base/ascii.h"

namespace kestrove::desktop {
namespace {

bool containsEncodedSeparator(std::string_view path) {
  for (std::size_t i = 0; i + 2 < path.size(); ++i) {
    if (path[i] != '%') continue;
    const char a = path[i + 1];
    const char b = asciiLower(path[i + 2]);
    if ((a == '2' && b == 'f') || (a == '5' && b == 'c') || (a == '0' && b == '0')) return true;
  }
  return false;
}

// The last label of a name (one trailing full stop dropped) that looks like a number: all digits,
// or "0x" and hexadecimal digits. Resolvers read such names as IPv4 addresses in one of the old
// shorthand forms, so only the canonical dotted form is let through.
bool numericLastLabel(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view label = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (label.empty()) return false;
  if (std::all_of(label.begin(), label.end(), asciiDigit)) return true;
  if (label.size() < 2 || label[0] != '0' || asciiLower(label[1]) != 'x') return false;
  return std::all_of(label.begin() + 2, label.end(), asciiHexDigit);
}

Result<std::string> normaliseHost(const ParsedURL& url) {
  const std::string name = url.hostname();
  // International names must arrive in their ASCII form; checking before lower-casing keeps a
  // non-ASCII letter from folding into an ASCII one.
  if (name.empty()) return ErrorCode::INVALID_INPUT;
  if (std::any_of(name.begin(), name.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x7F; })) {
    return ErrorCode::INVALID_INPUT;
  }
  std::string host(name.size(), '\0');
  std::transform(name.begin(), name.end(), host.begin(), asciiLower);

  const bool bracketed = url.host.starts_with('[');
  if (bracketed || host.find(':') != std::string::npos) {
    // Only a bracketed literal: unbracketed, "1::2:80" could be an address or an address and port.
    if (!bracketed) return ErrorCode::INVALID_INPUT;
    auto address = parseIPv6(host);
    // An IPv4-mapped literal is an IPv4 address in another spelling.
    if (!address || isIPv4Mapped(*address)) return ErrorCode::INVALID_INPUT;
    // Appended piece by piece: g++ 12 mistakes `"[" + std::string&&` for an overlapping copy.
    std::string bracketedHost = "[";
    bracketedHost += ipv6URLHost(*address);
    bracketedHost += ']';
    return bracketedHost;
  }
  if (host.find_first_of(" #%/<>?@[\\]^|") != std::string::npos) return ErrorCode::INVALID_INPUT;
  if (numericLastLabel(host)) {
    auto address = parseIPv4(host);  // canonical dotted decimal only
    if (!address) return ErrorCode::INVALID_INPUT;
  }
  return host;
}

Result<std::string> normalisePort(const ParsedURL& url) {
  const std::string port = url.port();  // digits only, the parser saw to that
  if (port.empty()) return std::string();
  const std::size_t first = std::min(port.find_first_not_of('0'), port.size());
  const std::string_view digits = std::string_view(port).substr(first);
  if (digits.size() > 5) return ErrorCode::INVALID_INPUT;
  unsigned value = 0;
  for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return ErrorCode::INVALID_INPUT;
  if (value == 443) return std::string();
  std::string written = ":";
  written += std::to_string(value);
  return written;
}

// Removes dot segments (matched in decoded form, so "%2e" counts as ".") from a percent-encoded
// path; every other segment keeps its encoding. The result is at least "/".
std::string normalisePath(std::string_view escaped) {
  if (escaped.empty()) escaped = "/";
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = escaped.find('/', start);
    segments.push_back(escaped.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // segments[0] is the root (the empty text before the first "/").
  std::vector<std::string_view> kept = {segments.front()};
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    auto decoded = urlUnescape(segments[i], URLEncoding::Path);
    const std::string_view name = decoded.ok() ? std::string_view(*decoded) : segments[i];
    if (name == "." || name == "..") {
      if (name == ".." && kept.size() > 1) kept.pop_back();
      if (last) kept.emplace_back();  // the path still ends with "/"
      continue;
    }
    kept.push_back(segments[i]);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? std::string("/") : out;
}

}  // namespace

Result<ParsedURL> HTTPSURL(std::string_view text) {
  KN_ASSIGN_OR_RETURN(const ParsedURL url, parseURL(text));
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return c == '\\' || static_cast<unsigned char>(c) <= 0x20; })) {
    return ErrorCode::INVALID_INPUT;
  }
  if (url.scheme != "https" || url.host.empty() || !url.opaque.empty() || !url.fragment.empty()) {
    return ErrorCode::INVALID_INPUT;
  }
  const std::string escapedPath = url.escapedPath();
  if (containsEncodedSeparator(escapedPath)) return ErrorCode::INVALID_INPUT;
  if (url.user && (!url.user->username.empty() || !url.user->password.value_or("").empty())) {
    return ErrorCode::INVALID_INPUT;
  }
  KN_ASSIGN_OR_RETURN(std::string host, normaliseHost(url));
  KN_ASSIGN_OR_RETURN(const std::string port, normalisePort(url));

  ParsedURL out;
  out.scheme = "https";
  out.host = host + port;
  const std::string path = normalisePath(escapedPath);
  // Every segment came from a valid encoding, so decoding cannot fail.
  out.path = urlUnescape(path, URLEncoding::Path).valueOr(path);
  if (urlEscape(out.path, URLEncoding::Path) != path) out.rawPath = path;
  out.rawQuery = url.rawQuery;
  out.forceQuery = url.forceQuery;
  return out;
}

std::string ipv6URLHost(const IPv6Groups& address) { return formatIPv6(address); }

Result<std::string> TrustedURL(std::string_view text, const std::vector<std::string>& origins) {
  KN_ASSIGN_OR_RETURN(const ParsedURL url, HTTPSURL(text));
  for (const std::string& originText : origins) {
    KN_ASSIGN_OR_RETURN(const ParsedURL origin, HTTPSURL(originText));
    if (origin.scheme == url.scheme && origin.host == url.host && origin.path == "/" &&
        origin.rawPath.empty() && !origin.hasQuery()) {
      return url.toString();
    }
  }
  return ErrorCode::INVALID_INPUT;
}

std::vector<std::string> MirrorURLs(std::string_view url, const std::vector<std::string>& origins) {
  std::vector<std::string> out = {std::string(url)};
  auto parsed = parseURL(url);
  if (!parsed.ok()) return out;
  for (const std::string& originText : origins) {
    auto origin = parseURL(originText);
    if (!origin.ok() || origin->scheme != "https" || origin->host == parsed->host) continue;
    ParsedURL mirror = *parsed;
    mirror.host = origin->host;
    out.push_back(mirror.toString());
  }
  return out;
}

}  // namespace kestrove::desktop
