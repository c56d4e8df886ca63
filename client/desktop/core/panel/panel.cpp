/*
 * Turns the panel's HTTP answers into sessions, accounts, subscription URLs and node bodies. An
 * API call gets its URL from `endpointURL`, goes out through `transport_`, has its status judged
 * and only then has its body parsed, so a failed status is never reported as a malformed answer.
 * `Login` obtains a token and at once reads the account with it; `FetchAccount` combines two reads
 * made with that token; both pass the data to `NormalizeAccount`, which settles identity and
 * derives the account's states. `FetchSubscriptionDescriptor` produces the rewritten URL that
 * `FetchNodes` later takes. The value rules in between are free functions without state, and the
 * adapter keeps nothing from one call to the next.
 */
#include "client/desktop/core/panel/panel.h"

#include <unicode/uchar.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "client/base/civil_time.h"
#include "client/base/encoding.h"
#include "client/base/js_text.h"
#include "client/base/strict_json.h"
#include "client/base/text.h"
#include "client/base/uuid.h"
#include "client/desktop/core/common/decimal_text.h"
#include "client/desktop/core/common/errors.h"
#include "client/desktop/core/common/validation.h"
#include "client/desktop/core/common/url.h"

namespace kestrove::desktop {
namespace {

// Above this, neighbouring integers share a double (2^53 + 1 reads as 2^53), so two different ids
// or byte counts could look the same.
constexpr double kMaxSafeNumber = 9007199254740991.0;  // 2^53 - 1
// 10000-01-01T00:00:00Z: expiry times from here on are not believed.
constexpr double kExpiryLimitSeconds = 253402300800.0;
// The ECMAScript limit for a Date, 100 million days either side of 1970.
constexpr std::int64_t kMaxScriptTimeMs = 8'640'000'000'000'000;
constexpr std::size_t kMaxSessionIdLength = 128;

Error controlUnavailable() {
  return NewAppError(ErrorCode::CONTROL_UNAVAILABLE);
}

// An infinity would pass, since it equals its own truncation; callers hand in values from
// `jsNumeric`, which has already dropped those.
bool isInteger(double d) {
  return std::trunc(d) == d;
}

// Compares by value, so 1 and 1.0 both match 1, while the text "1", null and an absent member
// match no number at all.
bool numberEquals(const JSONValue* v, double expected) {
  const std::optional<double> d = jsNumeric(v);
  return d && *d == expected;
}

bool isTrue(const JSONValue* v) {
  return v != nullptr && v->isBoolean() && v->booleanValue();
}
// Not the negation of `isTrue`: an absent member, null or a number is neither, which lets callers
// tell "no" from "unknown".
bool isFalse(const JSONValue* v) {
  return v != nullptr && v->isBoolean() && !v->booleanValue();
}

// At least one character must follow the prefix, so "/api/" alone fails. Leaving out ".", "%", "?"
// and "#" means a path can hold no dot segments, escapes, query or fragment when it is appended to
// a base URL.
bool isApiPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  if (path.size() <= kPrefix.size() || path.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : path.substr(kPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ^[a-zA-Z0-9-]{1,128}$
bool isSessionId(std::string_view text) {
  if (text.empty() || text.size() > kMaxSessionIdLength) return false;
  for (char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A text the panel may hand back as a token or URL: at most 8192 UTF-16 units.
bool withinPanelTextLimit(std::string_view text) {
  // A UTF-16 unit never takes less than one byte.
  return text.size() <= kPanelTextMaxUnits || jsUTF16Length(text) <= kPanelTextMaxUnits;
}

// A token ends up in the "authorization" header, where a line break would end the header's value
// early.
bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// ---- Form-encoded queries --------------------------------------------------------------------

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space and %XX a byte; a malformed escape empties the whole part.
std::string formDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 2 reaches the size
      // 3, so the part is refused before anything is read past its end.
      if (i + 2 >= text.size()) return {};
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return {};
      // The byte goes straight to the output and is not looked at again: "%2B" gives 2 * 16 + 11 =
      // 43, a literal "+", not a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Works on bytes, so a character outside ASCII becomes several escapes: "é" in UTF-8 is C3 A9 and
// comes out as "%C3%A9".
void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where plain `char` is signed, bytes from 0x80 up are negative, and `c >> 4` would then index
    // outside `kHex`.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

// ---- Requests ----------------------------------------------------------------------------------

struct LoginBody {
  std::string email;
  std::string password;
  static constexpr auto jsonFields() {
    return std::tuple{
        jsonField("email", &LoginBody::email),
        jsonField("password", &LoginBody::password),
    };
  }
};

// Carries the id that `tokenSessionId` took from the token; the token itself goes in the header,
// not in the body.
struct LogoutBody {
  std::string session_id;
  static constexpr auto jsonFields() {
    return std::tuple{jsonField("session_id", &LogoutBody::session_id)};
  }
};

// The server-side session id inside a three-part token ("header.payload.signature"): the
// payload's member "session". The signature is the panel's to check, not ours.
Result<std::string> tokenSessionId(std::string_view token) {
  // Exactly two dots are required; a token with fewer or more parts is refused before any
  // decoding.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return controlUnavailable();
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return controlUnavailable();
  if (token.find('.', second + 1) != std::string_view::npos) return controlUnavailable();
  // For "aa.bb.cc" the dots are at 2 and 5, so this takes 5 - 2 - 1 = 2 characters from position
  // 3: "bb".
  std::string_view payload = token.substr(first + 1, second - first - 1);
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // This form takes no padding, which is why trailing "=" signs are stripped first; a token
  // written with or without them decodes alike.
  Result<std::string> decoded = base64Decode(payload, Base64Form::UrlUnpadded);
  if (!decoded.ok()) return controlUnavailable();
  KN_ASSIGN_OR_RETURN(JSONValue claims, StrictJSON(*decoded, kPanelAnswerMaxBytes));
  const JSONValue* session = claims.find("session");
  if (session == nullptr || !session->isString() || !isSessionId(session->stringValue())) {
    return controlUnavailable();
  }
  return session->stringValue();
}

// Login's account id: a non-empty text or a safe integer, as its script text.
Result<std::string> loginAccountId(const JSONValue* id) {
  // Text is kept exactly as sent, so "007" stays "007", whereas a number goes through its script
  // form and 42.0 becomes "42". `NormalizeAccount` converts the id it compares in the same way, so
  // the two agree.
  if (id != nullptr && id->isString() && !id->stringValue().empty()) return id->stringValue();
  if (const std::optional<double> d = jsNumeric(id);
      d && isInteger(*d) && std::fabs(*d) <= kMaxSafeNumber) {
    return jsValueString(id);
  }
  return controlUnavailable();
}

}  // namespace

// ---- Contract ----------------------------------------------------------------------------------

Status PanelContract::Validate() const {
  // `endpointURL` relies on the leading "/" checked here: it drops one from the end of the base
  // and joins the two without adding any.
  if (!isApiPath(loginPath) || !isApiPath(accountPath) || !isApiPath(descriptorPath)) {
    return NewAppError(ErrorCode::INVALID_INPUT);
  }
  if (logoutPath && !isApiPath(*logoutPath)) return NewAppError(ErrorCode::INVALID_INPUT);
  if (authPrefix != "" && authPrefix != "Bearer ") return NewAppError(ErrorCode::INVALID_INPUT);
  // `NormalizeAccount` multiplies the expiry by 1000 to get milliseconds, which is right for
  // seconds only.
  if (expiryUnit != "seconds") return NewAppError(ErrorCode::INVALID_INPUT);
  return okStatus();
}

// ---- Value rules -------------------------------------------------------------------------------

// A panel answer read by the strict reader; a refusal is the panel failing to answer.
Result<JSONValue> panelAnswer(std::string_view body) {
  Result<JSONValue> top = StrictJSON(body, kPanelAnswerMaxBytes);
  // Wrapping gives callers the one code they act on and keeps the reader's error as its cause.
  if (!top.ok()) return Error::wrap(ErrorCode::CONTROL_UNAVAILABLE, std::move(top).error());
  return top;
}

Result<JSONValue> panelData(std::string_view body) {
  KN_ASSIGN_OR_RETURN(JSONValue top, panelAnswer(body));
  const JSONValue* data = top.find("data");
  if (data == nullptr || !data->isObject()) return controlUnavailable();
  // `data` points into `top`, which dies on return, so the object is copied out.
  return *data;
}

// Recursive for arrays: [1, null, "a"] gives "1,,a" and [[1, 2], 3] gives "1,2,3". The result does
// not show the original kind, so the number 42 and the text "42" come out alike, as do null and
// the text "null"; use `jsStrictEqual` where that matters.
std::string jsValueString(const JSONValue* value) {
  if (value == nullptr) return "undefined";
  switch (value->kind()) {
    case JSONValue::Kind::kNull:
      return "null";
    case JSONValue::Kind::kBoolean:
      return value->booleanValue() ? "true" : "false";
    case JSONValue::Kind::kNumber:
      return jsNumberString(value->numberText());
    case JSONValue::Kind::kString:
      return value->stringValue();
    case JSONValue::Kind::kArray: {
      std::string joined;
      bool first = true;
      for (const JSONValue& item : value->items()) {
        if (!first) joined.push_back(',');
        first = false;
        if (!item.isNull()) joined.append(jsValueString(&item));
      }
      return joined;
    }
    case JSONValue::Kind::kObject:
      return "[object Object]";
  }
  return {};
}

std::optional<double> jsNumeric(const JSONValue* value) {
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  const std::string& text = value->numberText();
  // The text is checked against the JSON grammar before conversion, and the finite check after it
  // removes numbers too large for a double, such as 1e400.
  if (!jsonNumberGrammar(text)) return std::nullopt;
  const std::optional<double> d = jsonNumberDouble(text);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

bool jsStrictEqual(const JSONValue* a, const JSONValue* b) {
  // Comes first because the kinds are read through both pointers below; two absent members are
  // equal, and an absent one differs from null.
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case JSONValue::Kind::kNull:
      return true;
    case JSONValue::Kind::kBoolean:
      return a->booleanValue() == b->booleanValue();
    case JSONValue::Kind::kNumber: {
      // A text that reads as no number stands for NaN, which equals nothing.
      const std::optional<double> x = jsNumeric(a);
      const std::optional<double> y = jsNumeric(b);
      return x && y && *x == *y;
    }
    case JSONValue::Kind::kString:
      return a->stringValue() == b->stringValue();
    case JSONValue::Kind::kArray:
    case JSONValue::Kind::kObject:
      return false;
  }
  return false;
}

std::optional<std::string> byteCount(const JSONValue* value) {
  if (value == nullptr) return std::nullopt;
  // Text keeps every digit because it is never turned into a double: "9007199254740993" passes
  // unchanged, while the same amount sent as a number is above 2^53 - 1 and is refused.
  if (value->isString()) {
    if (matchesByteCount(value->stringValue())) return value->stringValue();
    return std::nullopt;
  }
  // The value counts, not the spelling: 1e3 and 1000.0 both give "1000", while 1.5 and -1 give
  // nothing. The range check also keeps the cast to an unsigned integer below well defined.
  const std::optional<double> d = jsNumeric(value);
  if (!d || !isInteger(*d) || *d < 0 || *d > kMaxSafeNumber) return std::nullopt;
  // -0 passes as 0.
  return decimalOf(static_cast<std::uint64_t>(*d));
}

std::optional<std::string> isoTime(std::int64_t ms) {
  if (ms > kMaxScriptTimeMs || ms < -kMaxScriptTimeMs) return std::nullopt;
  return formatUTC(ms, UTCFraction::kMillis);
}

bool equalSimpleFold(std::string_view a, std::string_view b) {
  // Each text has its own position because characters that fold alike may differ in length: "K"
  // takes one byte and the Kelvin sign U+212A three, yet both fold to "k".
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune x = decodeRune(a, i);
    const Rune y = decodeRune(b, j);
    // A length of 1 marks a byte that could not be decoded; a genuine U+FFFD in the text takes
    // three bytes and is compared as an ordinary character.
    const bool badX = x.value == kReplacementChar && x.length == 1;
    const bool badY = y.value == kReplacementChar && y.length == 1;
    if (badX || badY) {
      if (!(badX && badY && a[i] == b[j])) return false;
    } else if (x.value != y.value) {
      // Surrogate units are not characters; ICU leaves them as they are.
      const auto fx =
          static_cast<char32_t>(u_foldCase(static_cast<UChar32>(x.value), U_FOLD_CASE_DEFAULT));
      const auto fy =
          static_cast<char32_t>(u_foldCase(static_cast<UChar32>(y.value), U_FOLD_CASE_DEFAULT));
      if (fx != fy) return false;
    }
    i += x.length;
    j += y.length;
  }
  // Both texts must be used up, otherwise "ann" would equal "anna".
  return i == a.size() && j == b.size();
}

std::string queryWithEmptyFlag(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  bool flagSeen = false;
  std::size_t start = 0;
  // The `<=` gives an empty query, or one ending in "&", a last empty piece, which is skipped.
  // After the final piece `start` becomes size + 1, which ends the loop. "a=1&&flag=x&b&flag=y"
  // comes out as "a=1&flag=&b=".
  while (start <= rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    const std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Without a "=", `eq` is npos and the whole piece is the name, with an empty value. Names are
    // compared after decoding, so "%66lag" counts as "flag" too.
    std::string name = formDecode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : formDecode(piece.substr(eq + 1));
    if (name == "flag") {
      if (flagSeen) continue;
      flagSeen = true;
      value.clear();
    }
    pairs.emplace_back(std::move(name), std::move(value));
  }
  if (!flagSeen) pairs.emplace_back("flag", "");
  std::string out;
  // Six more bytes cover an appended "&flag="; the text may still grow beyond that where raw bytes
  // become escapes.
  out.reserve(rawQuery.size() + 6);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    if (k != 0) out.push_back('&');
    appendFormEncoded(out, pairs[k].first);
    out.push_back('=');
    appendFormEncoded(out, pairs[k].second);
  }
  return out;
}

// ---- Account -----------------------------------------------------------------------------------

Result<Account> NormalizeAccount(const JSONValue& data, const Session& session,
                                 const PanelContract& contract, std::string_view endpointId,
                                 std::int64_t nowMs) {
  // Member names come from the contract, apart from the "plan" object and its "name". A state that
  // cannot be read becomes "unknown" instead of an error; what fails the call is a wrong identity,
  // a time outside the script's range or a breach of the `Account` rules.
  const PanelFields& f = contract.fields;
  const JSONValue* email = data.find(f.email);
  const JSONValue* banned = data.find(f.banned);
  const JSONValue* planId = data.find(f.planId);
  const JSONValue* expires = data.find(f.expires);

  // Identity: the answer must be about the logged-in account.
  if (email == nullptr || !email->isString()) return controlUnavailable();
  // Compared as script text, so the panel may send the id as 42 or "42" and still match a session
  // holding "42".
  if (jsValueString(data.find(f.accountId)) != session.accountId) return controlUnavailable();
  if (!equalSimpleFold(email->stringValue(), session.email)) return controlUnavailable();

  Account account;
  account.accountId = session.accountId;
  account.email = email->stringValue();

  // Only the numbers 1 and 0 and the two booleans are understood; 2, the text "1", null or an
  // absent member gives "unknown".
  if (numberEquals(banned, 1) || isTrue(banned)) {
    account.banned = "yes";
  } else if (numberEquals(banned, 0) || isFalse(banned)) {
    account.banned = "no";
  } else {
    account.banned = "unknown";
  }

  // Null and 0 both mean no plan, but an absent member does not: it falls through to "unknown", as
  // do a negative number, a fraction or a text.
  const std::optional<double> plan = jsNumeric(planId);
  if ((planId != nullptr && planId->isNull()) || (plan && *plan == 0)) {
    account.hasPlan = "no";
  } else if (plan && isInteger(*plan) && *plan >= 1 && *plan <= kMaxSafeNumber) {
    account.hasPlan = "yes";
  } else {
    account.hasPlan = "unknown";
  }

  // The bounds are tested before the cast to a 64-bit integer. 1738310400 becomes 1738310400000
  // ms, "2025-01-31T08:00:00.000Z"; 0, fractions and values at the limit or above count as
  // "unknown" here.
  const std::optional<double> expiry = jsNumeric(expires);
  if (expiry && *expiry > 0 && *expiry < kExpiryLimitSeconds && isInteger(*expiry)) {
    const std::optional<std::string> at = isoTime(static_cast<std::int64_t>(*expiry) * 1000);
    if (!at) return NewAppError(ErrorCode::INVALID_INPUT);
    account.expiryKind = "finite";
    account.expiresAt = *at;
  } else if (expires != nullptr && expires->isNull() && contract.nullExpiryIsUnlimited) {
    account.expiryKind = "unlimited";
  } else {
    account.expiryKind = "unknown";
  }

  // Amounts stay decimal text from here on, since a text may have up to 30 digits, more than 64
  // bits can hold; hence `decimalAdd` and `decimalCompare`.
  const std::optional<std::string> quota = byteCount(data.find(f.quota));
  const std::optional<std::string> upload = byteCount(data.find(f.upload));
  const std::optional<std::string> download = byteCount(data.find(f.download));
  std::optional<std::string> used;
  // One missing counter leaves the total unset instead of counting as 0, which would make the
  // traffic look smaller than it is.
  if (upload && download) used = decimalAdd(*upload, *download);
  if (!quota) {
    account.quotaKind = "unknown";
  } else if (*quota == "0" && contract.zeroQuotaIsUnlimited) {
    account.quotaKind = "unlimited";
  } else {
    account.quotaKind = "finite";
  }

  // Using exactly the quota counts as exhausted: 60 up and 40 down against 100 gives "yes". A "0"
  // quota that the contract does not call unlimited is finite, so even 0 used is "yes". An
  // unlimited quota gives "no" without needing the counters.
  if (account.quotaKind == "unlimited") {
    account.trafficExhausted = "no";
  } else if (account.quotaKind != "finite" || !used) {
    account.trafficExhausted = "unknown";
  } else if (decimalCompare(*used, *quota) < 0) {
    account.trafficExhausted = "no";
  } else {
    account.trafficExhausted = "yes";
  }

  // A single known reason to refuse decides first, whatever else is unknown. An expiry of 0 is one
  // of them although its kind above is "unknown". "yes" needs every condition below to hold, and
  // anything in between stays "unknown".
  if (account.banned == "yes" || account.hasPlan == "no" || numberEquals(expires, 0)) {
    account.serviceAllowed = "no";
  } else if (contract.activePlanAuthorizesService && account.banned == "no" &&
             account.hasPlan == "yes" && account.trafficExhausted == "no" &&
             (account.expiryKind == "finite" || account.expiryKind == "unlimited")) {
    // Whether the expiry time has passed is the connect gate's to judge, on its own clock.
    account.serviceAllowed = "yes";
  } else {
    account.serviceAllowed = "unknown";
  }

  const JSONValue* planObject = data.find("plan");
  const JSONValue* planName = planObject != nullptr ? planObject->find("name") : nullptr;
  account.planName = planName != nullptr && planName->isString() ? planName->stringValue()
                                                                 : std::string(kDefaultPlanName);

  // The usage is kept even when the quota is unknown or unlimited; the quota itself is stored only
  // when finite.
  account.usedBytes = used;
  if (account.quotaKind == "finite") account.quotaBytes = quota;
  // Set only together with "yes", and names the panel revision whose contract justified that
  // answer.
  if (account.serviceAllowed == "yes") {
    account.authorizationEvidence =
        "deployment-contract:" + contract.branchCommit + ":active-plan-and-quota";
  }
  account.sessionStatus = "valid";
  const std::optional<std::string> observed = isoTime(nowMs);
  if (!observed) return NewAppError(ErrorCode::INVALID_INPUT);
  account.observedAt = *observed;
  account.sourceEndpointId = std::string(endpointId);

  // Must stay last, as it judges the finished record, including the observation time and endpoint
  // id set just above.
  KN_TRY(account.Validate());
  return account;
}

// ---- Adapter -----------------------------------------------------------------------------------

V2BoardAdapter::V2BoardAdapter(BuildConfig config, PanelContract contract,
                               std::shared_ptr<Transport> transport, Clock& clock,
                               RandomSource& random)
    : config_(std::move(config)),
      contract_(std::move(contract)),
      transport_(std::move(transport)),
      clock_(clock),
      random_(random) {}

Result<std::string> V2BoardAdapter::endpointURL(std::string_view endpointId,
                                                std::string_view path) const {
  // Checked before the endpoint lookup, so an unverified contract stops a call before any request
  // is sent.
  if (!contract_.verified) return NewAppError(ErrorCode::CONFIGURATION_REQUIRED);
  for (const APIEndpoint& endpoint : config_.apiEndpoints) {
    if (endpoint.id != endpointId) continue;
    std::string_view base = endpoint.baseUrl;
    // API paths begin with "/", so a base ending in one would otherwise give "//api/".
    if (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url.append(path);
    return url;
  }
  return NewAppError(ErrorCode::CONFIGURATION_REQUIRED);
}

std::string V2BoardAdapter::authorization(std::string_view token) const {
  std::string value = contract_.authPrefix;
  value.append(token);
  return value;
}

// The wall clock is read at the moment of judging; the status, headers and body all go along so
// that the error can be chosen from the whole answer.
Status V2BoardAdapter::judge(const HTTPResponse& response, std::string_view kind) const {
  return RequireSuccess(response.Status, response.Headers, response.Body, kind, clock_.wallMs());
}

Result<JSONValue> V2BoardAdapter::authorizedData(const Context& ctx, std::string_view endpointId,
                                                 std::string_view path,
                                                 std::string_view token) const {
  HTTPRequest request;
  KN_ASSIGN_OR_RETURN(request.URL, endpointURL(endpointId, path));
  request.Headers.emplace("authorization", authorization(token));
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport_->Request(ctx, request));
  KN_TRY(judge(response, kRequestAccount));
  return panelData(response.Body);
}

Result<JSONValue> V2BoardAdapter::readAccount(const Context& ctx, std::string_view endpointId,
                                              std::string_view token) const {
  return authorizedData(ctx, endpointId, contract_.accountPath, token);
}

// The password is used only in the request body and is not kept in the session. Two requests are
// made, and the session is returned only if both succeed and the account read with the new token
// belongs to the typed e-mail.
Result<Session> V2BoardAdapter::Login(const Context& ctx, std::string_view endpointId,
                                      std::string_view email, std::string_view password) {
  HTTPRequest request;
  KN_ASSIGN_OR_RETURN(request.URL, endpointURL(endpointId, contract_.loginPath));
  request.Method = "POST";
  request.Headers.emplace("content-type", "application/json");
  KN_ASSIGN_OR_RETURN(request.Body,
                      EncodeJSON(LoginBody{std::string(email), std::string(password)}));
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport_->Request(ctx, request));
  // The panel answers a wrong password with a server error.
  if (response.Status == 500) return NewAppError(ErrorCode::LOGIN_FAILED);
  KN_TRY(judge(response, kRequestLogin));
  KN_ASSIGN_OR_RETURN(JSONValue answer, panelData(response.Body));

  // The token is checked before its first use, since the account read below already sends it in a
  // header.
  const JSONValue* authData = answer.find("auth_data");
  if (authData == nullptr || !authData->isString() ||
      !withinPanelTextLimit(authData->stringValue()) || hasLineBreak(authData->stringValue())) {
    return NewAppError(ErrorCode::LOGIN_FAILED);
  }

  Session session;
  session.email = std::string(email);
  session.token = authData->stringValue();
  session.generation = newUUID(random_);

  KN_ASSIGN_OR_RETURN(JSONValue data, readAccount(ctx, endpointId, session.token));
  // `NormalizeAccount` compares this id with the very data it was taken from, so at login the
  // e-mail is the identity check that can fail. Later fetches are held to the id stored here.
  KN_ASSIGN_OR_RETURN(session.accountId, loginAccountId(data.find(contract_.fields.accountId)));
  // The account is checked now and fetched again by the first sync.
  KN_TRY(NormalizeAccount(data, session, contract_, endpointId, clock_.wallMs()));
  return session;
}

Result<Account> V2BoardAdapter::FetchAccount(const Context& ctx, std::string_view endpointId,
                                             const Session& session) {
  const PanelFields& f = contract_.fields;
  // Read first because it alone can show a ban, which saves the second request.
  KN_ASSIGN_OR_RETURN(JSONValue info, readAccount(ctx, endpointId, session.token));
  const JSONValue* banned = info.find(f.banned);
  if (numberEquals(banned, 1) || isTrue(banned)) {
    // A banned account gets no subscription: the descriptor would only be refused.
    return NormalizeAccount(info, session, contract_, endpointId, clock_.wallMs());
  }

  // Id and quota are compared as text, so 42 and "42" agree; e-mail, expiry and plan must also
  // match in kind, so 7 and "7" do not, nor do null and an absent member. A difference, for
  // instance when the account changes between the two reads, fails the whole fetch instead of
  // mixing two states.
  KN_ASSIGN_OR_RETURN(JSONValue merged,
                      authorizedData(ctx, endpointId, contract_.descriptorPath, session.token));
  // Both answers must describe the same account and plan.
  if (jsValueString(info.find(f.accountId)) != jsValueString(merged.find(f.accountId)) ||
      !jsStrictEqual(info.find(f.email), merged.find(f.email)) ||
      !jsStrictEqual(info.find(f.expires), merged.find(f.expires)) ||
      !jsStrictEqual(info.find(f.planId), merged.find(f.planId)) ||
      jsValueString(info.find(f.quota)) != jsValueString(merged.find(f.quota))) {
    return controlUnavailable();
  }
  // The account information wins; what only the subscription answer has (traffic used, the
  // plan object) stays.
  merged.mergeMembers(info);
  return NormalizeAccount(merged, session, contract_, endpointId, clock_.wallMs());
}

Result<SubscriptionDescriptor> V2BoardAdapter::FetchSubscriptionDescriptor(
    const Context& ctx, std::string_view endpointId, const Session& session) {
  KN_ASSIGN_OR_RETURN(JSONValue data,
                      authorizedData(ctx, endpointId, contract_.descriptorPath, session.token));
  const JSONValue* url = data.find(contract_.fields.subscriptionUrl);
  if (url == nullptr || !url->isString() || !withinPanelTextLimit(url->stringValue())) {
    return NewAppError(ErrorCode::SUBSCRIPTION_INVALID);
  }
  KN_ASSIGN_OR_RETURN(std::string trusted,
                      TrustedURL(url->stringValue(), config_.trustedSubscriptionOrigins));
  // The normalised form writes a "?" in the path escaped, so the first one starts the query.
  const std::size_t question = trusted.find('?');
  std::string_view query;
  if (question != std::string::npos) query = std::string_view(trusted).substr(question + 1);
  std::string rewritten = trusted.substr(0, question);
  rewritten.push_back('?');
  rewritten.append(queryWithEmptyFlag(query));
  // The last value is `authoritativeEmpty`: an empty body from this URL is not to be taken as a
  // valid empty list.
  return SubscriptionDescriptor{std::move(rewritten), std::string(kSubscriptionFormat), false};
}

// Does not go through `endpointURL`, so neither the endpoint list nor the contract's `verified`
// switch plays a part. The descriptor comes from the caller, so its URL is held to the trusted
// origins again here.
Result<std::string> V2BoardAdapter::FetchNodes(const Context& ctx,
                                               const SubscriptionDescriptor& descriptor) {
  HTTPRequest request;
  // The subscription URL carries its own credential; no authorization header goes with it.
  KN_ASSIGN_OR_RETURN(request.URL, TrustedURL(descriptor.url, config_.trustedSubscriptionOrigins));
  // Set before sending, so the limit travels with the request to the transport.
  request.MaxBytes = kSubscriptionMaxBytes;
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport_->Request(ctx, request));
  KN_TRY(judge(response, kRequestSubscription));
  // A member of a local variable is not moved on return by itself; the explicit move avoids
  // copying a body that may be megabytes long.
  return std::move(response.Body);
}

Status V2BoardAdapter::Logout(const Context& ctx, std::string_view endpointId,
                              const Session& session) {
  // With no logout path this succeeds without contacting the panel, even for a token that holds no
  // session id.
  if (!contract_.logoutPath) return okStatus();
  // Read before the request is built, so a token without a usable id fails without any traffic.
  KN_ASSIGN_OR_RETURN(std::string sessionId, tokenSessionId(session.token));
  HTTPRequest request;
  KN_ASSIGN_OR_RETURN(request.URL, endpointURL(endpointId, *contract_.logoutPath));
  request.Method = "POST";
  request.Headers.emplace("content-type", "application/json");
  request.Headers.emplace("authorization", authorization(session.token));
  KN_ASSIGN_OR_RETURN(request.Body, EncodeJSON(LogoutBody{std::move(sessionId)}));
  KN_ASSIGN_OR_RETURN(HTTPResponse response, transport_->Request(ctx, request));
  KN_TRY(judge(response, kRequestAccount));
  // `panelData` would not do here: it insists on an object, while a successful logout answers with
  // "data" set to the boolean true. The number 1 or the text "true" is not accepted.
  KN_ASSIGN_OR_RETURN(JSONValue answer, panelAnswer(response.Body));
  if (!isTrue(answer.find("data"))) return controlUnavailable();
  return okStatus();
}

}  // namespace kestrove::desktop
