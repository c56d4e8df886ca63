/*
 * Decides which web view requests reach the handler behind the filter, and stamps the hardening
 * headers on the answers. `runtimeSecurity` sorts by path: streaming paths are refused, the
 * runtime-call path goes through `judgeRuntimeCall`, and other paths pass on unjudged. The judge
 * checks origin, chunk headers and body size before it parses, then holds the parsed call against
 * the allowed list. Malformed input ends in 400, while a well-formed call that is not permitted
 * ends in 403. The functions share no mutable state; a request carries what they need.
 */
#include "client/desktop/request_filter.h"

#include <charconv>
#include <memory>

#include "client/base/strict_json.h"
#include "client/base/url.h"

namespace kestrove::desktop {
namespace {

constexpr char kPermissionsPolicy[] =
    "camera=(), microphone=(), geolocation=(), clipboard-read=(), payment=(), usb=(), serial=(), "
    "bluetooth=(), accelerometer=(), gyroscope=(), magnetometer=()";

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so the result does not depend on the locale and other bytes must match
// exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Returns a copy of the first match; later headers of the same name are ignored.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Runs after the handler has built its answer, and `setHeader` replaces, so these values win over
// the handler's own.
void addSecurityHeaders(ShellResponse& response) {
  response.setHeader("Permissions-Policy", kPermissionsPolicy);
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Referrer-Policy", "no-referrer");
}

bool isRuntimeMemberName(std::string_view name) {
  return name == "object" || name == "method" || name == "args";
}

// A decimal integer as the query form writes it: an optional minus sign and digits.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // Rejects both empty text and a lone minus sign.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All characters are digits by now, so an error here means overflow: 99999999999999999999 does
  // not fit 64 bits and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the JSON form. Member names are matched exactly, so "Object" is refused, and both numbers
// must pass `runtimeNumber`; whether the call is permitted is left to `allowedRuntimeCall`.
std::optional<RuntimeCall> callFromBody(std::string_view body) {
  auto parsed = StrictJSON(body, kRuntimeBodyLimit);
  if (!parsed.ok() || !parsed->isObject()) return std::nullopt;
  const auto& members = parsed->members();
  // Two members are "object" and "method"; the third can only be "args", given the name check
  // below.
  if (members.size() < 2 || members.size() > 3) return std::nullopt;
  for (const auto& member : members) {
    if (!isRuntimeMemberName(member.first)) return std::nullopt;
  }
  const JSONValue* object = parsed->find("object");
  const JSONValue* method = parsed->find("method");
  if (object == nullptr || method == nullptr) return std::nullopt;
  auto objectNumber = runtimeNumber(*object);
  auto methodNumber = runtimeNumber(*method);
  if (!objectNumber || !methodNumber) return std::nullopt;
  RuntimeCall call{*objectNumber, *methodNumber, std::nullopt};
  if (const JSONValue* args = parsed->find("args")) call.args = *args;
  return call;
}

// Reads the form-encoded variant, used when the body is empty. Numbers have no 0 to 100 range
// here: object=101 parses and is then refused as an unknown call with 403, whereas the same number
// in a body gives 400.
std::optional<RuntimeCall> callFromQuery(std::string_view rawQuery) {
  std::optional<std::string> object;
  std::optional<std::string> method;
  std::optional<std::string> args;
  std::size_t start = 0;
  while (start < rawQuery.size()) {
    std::size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    // For the last pair this lands one past the size, which ends the loop.
    start = end + 1;
    if (pair.empty()) continue;
    std::size_t equals = pair.find('=');
    // Without "=", `equals` is npos and the whole pair is the name, with an empty value.
    // Unescaping comes after the split, so an escaped "&" or "=" stays part of its value.
    auto name = urlUnescape(pair.substr(0, equals), URLEncoding::QueryComponent);
    auto value = urlUnescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1),
                             URLEncoding::QueryComponent);
    if (!name.ok() || !value.ok()) return std::nullopt;
    std::optional<std::string>* slot = nullptr;
    if (*name == "object") {
      slot = &object;
    } else if (*name == "method") {
      slot = &method;
    } else if (*name == "args") {
      slot = &args;
    } else {
      return std::nullopt;
    }
    // A repeated name refuses the whole query, so there is no question of which value counts.
    if (slot->has_value()) return std::nullopt;
    *slot = std::move(value).value();
  }
  if (!object || !method) return std::nullopt;
  auto objectNumber = decimalInteger(*object);
  auto methodNumber = decimalInteger(*method);
  if (!objectNumber || !methodNumber) return std::nullopt;
  RuntimeCall call{*objectNumber, *methodNumber, std::nullopt};
  // "args=" with nothing after it counts as absent, so object=8&method=1&args= is a call without
  // args.
  if (args && !args->empty()) {
    auto parsed = StrictJSON(*args, kRuntimeBodyLimit);
    if (!parsed.ok()) return std::nullopt;
    call.args = std::move(parsed).value();
  }
  return call;
}

}  // namespace

std::optional<std::string> ShellRequest::header(std::string_view name) const {
  return findHeader(headers, name);
}

