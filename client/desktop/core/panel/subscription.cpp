/*
 * Turns the text of a subscription into proxy node records. The body is size-checked, unwrapped
 * from base64 when it holds no link, and split into lines; each line is then parsed by its scheme
 * into a node. The VMess, Shadowsocks, VLESS and Trojan parsers fill a draft that a shared last
 * step completes with the default fingerprint, the compatibility verdict and an id hashed from the
 * connection text. A malformed link is quarantined on its own, while a readable but unsupported
 * one stays in the list with a reason. Duplicates are then merged by id, and notices and nodes
 * flagged CN are dropped. The outermost call runs this on a worker under a time bound and takes
 * the result from a job both sides share.
 */
#include "client/desktop/core/panel/subscription.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "client/base/js_text.h"
#include "client/base/mutex.h"
#include "client/base/signal.h"
#include "client/base/strict_json.h"
#include "client/base/text.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/panel/sharelink.h"

namespace kestrove::desktop {
namespace {

constexpr ErrorCode kInvalid = ErrorCode::SUBSCRIPTION_INVALID;

// Incompatibility reasons. When several apply, the one met last in the order of the checks wins,
// and "not confirmed" is given only when nothing else applies.
constexpr std::string_view kReasonVMessTemplate =
    "仅支持 VMess AEAD / WebSocket / TLS 模板，禁止弱化 TLS 或忽略证书固定";
constexpr std::string_view kReasonShadowsocksCipher = "不支持的 Shadowsocks 加密方法";
constexpr std::string_view kReasonTransportSecurity = "不支持的传输或安全组合";
constexpr std::string_view kReasonServerNameConflict = "TLS serverName 字段冲突";
constexpr std::string_view kReasonParameter = "不支持的安全或传输参数";
constexpr std::string_view kReasonFlow = "不支持的 flow";
constexpr std::string_view kReasonFingerprint = "未验证的 TLS 指纹";
constexpr std::string_view kReasonTemplate = "此协议模板尚未通过部署验证";
constexpr std::string_view kReasonUnconfirmed = "尚未确认节点 TCP / UDP 能力";
constexpr std::string_view kReasonUnsupportedScheme = "协议不在首版支持范围";

constexpr std::string_view kDefaultFingerprint = "hellochrome_120";

// A closed list: a VMess object with a member outside it is refused outright, not merely marked
// incompatible.
constexpr std::string_view kVMessMembers[] = {"v",   "ps",   "add",  "port",          "id",   "aid",
                                              "scy", "net",  "type", "host",          "path", "tls",
                                              "sni", "alpn", "fp",   "allowInsecure", "pcs"};

// The query members a VLESS or Trojan link may carry, in the order of `kURLQueryMembers`.
enum class LinkParam : std::uint8_t {
  type,
  security,
  sni,
  flow,
  pbk,
  sid,
  fp,
  encryption,
  host,
  path,
  headerType,
  quicSecurity,
  serviceName,
  insecure,
  allowInsecure,
  pcs,
  peer,
  count
};
constexpr std::string_view kURLQueryMembers[] = {
    "type",        "security",   "sni",           "flow", "pbk",        "sid",
    "fp",          "encryption", "host",          "path", "headerType", "quicSecurity",
    "serviceName", "insecure",   "allowInsecure", "pcs",  "peer"};
// The array's size is deduced, so a name added without its enumerator stops the build. Two names
// swapped would still compile and make each parameter read the other's value, so the order needs
// care.
static_assert(std::size(kURLQueryMembers) == static_cast<std::size_t>(LinkParam::count));

// A VLESS or Trojan query by member, looked up once.
class LinkQuery {
 public:
  // Refused when the query has a member outside the known ones.
  static Result<LinkQuery> of(const QueryMembers& query) {
    // Keeps pointers to the values inside `query` instead of copies, so the query passed in must
    // outlive the returned object.
    LinkQuery known;
    for (const auto& [name, value] : query.members()) {
      const auto* at = std::find(std::begin(kURLQueryMembers), std::end(kURLQueryMembers), name);
      if (at == std::end(kURLQueryMembers)) return kInvalid;
      known.values_[static_cast<std::size_t>(at - std::begin(kURLQueryMembers))] = &value;
    }
    return known;
  }
  // Tells an absent member from one given with an empty value, which `operator()` can't. The
  // difference matters for `security`: absent takes the default of the scheme, while `security=`
  // is an unsupported value.
  bool has(LinkParam p) const { return values_[static_cast<std::size_t>(p)] != nullptr; }
  // The value, empty when absent.
  std::string_view operator()(LinkParam p) const {
    const std::string* v = values_[static_cast<std::size_t>(p)];
    return v == nullptr ? std::string_view() : std::string_view(*v);
  }

