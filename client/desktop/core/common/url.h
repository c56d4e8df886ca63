// The URL rules applied to every address of the operator: the strict https normaliser, the origin
// test and the mirror list. All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/base/result.h"
#include "client/base/url.h"

namespace kestrove::desktop {

// Normalises an absolute https URL; "INVALID_INPUT" for anything else. The result has the scheme
// "https", no user information, a lower-case ASCII host (canonical dotted IPv4, or a bracketed
// IPv6 literal in `ipv6URLHost` form), no port 443, a path without dot segments (at least "/"),
// the query as written and no fragment. Refused on the way: backslashes, spaces and control
// characters anywhere; encoded "/", "\" or NUL in the path; a user name or password; a fragment;
// non-ASCII host names; IPv4 written in any other form than canonical dotted decimal; IPv6 zones
// and IPv4-mapped IPv6 literals; ports above 65535.
Result<ParsedURL> HTTPSURL(std::string_view text);

// The eight groups in lower-case hexadecimal without leading zeros, joined by ":", with the first
// longest run of two or more zero groups written "::". An IPv4-mapped address keeps hexadecimal
// groups (no dotted tail).
std::string ipv6URLHost(const IPv6Groups& address);

// The normalised text of `text` when it lies on one of `origins` (same scheme and exactly the same
// host and port after normalisation; the origin's path "/" and no query). An origin that does not
// normalise fails the test when it comes before the match; "INVALID_INPUT" when nothing matches.
Result<std::string> TrustedURL(std::string_view text, const std::vector<std::string>& origins);

// `url` itself, then `url` with its host replaced by the host of each https origin whose host text
// differs byte for byte (in list order, duplicates kept). Unparsable or non-https origins are
// skipped; an unparsable `url` gives just itself.
std::vector<std::string> MirrorURLs(std::string_view url, const std::vector<std::string>& origins);

}  // namespace kestrove::desktop