// Replaces the first header whose name matches without regard to case, keeping its spelling and
// position, or appends a new one.
void ShellResponse::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (equalsIgnoreCase(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> ShellResponse::header(std::string_view name) const {
  return findHeader(headers, name);
}

ShellResponse plainError(int status, std::string_view text) {
  ShellResponse response;
  response.status = status;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::string(text) + "\n";
  return response;
}

ShellResponse forbidden() { return plainError(403, "Forbidden"); }
ShellResponse invalidRequest() { return plainError(400, "Invalid request"); }
ShellResponse unavailable() { return plainError(503, "Service Unavailable"); }

bool allowedRuntimeOrigin(const ShellRequest& request) {
  auto origin = request.header("Origin");
  // A request without the header passes; one with an empty or unparsable value does not.
  if (!origin) return true;
  auto parsed = parseURL(*origin);
  if (!parsed.ok()) return false;
  const ParsedURL& url = *parsed;
  if (url.user || url.hasQuery() || !url.fragment.empty() || !url.rawFragment.empty() ||
      !url.path.empty() || !url.opaque.empty()) {
    return false;
  }
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != kShellScheme) return false;
  return !url.host.empty() && equalsIgnoreCase(url.host, request.host);
}

std::optional<std::int64_t> runtimeNumber(const JSONValue& value) {
  if (!value.isNumber()) return std::nullopt;
  const std::string& text = value.numberText();
  // Three digits at most keep the value under 1000, so the conversion below cannot overflow and
  // its result needs no check.
  if (text.empty() || text.size() > 3) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  if (number > 100) return std::nullopt;
  return number;
}

bool allowedRuntimeCall(std::int64_t object, std::int64_t method,
                        const std::optional<JSONValue>& args) {
  // Comes before the call-id check because these queries carry none. Method 4 falls through and is
  // refused at the end, even with a call-id.
  if (object == 8 && method >= 0 && method <= 3) {
    return !args || (args->isObject() && args->members().empty());
  }
  if (!args || !args->isObject()) return false;
  const JSONValue* callId = args->find("call-id");
  if (callId == nullptr || !callId->isString() || callId->stringValue().empty() ||
      callId->stringValue().size() > 256) {
    return false;
  }
  if (object == 0 && method == 0) {
    // With exactly three members and three different names found, no extra member can slip by.
    if (args->members().size() != 3) return false;
    const JSONValue* name = args->find("methodName");
    const JSONValue* list = args->find("args");
    return name != nullptr && name->isString() && name->stringValue() == kBridgeMethodName &&
           list != nullptr && list->isArray() && list->items().size() == 1;
  }
  if (object == 10 && method == 0) return args->members().size() == 1;
  return false;
}

// Exactly one outcome is meaningful: `call` when set, otherwise `refusal`. The order of the checks
// decides the status, so a foreign origin with a broken body gets 403, not 400.
FilterVerdict judgeRuntimeCall(const ShellRequest& request) {
  FilterVerdict verdict;
  if (!allowedRuntimeOrigin(request)) {
    verdict.refusal = forbidden();
    return verdict;
  }
  for (const auto& header : request.headers) {
    if (startsWithIgnoreCase(header.first, kChunkHeaderPrefix)) {
      verdict.refusal = forbidden();
      return verdict;
    }
  }
  // Must precede parsing: a body that failed to read may be empty and would otherwise be taken for
  // the query form.
  if (request.bodyFailed || request.body.size() > kRuntimeBodyLimit) {
    verdict.refusal = invalidRequest();
    return verdict;
  }
  std::optional<RuntimeCall> call =
      request.body.empty() ? callFromQuery(request.rawQuery) : callFromBody(request.body);
  if (!call) {
    verdict.refusal = invalidRequest();
    return verdict;
  }
  if (!allowedRuntimeCall(call->object, call->method, call->args)) {
    verdict.refusal = forbidden();
    return verdict;
  }
  verdict.call = std::move(call);
  return verdict;
}

ShellHandler runtimeSecurity(ShellHandler next) {
  // Copies of the returned handler share this one `next` instead of copying it.
  auto shared = std::make_shared<ShellHandler>(std::move(next));
  return [shared](ShellRequest request, Respond respond) {
    // Every answer of this request carries the headers, whoever writes it.
    Respond withHeaders = [respond = std::move(respond)](ShellResponse response) {
      addSecurityHeaders(response);
      respond(std::move(response));
    };
    // Matches at position 0 only, and by plain prefix, so "/kestrove/streamX" is refused as well.
    if (request.path.rfind(kStreamingPrefix, 0) == 0) {
      withHeaders(forbidden());
      return;
    }
    if (request.path != kRuntimeCallPath) {
      (*shared)(std::move(request), std::move(withHeaders));
      return;
    }
    FilterVerdict verdict = judgeRuntimeCall(request);
    // `next` gets the request itself, not the parsed call.
    if (!verdict.call) {
      withHeaders(std::move(verdict.refusal));
      return;
    }
    (*shared)(std::move(request), std::move(withHeaders));
  };
}

}  // namespace kestrove::desktop