 private:
  std::array<const std::string*, static_cast<std::size_t>(LinkParam::count)> values_{};
};

constexpr std::string_view kShadowsocksMethods[] = {"chacha20-ietf-poly1305", "aes-128-gcm",
                                                    "aes-256-gcm"};

constexpr std::string_view kPlaceholderSchemes[] = {
    "hysteria", "hysteria2", "hy2", "tuic", "wireguard", "ssr", "socks", "socks5", "http", "https"};

// Names of notice entries that panels mix into the node list (website, backup, remaining
// traffic, expiry, plan, reset, address).
constexpr std::string_view kNoticeWords[] = {"官网", "备用", "剩余", "到期",
                                             "过期", "套餐", "重置", "网址"};

// An information entry rather than a server: its name holds a notice word.
bool isNotice(std::string_view name) {
  // A plain byte search is enough for these words, because a UTF-8 character can't match from the
  // middle of another one.
  return std::any_of(std::begin(kNoticeWords), std::end(kNoticeWords),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

template <std::size_t N>
bool oneOf(std::string_view text, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), text) != std::end(set);
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `text` is lowered, so `prefix` must already be in lower case.
bool startsWithLower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lowerASCII(text[i]) != prefix[i]) return false;
  }
  return true;
}

// (?i)^[a-z][a-z0-9+.-]*:// ; gives the length of the scheme, or 0 when the line is not a link.
std::size_t linkSchemeLength(std::string_view line) {
  if (line.empty() || !isAlpha(line[0])) return 0;
  std::size_t pos = 1;
  while (pos < line.size() && (isAlpha(line[pos]) || isDigit(line[pos]) || line[pos] == '+' ||
                               line[pos] == '.' || line[pos] == '-')) {
    ++pos;
  }
  return line.substr(pos, 3) == "://" ? pos : 0;
}

bool asciiSpace(unsigned char b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

bool containsScriptSpace(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (asciiSpace(b)) return true;
      ++pos;
      continue;
    }
    const Rune r = jsStringRune(text, pos);
    if (jsWhitespace(r.value)) return true;
    pos += r.length;
  }
  return false;
}

// Script white space trimming for texts already known to be UTF-8 (the checked body and the text
// under its base64 layer), in time proportional to what is trimmed rather than to the text.
std::size_t leadingSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto b = static_cast<unsigned char>(text[begin]);
    if (b < 0x80) {
      if (!asciiSpace(b)) break;
      ++begin;
      continue;
    }
    const Rune r = jsStringRune(text, begin);
    if (!jsWhitespace(r.value)) break;
    begin += r.length;
  }
  return begin;
}

// Trims the front in one go and then the end one character at a time. ASCII ends are judged by
// their byte, others by decoding the last sequence.
std::string_view trimUTF8(std::string_view text) {
  text.remove_prefix(leadingSpace(text));
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!asciiSpace(last)) break;
      text.remove_suffix(1);
      continue;
    }
    // Step back to the first byte of the last sequence.
    std::size_t start = text.size() - 1;
    // Continuation bytes look like 10xxxxxx, and a sequence has at most four bytes, so the walk
    // takes at most three steps. For an ideographic space, E3 80 80, it passes both 80 bytes and
    // stops at E3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Rune r = jsStringRune(text, start);
    // The decoded character must end exactly where the text ends; otherwise the bytes are not one
    // whole sequence and trimming stops.
    if (start + r.length != text.size() || !jsWhitespace(r.value)) break;
    text.remove_suffix(r.length);
  }
  return text;
}

// Turns the zero-based line index into a one-based label: index 0 with "VMess " gives "VMess 1".
std::string numbered(std::string_view prefix, std::int64_t index) {
  std::string out(prefix);
  out += std::to_string(index + 1);
  return out;
}

// The starting values of a node, which the scheme parsers overwrite where the link says more. A
// placeholder node keeps "unsupported" as its protocol, and a VLESS or Trojan link with neither
// TLS nor REALITY keeps security "none".
ProxyNode defaultNode(std::int64_t index, const SubscriptionOptions& options) {
  ProxyNode node;
  node.group = "全部节点";
  node.region = std::nullopt;
  node.order = index;
  node.protocol = "unsupported";
  node.transport = "tcp";
  node.security = "none";
  node.tcp = options.confirmed;
  node.udp = options.confirmed;
  node.ipv6 = "unknown";
  node.source = options.source;
  return node;
}

// What the form-specific steps hand to the final steps.
struct Draft {
  ProxyNode node;
  std::optional<std::string_view> reason;
  std::string_view templateName;
  bool namedFingerprint = false;
};

