// Share-link fields and node identity: how each connection field of a share link is decoded,
// checked and normalised, so that the same server always yields the same values, and the node id
// computed from them.
//
// The node id is stored (session record, selected node, probe results) and the operator's signed
// policy addresses nodes by it, so `connectionJSON` is a wire contract: its member order and value
// encoding must never change, or every stored and operator-issued id stops matching.
//
// The rules reproduce a browser script's value semantics (truthiness, String(), Number()) and its
// URL and form decoding, each written out exactly here. A "value" is a node of a VMess link's JSON
// object (nullptr when the member is absent, which reads exactly like null) or a text taken from a
// URL-form link. Every failure is "SUBSCRIPTION_INVALID". All functions are pure and safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/json_value.h"
#include "client/base/result.h"
#include "client/desktop/core/model/records.h"

namespace kestrove::desktop {

// Canonical base64 of either alphabet (both may even be mixed): "-" and "_" stand for "+" and
// "/", up to two trailing "=" are ignored whatever the length, and the text must be exactly what
// an unpadded encoder writes for the bytes (so the last character carries no stray bits).
Result<std::string> DecodeBase64(std::string_view text);
// The same with every CR and LF ignored (base64 bodies come wrapped in lines), in one pass.
Result<std::string> decodeLenientBase64(std::string_view text, bool skipLineBreaks);

// Whether `text` is well-formed UTF-8 (no encoded surrogates, no overlong forms, nothing above
// U+10FFFF). Quick over ASCII, which is most of every subscription.
bool wellFormedUTF8(std::string_view text);

// Well-formed UTF-8 (see `wellFormedUTF8`); one leading byte-order mark is removed.
Result<std::string> subscriptionUTF8(std::string bytes);

// A non-empty text of at most `maxUnits` UTF-16 code units without characters below U+0020,
// returned unchanged.
Result<std::string> subscriptionField(std::string_view text, std::size_t maxUnits);
Result<std::string> subscriptionField(const JSONValue* value, std::size_t maxUnits);

// Script Number() of the value, which must then be an integer from 1 to 65535. Texts are trimmed
// of script white space and may be "0x", "0b" or "0o" integers or decimal numbers.
Result<std::int64_t> subscriptionPort(std::string_view text);
Result<std::int64_t> subscriptionPort(const JSONValue* value);

// A host name or IP address, lower-cased. One leading "[" and one trailing "]" are dropped. An
// IPv6 zone may only hold letters, digits, ".", ":" and "-". A name is shorter than 254
// characters of letters, digits, "." and "-", starting and ending with a letter or digit.
Result<std::string> subscriptionHostname(std::string_view text);
Result<std::string> subscriptionHostname(const JSONValue* value);

// A user id: a UUID in either case, returned in lower case.
Result<std::string> subscriptionCredential(std::string_view text);
Result<std::string> subscriptionCredential(const JSONValue* value);

// Script truthiness: absent, null, false, zero and "" are false; everything else is true.
bool jsTruthy(const JSONValue* value);

// Script String() of a value: "null", "true"/"false", numbers in the shortest plain decimal form
// that reads back to the same double (never an exponent; "0" for both zeros), texts unchanged,
// arrays as their elements joined with "," (null elements empty), objects "[object Object]".
std::string subscriptionJSString(const JSONValue* value);

// Form decoding of one query name or value: "+" is a space, "%" and two hexadecimal digits a byte,
// any other "%" stays; the bytes then go through `replacementUTF8`.
std::string queryDecode(std::string_view text);

// Bytes to text as a browser's UTF-8 decoder does: each maximal invalid subpart becomes one
// U+FFFD.
std::string replacementUTF8(std::string_view bytes);

// Dot segments of an escaped URL path removed the way a browser's URL parser removes them ("."
// and "..", also written with "%2e" in either case).
std::string subscriptionURLPath(std::string_view escapedPath);

// The decoded members of a raw URL query, each name once.
class QueryMembers {
 public:
  // The value of `name`, or nullptr when the query has no such member.
  const std::string* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // The value of `name`, empty when absent.
  std::string_view value(std::string_view name) const;
  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }
  // Sorted by name.
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }

 private:
  friend Result<QueryMembers> subscriptionQuery(std::string_view rawQuery);
  std::vector<std::pair<std::string, std::string>> members_;
};

// Splits a raw query at "&" (skipping empty pieces), each piece at its first "=", and decodes both
// halves with `queryDecode`. A name given twice fails.
Result<QueryMembers> subscriptionQuery(std::string_view rawQuery);

// The host as a browser's URL serialiser writes it: an IPv6 address (with or without brackets,
// which are kept) in its canonical form, see `formatIPv6`; any other text unchanged.
std::string canonicalURLHost(std::string_view host);

// A URL-form share link taken apart. Parsing follows RFC 3986 with a browser's leniency about
// characters inside the user information, and, as browsers do, the last "@" of the authority ends
// the user information (so a password may hold an unescaped "@"). The host part, port, path,
// query and fragment are views into the parsed text.
struct ShareURL {
  std::string scheme;                    // lower case
  std::string user;                      // percent-decoded bytes
  std::optional<std::string> password;   // percent-decoded; absent without a ":" in the user part
  std::string_view hostPart;             // as written, brackets included
  std::optional<std::string_view> port;  // digits only; absent without a ":" after the host
  std::string_view path;                 // escaped, from the "/" after the authority
  std::string_view rawQuery;             // after "?", up to the fragment
  std::optional<std::string>
      fragment;  // percent-decoded bytes; absent when there is none or it is empty
};

// Fails on control characters (below U+0020, DEL), a scheme that is not [A-Za-z][A-Za-z0-9+.-]*
// followed by "://", no user information (no "@", or nothing before it), a malformed percent escape
// in the user information or fragment, characters not allowed in a host, a bracketed host that is
// not an IPv6 address, anything but ":" and digits after the host, or an empty host.
Result<ShareURL> parseShareURL(std::string_view text);

// The canonical connection text of a node: the text whose SHA-256 is the node id. One compact
// JSON object, texts quoted as JSON.stringify quotes them, members in exactly this order:
//   protocol, host, port, credential, transport, security, tcp, udp, ipv6, then
//   shadowsocks: method
//   vmess:       method, sni, wsHost, wsPath, fingerprint
//   vless/trojan: sni, flow, [fingerprint when named], publicKey, shortId,
//                 [fingerprint when not named]
// An optional member appears only when it is set (a set empty text is written). `namedFingerprint`
// tells that a URL-form link's query had "fp".
std::string connectionJSON(bool namedFingerprint, const ProxyNode& node);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
Result<std::string> subscriptionHash(std::string_view text);

}  // namespace kestrove::desktop
