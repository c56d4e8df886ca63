/*
 * Splits a URL reference into its parts, decodes them, and writes them back as text. parseURL
 * refuses control bytes, then cuts off the fragment, the scheme and the query in that order before
 * it looks for an authority and a path, so a delimiter in a later part cannot be taken for one in
 * an earlier part. Parsing and writing share one table, shouldEscape, through urlUnescape and
 * urlEscape. Where the default encoding of a decoded path or fragment would differ from the input,
 * the input text is kept beside it, and toString prefers that text while it still matches.
 */
#include "client/base/url.h"

#include <algorithm>

#include "client/base/ascii.h"

namespace kestrove {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Whether `c` must be percent-encoded in `mode`.
bool shouldEscape(unsigned char c, URLEncoding mode) {
  // Letters and digits stay raw in every mode, so the cases below deal only with punctuation,
  // spaces, control bytes and bytes from 0x80 up.
  if (asciiAlnum(static_cast<char>(c))) return false;
  if (mode == URLEncoding::Host || mode == URLEncoding::Zone) {
    // A registered name may hold the sub-delimiters; ":" and the brackets belong to the
    // "[v6]:port" form kept in the host text. "<", ">" and '"' are left alone because a host
    // may not carry percent escapes of ASCII bytes, so escaping them would make them unreadable.
    if (urlSubDelimiter(static_cast<char>(c))) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // These delimiters depend on the mode: a query component escapes all ten, a fragment none.
      // User information escapes the four that would end it or split name from password, so
      // "u@s:r" becomes "u%40s%3Ar".
      switch (mode) {
        case URLEncoding::Path:
          // The path is handled as a whole, so only "?" would change its meaning.
          return c == '?';
        case URLEncoding::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case URLEncoding::QueryComponent:
          return true;
        case URLEncoding::Fragment:
          return false;
        case URLEncoding::Host:
        case URLEncoding::Zone:
          // Of this group "/", "?" and "@" get here for a host, since each would end or split the
          // authority; they fall through to the final "true".
          break;
      }
      break;
    default:
      break;
  }
  if (mode == URLEncoding::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Whether `text` is already a valid percent-encoded form for `mode` (escapes are not decoded
// here; `urlUnescape` checks them).
bool validEncoded(std::string_view text, URLEncoding mode) {
  // More lenient than shouldEscape, so that a spelling the default encoding would not choose can
  // be kept. "/a[1]" passes although urlEscape would give "/a%5B1%5D", while a raw '"' in a path
  // fails and forces the default encoding.
  for (char ch : text) {
    if (urlSubDelimiter(ch)) continue;
    switch (ch) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%" is only let through here; urlUnescape checks the digits after it. "@" may appear because
// parseAuthority splits at the last one.
bool validUserinfo(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return urlUnreserved(c) || urlSubDelimiter(c) || c == ':' || c == '%' || c == '@';
  });
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// An empty scheme in the result means a relative reference, with `rest` holding the whole text.
// The scheme keeps its case here; parseURL lowers it.
Result<SchemeSplit> splitScheme(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (asciiAlpha(c)) continue;
    if (asciiDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter, so "1a:b" comes back whole and parseURL then refuses it
      // for the colon in its first segment.
      if (i == 0) return SchemeSplit{{}, text};
      continue;
    }
    if (c == ':') {
      if (i == 0) return ErrorCode::INVALID_INPUT;  // ":" with no scheme before it
      return SchemeSplit{text.substr(0, i), text.substr(i + 1)};
    }
    break;  // not a scheme character: the whole text is a relative reference
  }
  return SchemeSplit{{}, text};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return ErrorCode::INVALID_INPUT;
    if (!validOptionalPort(host.substr(close + 1))) return ErrorCode::INVALID_INPUT;
    // A zone is introduced by "%25" and may use escapes a host may not.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // Each piece is decoded under its own mode. For "[FE80::1%25en0]:443" they are "[FE80::1",
      // "%25en0" and "]:443", which join to "[FE80::1%en0]:443".
      KN_ASSIGN_OR_RETURN(std::string head, urlUnescape(host.substr(0, zone), URLEncoding::Host));
      KN_ASSIGN_OR_RETURN(std::string zoneText,
                          urlUnescape(host.substr(zone, close - zone), URLEncoding::Zone));
      KN_ASSIGN_OR_RETURN(std::string tail, urlUnescape(host.substr(close), URLEncoding::Host));
      return head + zoneText + tail;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return ErrorCode::INVALID_INPUT;
  }
  return urlUnescape(host, URLEncoding::Host);
}

Status parseAuthority(std::string_view authority, ParsedURL& url) {
  // The last "@" ends the user information, so "a@b@host:8388" gives the user "a@b" and the host
  // "host:8388".
  const std::size_t at = authority.rfind('@');
  KN_ASSIGN_OR_RETURN(
      url.host, parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return okStatus();
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return ErrorCode::INVALID_INPUT;
  URLUserInfo user;
  // The split comes before decoding, so an escaped colon stays data: "us%40er:p%3Ass" gives
  // "us@er" and "p:ss". Without a colon the password stays absent, which differs from an empty
  // one.
  const std::size_t colon = userinfo.find(':');
  KN_ASSIGN_OR_RETURN(user.username,
                      urlUnescape(userinfo.substr(0, colon), URLEncoding::UserPassword));
  if (colon != std::string_view::npos) {
    KN_ASSIGN_OR_RETURN(user.password,
                        urlUnescape(userinfo.substr(colon + 1), URLEncoding::UserPassword));
  }
  url.user = std::move(user);
  return okStatus();
}

// Parses one decimal IPv4 number without leading zeros, advancing `pos`.
}  // namespace

Result<std::string> urlUnescape(std::string_view text, URLEncoding mode) {
  const bool hostLike = mode == URLEncoding::Host || mode == URLEncoding::Zone;
  // This pass only validates. The decoding pass below reads two characters after each "%" without
  // checking, which is sound only because bad escapes have already returned here.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (i + 2 >= text.size() || !asciiHexDigit(text[i + 1]) || !asciiHexDigit(text[i + 2])) {
        return ErrorCode::INVALID_INPUT;
      }
      const std::string_view escape = text.substr(i, 3);
      const auto byte = static_cast<unsigned char>(hexDigitValue(text[i + 1]) * 16 +
                                                   hexDigitValue(text[i + 2]));
      // A host may escape only non-ASCII bytes (a name in another script, written out); a zone
      // may escape more, but nothing a host could not hold.
      if (mode == URLEncoding::Host && byte < 0x80 && escape != "%25") {
        return ErrorCode::INVALID_INPUT;
      }
      // The space is the one exception to the host rule: "%20" passes in a zone, while "%2F" is
      // refused because a host would have to escape "/".
      if (mode == URLEncoding::Zone && escape != "%25" && byte != ' ' &&
          shouldEscape(byte, URLEncoding::Host)) {
        return ErrorCode::INVALID_INPUT;
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up pass, so a host name may be written directly in another script; only
    // ASCII bytes that a host may not hold are refused.
    if (hostLike && c < 0x80 && shouldEscape(c, mode)) return ErrorCode::INVALID_INPUT;
    ++i;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      out.push_back(
          static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else if (c == '+' && mode == URLEncoding::QueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string urlEscape(std::string_view text, URLEncoding mode) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value matters for the table lookups below: 0xE4 gives the indexes 14 and 4,
    // hence "%E4", where a negative char would index outside the table.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == URLEncoding::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<ParsedURL> parseURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return isControl(static_cast<unsigned char>(c)); })) {
    return ErrorCode::INVALID_INPUT;
  }
  ParsedURL url;
  std::string_view rest = text;
  std::string_view fragment;
  // The fragment goes first, so a "?", ":" or "/" after the "#" takes no part in the later splits.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }

  KN_ASSIGN_OR_RETURN(const SchemeSplit split, splitScheme(rest));
  url.scheme.assign(split.scheme);
  std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  rest = split.rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool rooted = !rest.empty() && rest.front() == '/';
  // An opaque part is stored without decoding, and path stays empty.
  if (!rooted && !url.scheme.empty()) {
    url.opaque.assign(rest);
  } else {
    if (!rooted) {
      // "a:b/c" without a scheme would read back as one.
      const std::string_view segment = rest.substr(0, rest.find('/'));
      if (segment.find(':') != std::string_view::npos) return ErrorCode::INVALID_INPUT;
    }
    // A scheme-less "///x" is a path, not an empty authority.
    if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
      std::string_view authority = rest.substr(2);
      rest = {};
      if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
        rest = authority.substr(slash);
        authority = authority.substr(0, slash);
      }
      KN_TRY(parseAuthority(authority, url));
    } else if (!url.scheme.empty() && rooted) {
      url.omitHost = true;
    }
    KN_ASSIGN_OR_RETURN(url.path, urlUnescape(rest, URLEncoding::Path));
    // "/a%20b" encodes back to itself and needs no copy. "/%41%2fb" decodes to "/A/b", which would
    // be written differently, so the original is kept.
    if (urlEscape(url.path, URLEncoding::Path) != rest) url.rawPath.assign(rest);
  }

  if (!fragment.empty()) {
    KN_ASSIGN_OR_RETURN(url.fragment, urlUnescape(fragment, URLEncoding::Fragment));
    if (urlEscape(url.fragment, URLEncoding::Fragment) != fragment)
      url.rawFragment.assign(fragment);
  }
  return url;
}

std::string ParsedURL::hostname() const {
  std::string_view h = host;
  const std::size_t colon = h.rfind(':');
  // The port check tells a port's colon from one inside an IPv6 literal: in "[::1]" the last colon
  // starts ":1]", which is no port, so the whole text goes on to lose its brackets.
  if (colon != std::string_view::npos && validOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string ParsedURL::port() const {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string::npos || !validOptionalPort(std::string_view(host).substr(colon))) {
    return {};
  }
  return host.substr(colon + 1);
}

std::string ParsedURL::escapedPath() const {
  // The fields are public, so path may have changed since parsing. The written form is used only
  // if it still decodes to the current path; escapedFragment follows the same rule.
  if (!rawPath.empty() && validEncoded(rawPath, URLEncoding::Path)) {
    auto decoded = urlUnescape(rawPath, URLEncoding::Path);
    if (decoded.ok() && *decoded == path) return rawPath;
  }
  return urlEscape(path, URLEncoding::Path);
}

std::string ParsedURL::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, URLEncoding::Fragment)) {
    auto decoded = urlUnescape(rawFragment, URLEncoding::Fragment);
    if (decoded.ok() && *decoded == fragment) return rawFragment;
  }
  return urlEscape(fragment, URLEncoding::Fragment);
}

std::string ParsedURL::toString() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user.has_value()) {
      if (!(omitHost && host.empty() && !user.has_value())) {
        // A scheme with nothing after it stays "https:", without slashes.
        if (!host.empty() || !path.empty() || user.has_value()) out += "//";
        if (user) {
          out += urlEscape(user->username, URLEncoding::UserPassword);
          if (user->password) {
            out += ':';
            out += urlEscape(*user->password, URLEncoding::UserPassword);
          }
          out += '@';
        }
        // Escaping restores the zone marker: the decoded "%en0" is written as "%25en0", which
        // parseHost can read again.
        out += urlEscape(host, URLEncoding::Host);
      }
    }
    const std::string escaped = escapedPath();
    // Parsing leaves a path after a host either empty or starting with "/"; this covers fields set
    // by hand, where host "h" and path "a" would otherwise run together as "ha".
    if (!escaped.empty() && escaped.front() != '/' && !host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as a scheme.
      const std::string_view segment = std::string_view(escaped).substr(0, escaped.find('/'));
      // A path set to "a:b" is written as "./a:b", whose first segment is "." and holds no colon.
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += escaped;
  }
  if (hasQuery()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out += '#';
    out += escapedFragment();
  }
  return out;
}

}  // namespace kestrove