// Must run after the scheme steps, since it reads the security, fingerprint, template and reason
// they left. It returns an error only when hashing fails; an unsupported node still succeeds, with
// an id and a reason.
Result<ParsedLink> finish(Draft draft, const SubscriptionOptions& options) {
  ProxyNode& node = draft.node;
  if ((node.security == "tls" || node.security == "reality") && !node.fingerprint) {
    node.fingerprint = std::string(kDefaultFingerprint);
  }
  // A fingerprint that is present but empty is not checked here, nor does it get the default
  // above, which is for an unset one.
  if (node.fingerprint && !node.fingerprint->empty() && !validFingerprint(*node.fingerprint)) {
    draft.reason = kReasonFingerprint;
  }
  // The template must be among the capabilities of the options. This check runs after the others,
  // so a missing template replaces whatever reason they gave.
  if (std::find(options.capabilities.begin(), options.capabilities.end(), draft.templateName) ==
      options.capabilities.end()) {
    draft.reason = kReasonTemplate;
  }
  if (!options.confirmed && !draft.reason) draft.reason = kReasonUnconfirmed;

  std::string text = connectionJSON(draft.namedFingerprint, node);
  // The id depends on the connection text alone, and duplicate detection rests on that: two links
  // that yield the same text get the same id.
  KN_ASSIGN_OR_RETURN(node.id, subscriptionHash(text));
  node.connectionFingerprint = node.id;
  node.compatible = !draft.reason;
  if (draft.reason) node.incompatibility = std::string(*draft.reason);
  return ParsedLink{std::move(node), draft.namedFingerprint, std::move(text)};
}

// An address with a zone may be longer than a stored node's host can be; such a node would make
// the whole snapshot fail its validation later, so the link is refused here instead.
Status storableHost(std::string_view host) {
  constexpr std::size_t kStoredHostMax = 253;
  if (host.size() > kStoredHostMax) return kInvalid;
  return okStatus();
}

// The first truthy member of `names`, or the last one when none is.
const JSONValue* firstTruthy(const JSONValue& object,
                             std::initializer_list<std::string_view> names) {
  const JSONValue* found = nullptr;
  for (std::string_view name : names) {
    found = object.find(name);
    if (jsTruthy(found)) return found;
  }
  return found;
}

bool isText(const JSONValue* value, std::string_view text) {
  return value != nullptr && value->isString() && value->stringValue() == text;
}

// Bad structure (base64, UTF-8, JSON, an unknown member, a bad host, port or id) refuses the link.
// A readable link that asks for unsupported settings only gets a reason and is kept as
// incompatible.
Result<ParsedLink> parseVMess(std::string_view line, std::int64_t index,
                              const SubscriptionOptions& options) {
  KN_ASSIGN_OR_RETURN(std::string bytes, DecodeBase64(line.substr(8)));
  KN_ASSIGN_OR_RETURN(std::string text, subscriptionUTF8(std::move(bytes)));
  auto parsed = StrictJSON(text, kVMessObjectMaxBytes);
  if (!parsed.ok() || !parsed->isObject()) return kInvalid;
  const JSONValue& object = *parsed;
  for (const auto& member : object.members()) {
    if (!oneOf(member.first, kVMessMembers)) return kInvalid;
  }
  auto get = [&](std::string_view name) { return object.find(name); };

  Draft draft{defaultNode(index, options), std::nullopt, kTemplateVMessWsTLS, false};
  ProxyNode& node = draft.node;
  node.protocol = "vmess";
  KN_ASSIGN_OR_RETURN(node.host, subscriptionHostname(get("add")));
  KN_TRY(storableHost(node.host));
  KN_ASSIGN_OR_RETURN(node.port, subscriptionPort(get("port")));
  KN_ASSIGN_OR_RETURN(node.credential, subscriptionCredential(get("id")));

  node.name = numbered("VMess ", index);
  // A missing, empty or non-string `ps` keeps the numbered name; a non-empty string that fails the
  // field check refuses the whole link.
  if (const JSONValue* ps = get("ps");
      ps != nullptr && ps->isString() && !ps->stringValue().empty()) {
    KN_ASSIGN_OR_RETURN(node.name, subscriptionField(ps, 256));
  }

  const JSONValue* aid = get("aid");
  const JSONValue* scy = get("scy");
  const JSONValue* allowInsecure = get("allowInsecure");
  const bool aidZero = aid == nullptr || aid->isNull() || subscriptionJSString(aid) == "0";
  // An absent or empty `scy` passes and is stored as "auto" below. A JSON null is present but not
  // a string, so it leads to the incompatibility reason.
  const bool scyAllowed =
      scy == nullptr || (scy->isString() &&
                         (scy->stringValue() == "auto" || scy->stringValue() == "aes-128-gcm" ||
                          scy->stringValue() == "chacha20-poly1305" || scy->stringValue().empty()));
  // Certificate checks must be plainly left on: only an absent member, false, the string "0" or a
  // number equal to zero counts as off. Any other present value, such as null, "" or "false",
  // keeps this flag false and makes the node incompatible.
  bool insecureOff = allowInsecure == nullptr;
  if (allowInsecure != nullptr) {
    if (allowInsecure->isBoolean()) {
      insecureOff = !allowInsecure->booleanValue();
    } else if (allowInsecure->isString()) {
      insecureOff = allowInsecure->stringValue() == "0";
    } else if (allowInsecure->isNumber()) {
      auto d = jsonNumberDouble(allowInsecure->numberText());
      insecureOff = d && *d == 0;
    }
  }
  const JSONValue* type = get("type");
  if (!aidZero || !isText(get("net"), "ws") || !isText(get("tls"), "tls") || !scyAllowed ||
      (jsTruthy(type) && !isText(type, "none")) || jsTruthy(get("alpn")) || !insecureOff ||
      jsTruthy(get("pcs"))) {
    draft.reason = kReasonVMessTemplate;
  }

  node.method = jsTruthy(scy) ? subscriptionJSString(scy) : std::string("auto");
  // These are set whatever `net` and `tls` say. A link that asked for something else already has
  // its reason from the check above, so it can't end up compatible.
  node.transport = "ws";
  node.security = "tls";
  // The two fields fall back in different orders. With `sni` s, `host` h and `add` a, the TLS name
  // is s and the WebSocket host is h; without `host`, both become s; with `add` alone, both become
  // a.
  KN_ASSIGN_OR_RETURN(node.sni,
                      subscriptionField(firstTruthy(object, {"sni", "host", "add"}), 256));
  KN_ASSIGN_OR_RETURN(node.wsHost,
                      subscriptionField(firstTruthy(object, {"host", "sni", "add"}), 256));
  if (const JSONValue* path = get("path"); jsTruthy(path)) {
    KN_ASSIGN_OR_RETURN(node.wsPath, subscriptionField(path, 2048));
  } else {
    node.wsPath = std::string(1, '/');
  }
  if (const JSONValue* fp = get("fp"); jsTruthy(fp)) {
    KN_ASSIGN_OR_RETURN(node.fingerprint, subscriptionField(fp, 256));
  }
  return finish(std::move(draft), options);
}

