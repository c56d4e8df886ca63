// URL references (absolute or relative) as the client and the helper read them: one parser, one
// serializer and the address forms that hosts may take. Stricter URL rules (the https normaliser,
// origin trust) are built on top of this in the programs that need them.
//
// The parser splits a reference into its parts and percent-decodes the user information, host,
// path and fragment; the query and an opaque part stay as written. It refuses:
// - any control byte (below 0x20, or 0x7F) anywhere in the text;
// - a malformed percent escape ("%" not followed by two hexadecimal digits) in the user
//   information, host, path or fragment;
// - a port that is not made of decimal digits;
// - a byte that a host may not hold (space, "/", "\", "^", "`", "{", "|", "}"), a percent escape of
//   an ASCII byte in a host (other than "%25" inside an IPv6 zone), and user information with
//   characters outside the unreserved, sub-delimiter, ":", "%" and "@" set;
// - a scheme-less reference whose first path segment holds a colon (it would read as a scheme).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/ip_literal.h"
#include "client/base/result.h"

namespace kestrove {

struct URLUserInfo {
  std::string username;                 // decoded
  std::optional<std::string> password;  // decoded; absent when no ":" was written
};

struct ParsedURL {
  std::string scheme;  // lower-cased; empty for a relative reference
  // The part after "scheme:" when it does not begin with "/" (as in "mailto:a@b.c"), as written.
  std::string opaque;
  std::optional<URLUserInfo> user;
  // The decoded host with ":port" when one was written; an IPv6 literal keeps its brackets.
  std::string host;
  std::string path;     // decoded
  std::string rawPath;  // the path as written, when it differs from the default encoding of `path`
  bool omitHost = false;    // "scheme:/path": no authority at all
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // as written, without the "?"
  std::string fragment;     // decoded; empty means none
  std::string rawFragment;  // as written, when it differs from the default encoding

  // The host without port and without the brackets of an IPv6 literal.
  std::string hostname() const;
  // The digits after the host's last ":" (empty when none).
  std::string port() const;
  // The path in percent-encoded form: `rawPath` when it is a valid encoding of `path`, else the
  // default encoding.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // Whether the reference carries a query (possibly empty, as in "https://h/?").
  bool hasQuery() const { return forceQuery || !rawQuery.empty(); }
  // The reference written back.
  std::string toString() const;
};

// Parses `text` as a URL reference; "INVALID_INPUT" when it is not one (see above).
Result<ParsedURL> parseURL(std::string_view text);

// Percent-encoding contexts, each with the bytes it leaves raw.
enum class URLEncoding : std::uint8_t { Path, Host, Zone, UserPassword, QueryComponent, Fragment };

// Decodes percent escapes under the rules of `mode` (in `QueryComponent`, "+" also becomes a
// space); "INVALID_INPUT" for a malformed escape or a byte the mode does not allow.
Result<std::string> urlUnescape(std::string_view text, URLEncoding mode);
// Percent-encodes (upper-case hexadecimal) every byte `mode` does not leave raw.
std::string urlEscape(std::string_view text, URLEncoding mode);

}  // namespace kestrove