// The user part comes in two forms: "method:password" in the open, or the base64 of that same
// text. An empty password after the colon is treated like no password, so the user part is then
// decoded as base64.
Status fillShadowsocks(Draft& draft, const ShareURL& url) {
  ProxyNode& node = draft.node;
  node.protocol = "shadowsocks";
  std::string text;
  if (url.password && !url.password->empty()) {
    text = url.user + ":" + *url.password;
  } else {
    KN_ASSIGN_OR_RETURN(std::string bytes, DecodeBase64(url.user));
    KN_ASSIGN_OR_RETURN(text, subscriptionUTF8(std::move(bytes)));
  }
  // Only the first colon separates, so a password may hold colons itself: "aes-256-gcm:a:b" gives
  // the method aes-256-gcm and the credential a:b. An empty method is refused.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return kInvalid;
  node.method = text.substr(0, colon);
  KN_ASSIGN_OR_RETURN(node.credential,
                      subscriptionField(std::string_view(text).substr(colon + 1), 1024));
  // An unknown cipher does not refuse the link: the node keeps the method it named and is marked
  // incompatible.
  if (!oneOf(*node.method, kShadowsocksMethods)) draft.reason = kReasonShadowsocksCipher;
  draft.templateName = kTemplateShadowsocksAEAD;
  return okStatus();
}

// VLESS and Trojan share their query rules.
Status fillVLESSOrTrojan(Draft& draft, const ShareURL& url, const LinkQuery& q) {
  ProxyNode& node = draft.node;
  const bool trojan = url.scheme == "trojan";
  // The credential is the user part alone, so a second, password part has no meaning in these
  // links.
  if (url.password && !url.password->empty()) return kInvalid;
  node.protocol = url.scheme;
  if (trojan) {
    KN_ASSIGN_OR_RETURN(node.credential, subscriptionField(url.user, 1024));
  } else {
    KN_ASSIGN_OR_RETURN(node.credential, subscriptionCredential(url.user));
  }
  using P = LinkParam;
  const std::string_view security = q.has(P::security) ? q(P::security) : (trojan ? "tls" : "none");
  // Other values leave the node at "none"; the next check then gives it a reason.
  if (security == "tls" || security == "reality") node.security = std::string(security);
  const std::string_view type = q(P::type).empty() ? "tcp" : q(P::type);
  // Trojan is accepted with TLS only, VLESS with TLS or REALITY, and both over plain TCP.
  // `encryption` may be absent or "none", but an empty value counts as unsupported.
  if (type != "tcp" || (security != "tls" && security != "reality") ||
      (trojan && security != "tls") || (q.has(P::encryption) && q(P::encryption) != "none")) {
    draft.reason = kReasonTransportSecurity;
  }

  std::string_view sniSource = !q(P::sni).empty()    ? q(P::sni)
                               : !q(P::peer).empty() ? q(P::peer)
                                                     : std::string_view(node.host);
  KN_ASSIGN_OR_RETURN(node.sni, subscriptionField(sniSource, 256));
  node.flow = std::string(q(P::flow));

  // When `peer` and `sni` are both given and differ, `sni` has already been stored, and the node
  // is kept only as incompatible.
  if (!q(P::peer).empty() && !q(P::sni).empty() && q(P::peer) != q(P::sni)) {
    draft.reason = kReasonServerNameConflict;
  }
  // These switches pass when absent, empty, "0" or "false"; any other text, "no" included, counts
  // as on.
  auto offValue = [](std::string_view v) { return v.empty() || v == "0" || v == "false"; };
  if (!q(P::host).empty() || !q(P::path).empty() || !q(P::serviceName).empty() ||
      !q(P::pcs).empty() || (!q(P::headerType).empty() && q(P::headerType) != "none") ||
      (!q(P::quicSecurity).empty() && q(P::quicSecurity) != "none") || !offValue(q(P::insecure)) ||
      !offValue(q(P::allowInsecure))) {
    draft.reason = kReasonParameter;
  }
  // VLESS may carry this one flow or none, while Trojan may carry none at all.
  if ((!node.flow->empty() && *node.flow != "xtls-rprx-vision") ||
      (trojan && !node.flow->empty())) {
    draft.reason = kReasonFlow;
  }
  if (q.has(P::fp)) {
    KN_ASSIGN_OR_RETURN(node.fingerprint, subscriptionField(q(P::fp), 256));
    draft.namedFingerprint = true;
  }
  // A Trojan link with REALITY also comes through here and gets the VLESS template name, but the
  // transport check above has already given it a reason, so it stays incompatible.
  if (security == "reality") {
    KN_ASSIGN_OR_RETURN(node.publicKey, subscriptionField(q(P::pbk), 256));
    node.shortId = std::string(q(P::sid));
    const std::string& key = *node.publicKey;
    // An absent `pbk` reads as empty and fails the length test, so a REALITY link can't pass
    // without a key.
    const bool keyForm = key.size() == 43 && std::all_of(key.begin(), key.end(), [](char c) {
                           return isAlpha(c) || isDigit(c) || c == '_' || c == '-';
                         });
    const std::string& sid = *node.shortId;
    // An even number of hex digits, 16 at most. An empty short id passes, "6ba7" passes and "6ba"
    // does not.
    const bool sidForm =
        sid.size() % 2 == 0 && sid.size() <= 16 && std::all_of(sid.begin(), sid.end(), [](char c) {
          const char l = lowerASCII(c);
          return isDigit(l) || (l >= 'a' && l <= 'f');
        });
    if (!keyForm || !sidForm) return kInvalid;
    draft.templateName = kTemplateVLESSReality;
  } else {
    // REALITY fields under another security contradict the link itself, so even empty ones refuse
    // it.
    if (q.has(P::pbk) || q.has(P::sid)) return kInvalid;
    draft.templateName = trojan ? kTemplateTrojanTLS : kTemplateVLESSTLS;
  }
  return okStatus();
}

// Handles ss, vless and trojan links. The parts common to them are checked here, then the scheme's
// own step fills in the credential and the security fields.
Result<ParsedLink> parseURLForm(std::string_view line, std::int64_t index,
                                const SubscriptionOptions& options) {
  // Declared outside the `if` because `text`, and the views `url` holds into it, may refer to this
  // buffer until the function returns.
  std::string cleaned;
  std::string_view text = line;
  if (std::any_of(line.begin(), line.end(),
                  [](char c) { return c == '\t' || c == '\r' || c == '\n'; })) {
    cleaned.reserve(line.size());
    for (char c : line) {
      if (c != '\t' && c != '\r' && c != '\n') cleaned.push_back(c);
    }
    text = cleaned;
  }
  KN_ASSIGN_OR_RETURN(ShareURL url, parseShareURL(text));
  // Rejects percent-encoded hosts, and with them addresses that carry a zone, since a zone follows
  // a percent sign.
  if (url.hostPart.find('%') != std::string_view::npos) return kInvalid;
  KN_ASSIGN_OR_RETURN(QueryMembers query, subscriptionQuery(url.rawQuery));
  const bool shadowsocks = url.scheme == "ss";
  // Set only for vless and trojan, and read only on that same branch below. It points into
  // `query`, so both live to the end of the function.
  std::optional<LinkQuery> linkQuery;
  if (shadowsocks) {
    if (!query.empty()) return kInvalid;
  } else {
    KN_ASSIGN_OR_RETURN(linkQuery, LinkQuery::of(query));
  }

  Draft draft{defaultNode(index, options), std::nullopt, {}, false};
  ProxyNode& node = draft.node;
  KN_ASSIGN_OR_RETURN(node.host, subscriptionHostname(canonicalURLHost(url.hostPart)));
  // No scheme has a default port here, so a link without one is refused.
  if (!url.port) return kInvalid;
  KN_ASSIGN_OR_RETURN(node.port, subscriptionPort(*url.port));
  node.name = numbered("节点 ", index);
  // The fragment is the display name. When there is a fragment at all, it must pass the field
  // check; the numbered name serves only links without one.
  if (url.fragment) {
    if (!wellFormedUTF8(*url.fragment)) return kInvalid;
    KN_ASSIGN_OR_RETURN(node.name, subscriptionField(*url.fragment, 256));
  }
  const std::string path = subscriptionURLPath(url.path);
  if (!path.empty() && path != "/") return kInvalid;
  if (!wellFormedUTF8(url.user) || (url.password && !wellFormedUTF8(*url.password)))
    return kInvalid;

  if (shadowsocks) {
    KN_TRY(fillShadowsocks(draft, url));
  } else {
    KN_TRY(fillVLESSOrTrojan(draft, url, *linkQuery));
  }
  return finish(std::move(draft), options);
}

// Keeps links of known but unsupported schemes visible as incompatible nodes. Nothing past the
// scheme is interpreted, only checked to be non-empty and free of white space; a scheme outside
// the list is an error, so the line ends up quarantined.
Result<ParsedLink> parsePlaceholder(std::string_view line, std::int64_t index,
                                    const SubscriptionOptions& options) {
  const std::size_t schemeLength = linkSchemeLength(line);
  if (schemeLength == 0) return kInvalid;
  std::string scheme(line.substr(0, schemeLength));
  for (char& c : scheme) c = lowerASCII(c);
  if (!oneOf(scheme, kPlaceholderSchemes)) return kInvalid;
  std::string_view rest = line.substr(schemeLength + 3);
  if (rest.empty() || containsScriptSpace(rest)) return kInvalid;

  ParsedLink link;
  link.node = defaultNode(index, options);
  link.node.name = numbered("不兼容节点 ", index);
  link.node.compatible = false;
  link.node.incompatibility = std::string(kReasonUnsupportedScheme);
  link.connectionText = JSString(line);
  // The hash covers the whole line, display name included, so two such links that differ only in
  // their name stay separate nodes.
  KN_ASSIGN_OR_RETURN(link.node.id, subscriptionHash(link.connectionText));
  link.node.connectionFingerprint = link.node.id;
  return link;
}

}  // namespace

Result<ParsedLink> parseShareLink(std::string_view line, std::int64_t index,
                                  const SubscriptionOptions& options) {
  // A text never has more UTF-16 units than bytes, so only long lines need counting.
  if (line.size() > kShareLinkMaxUnits && jsUTF16Length(line) > kShareLinkMaxUnits) {
    return kInvalid;
  }
  if (startsWithLower(line, "vmess://")) return parseVMess(line, index, options);
  if (startsWithLower(line, "vless://") || startsWithLower(line, "trojan://") ||
      startsWithLower(line, "ss://")) {
    return parseURLForm(line, index, options);
  }
  return parsePlaceholder(line, index, options);
}

Result<ProxyNode> parseSubscriptionLine(std::string_view line, std::int64_t index,
                                        const SubscriptionOptions& options) {
  KN_ASSIGN_OR_RETURN(ParsedLink link, parseShareLink(line, index, options));
  return std::move(link.node);
}

SubscriptionOptions subscriptionOptionsFor(const BuildConfig& build, bool authoritativeEmpty) {
  SubscriptionOptions options;
  options.capabilities = build.protocolCapabilities;
  // Outside the "test" environment the trial flag has no effect, and only the build's own
  // confirmation counts.
  options.confirmed = build.nodeCapabilitiesConfirmed ||
                      (build.environment == "test" && build.allowUnverifiedNodeTrials);
  options.authoritativeEmpty = authoritativeEmpty;
  options.source = build.adapterId;
  return options;
}

// The returned lines are views, either into `body` or into `split.decoded`, so the caller must
// keep `body` alive while using them. An empty result is possible only for a blank body with
// `authoritativeEmpty` set; every other body without lines is an error.
Result<SubscriptionLines> splitSubscription(std::string_view body, bool authoritativeEmpty) {
  SubscriptionLines split;
  if (body.size() > kSubscriptionBodyMaxBytes || !wellFormedUTF8(body)) return kInvalid;
  const std::string_view trimmed = trimUTF8(body);
  if (trimmed.empty()) {
    if (!authoritativeEmpty) return kInvalid;
    return split;
  }

  std::string_view text = trimmed;
  // A colon is not in the base64 alphabet, so a body with "://" in it can't be a base64 wrapper
  // and is read as plain links.
  if (trimmed.find("://") == std::string_view::npos) {
    // Panels wrap the base64 text in lines.
    KN_ASSIGN_OR_RETURN(std::string bytes, decodeLenientBase64(trimmed, true));
    if (!wellFormedUTF8(bytes)) return kInvalid;
    // Held on the heap because the lines point into it: moving the result moves only the pointer,
    // while moving a short string held directly could relocate its characters.
    split.decoded = std::make_unique<const std::string>(std::move(bytes));
    text = *split.decoded;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark
  }
  if (text.size() > kSubscriptionDecodedMaxBytes) return kInvalid;
  if (const std::size_t lead = leadingSpace(text); lead < text.size() && text[lead] == '<') {
    return kInvalid;  // an HTML page (a login or error page) instead of a subscription
  }

  // With a newline at the very end, `start` equals the size for one last empty line, which is
  // skipped; without one, `start` goes past the size and the loop ends. A carriage return before
  // the newline is removed by the trim.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimUTF8(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    // One line that doesn't even look like a link fails the whole body, whereas a link that only
    // fails to parse is quarantined later.
    if (linkSchemeLength(line) == 0) return kInvalid;
    // Tested before the push, so exactly the maximum is accepted and one line more refuses the
    // body instead of cutting it short.
    if (split.lines.size() == kSubscriptionMaxNodes) return kInvalid;
    split.lines.push_back(line);
  }
  if (split.lines.empty()) return kInvalid;
  return split;
}

// Parses line by line, so one bad link doesn't lose the rest, but a list in which no line gives a
// node is an error. The context is checked before each line so that cancelling takes effect
// midway.
Result<ParsedNodes> ParseSubscription(const Context& ctx, std::string_view body,
                                      const SubscriptionOptions& options) {
  KN_TRY(ctx.check());
  KN_ASSIGN_OR_RETURN(SubscriptionLines split, splitSubscription(body, options.authoritativeEmpty));
  if (split.lines.empty()) {
    ParsedNodes empty;
    empty.authoritativeEmpty = true;
    return empty;
  }
  const std::vector<std::string_view>& lines = split.lines;

  ParsedNodes result;
  // Views of the ids held by `result.nodes`, whose storage never moves after this reserve, and
  // the position of the node holding each.
  result.nodes.reserve(lines.size());
  std::unordered_map<std::string_view, std::size_t> taken;
  taken.reserve(lines.size());
  // Notices that gave their id up to a later server; removed once the loop is done.
  std::vector<bool> displaced;
  for (std::size_t j = 0; j < lines.size(); ++j) {
    KN_TRY(ctx.check());
    const auto index = static_cast<std::int64_t>(j);
    auto link = parseShareLink(lines[j], index, options);
    if (!link.ok()) {
      // `index` counts the non-blank lines from zero, not the raw lines of the body.
      result.quarantined.push_back(QuarantinedNode{index, std::string(kQuarantineReason)});
      continue;
    }
    // The first link with an id wins, except over a notice: panels that list account notices as
    // nodes copy a real server's connection fields under the notice's name, and the notice is
    // dropped later, so holding the id would lose the server itself.
    if (auto holder = taken.find(link->node.id); holder != taken.end()) {
      // The newcomer is dropped unless the holder is a notice and the newcomer is not. With notice
      // A, server B and server C all sharing one id, B displaces A, C is dropped as a duplicate of
      // B, and only B remains.
      if (!isNotice(result.nodes[holder->second].name) || isNotice(link->node.name)) continue;
      if (displaced.empty()) displaced.resize(lines.size(), false);
      // The notice is only marked, not erased: the map's key still views its id, and erasing it
      // would also shift the positions stored in the map.
      displaced[holder->second] = true;
      holder->second = result.nodes.size();
      result.nodes.push_back(std::move(link->node));
      continue;
    }
    result.nodes.push_back(std::move(link->node));
    // The key is taken from the stored node after the push, because the id in `link` has just been
    // moved away.
    taken.emplace(result.nodes.back().id, result.nodes.size() - 1);
  }
  if (!displaced.empty()) {
    taken.clear();  // its views point into the nodes about to move
    std::size_t kept = 0;
    for (std::size_t i = 0; i < result.nodes.size(); ++i) {
      if (displaced[i]) continue;
      if (kept != i) result.nodes[kept] = std::move(result.nodes[i]);
      ++kept;
    }
    result.nodes.erase(result.nodes.begin() + static_cast<std::ptrdiff_t>(kept), result.nodes.end());
  }
  if (result.nodes.empty()) return kInvalid;
  return result;
}

// Filters by display name and fills in the region from a leading flag. The list may come out
// empty, which is not an error here.
ParsedNodes UsableNodes(ParsedNodes parsed) {
  // Kept nodes are compacted in place, so a list with nothing to drop moves nothing.
  std::vector<ProxyNode>& nodes = parsed.nodes;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ProxyNode& node = nodes[i];
    if (isNotice(node.name)) continue;
    std::string region = NodeRegion(node.name);
    if (region == "CN") continue;
    if (!region.empty()) node.region = std::move(region);
    // The test also prevents moving a node onto itself, which could lose its contents.
    if (kept != i) nodes[kept] = std::move(node);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  return parsed;
}

// Reads the two-letter region from a flag emoji at the very start of the name, as flags are two
// regional indicator characters. U+1F1EF is 9 past the first, giving J, and U+1F1F5 is 15 past it,
// giving P. A name such as "JP 01", or one with a space before the flag, gives an empty text.
std::string NodeRegion(std::string_view name) {
  constexpr char32_t kFirst = 0x1F1E6;  // REGIONAL INDICATOR SYMBOL LETTER A
  constexpr char32_t kLast = 0x1F1FF;   // ... LETTER Z
  std::string region;
  std::size_t pos = 0;
  for (int i = 0; i < 2; ++i) {
    if (pos >= name.size()) return {};
    const Rune r = decodeRune(name, pos);
    if (r.value < kFirst || r.value > kLast) return {};
    region.push_back(static_cast<char>('A' + (r.value - kFirst)));
    pos += r.length;
  }
  return region;
}

namespace detail {
namespace {

// Shared by the waiting caller and the worker, so it lives until the later of the two lets go.
// `result` is filled before `done` fires.
struct ParseJob {
  Mutex mu;
  std::optional<Result<ParsedNodes>> result KN_GUARDED_BY(mu);
  Signal done;
};

}  // namespace

// Runs `work` on the worker group and waits until it finishes or the bound ends. On a timeout the
// call returns at once, and the worker winds down by itself when it notices the cancelled context.
Result<ParsedNodes> runParseWithin(const Context& ctx, Clock& clock, TaskGroup& workers,
                                   ParseWork work, Duration bound) {
  CancelSource bounded(ctx, clock, bound);
  if (bounded.context().done()) return ErrorCode::CANCELLED;
  auto job = std::make_shared<ParseJob>();
  // Everything the worker touches is its own: the job, the work (with what it captured) and a
  // handle on the bounded context, which stays valid after this call has returned.
  const bool started = workers.spawn(
      [job, work = std::move(work), parseCtx = bounded.context()](const Context& groupCtx) {
        // The work ends early when either the caller's bound or the group's stop comes first.
        CancelSource either(groupCtx);
        DoneRegistration link = parseCtx.onDone([&either] { either.cancel(); });
        Result<ParsedNodes> result = withoutExceptions(
            ErrorCode::SUBSCRIPTION_INVALID, [&] { return work(either.context()); });
        // Ends the registration, whose callback refers to the local `either`, before the result is
        // handed over.
        link.reset();
        {
          MutexLock lock(job->mu);
          job->result.emplace(std::move(result));
        }
        // Fired after the lock is released, so the woken caller doesn't have to wait for the
        // mutex.
        job->done.fire();
      });
  if (!started) return ErrorCode::CANCELLED;
  const bool finished = waitEither(job->done.asContext(), bounded.context());
  // A result that arrives as the bound runs out is discarded too, so a caller whose context has
  // ended never receives nodes.
  if (!finished || bounded.context().done()) return ErrorCode::CANCELLED;
  MutexLock lock(job->mu);
  return std::move(*job->result);
}

}  // namespace detail

// The body comes as a shared pointer and the options by value because the worker may outlast this
// call, and the split lines are views into the body. The bound covers both the parsing and the
// filtering.
Result<ParsedNodes> ParseSubscriptionWithin(const Context& ctx, Clock& clock, TaskGroup& workers,
                                            std::shared_ptr<const std::string> body,
                                            SubscriptionOptions options, Duration bound) {
  if (body == nullptr) return kInvalid;
  return detail::runParseWithin(
      ctx, clock, workers,
      [body = std::move(body),
       options = std::move(options)](const Context& parseCtx) -> Result<ParsedNodes> {
        KN_ASSIGN_OR_RETURN(ParsedNodes parsed, ParseSubscription(parseCtx, *body, options));
        return UsableNodes(std::move(parsed));
      },
      bound);
}

}  // namespace kestrove::desktop
