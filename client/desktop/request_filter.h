// The web view's requests as the desktop shell sees them, and the request filter in front of
// every one of them.
//
// Everything the page asks of the program arrives as a `ShellRequest` over the shell's own URL
// scheme ("kestrove://app/..."): the embedded files, the page runtime's calls (a POST of the call
// to the runtime-call path) and its wait for page events (the event path). The filter sets the hardening headers on every answer, refuses
// the streaming and chunked call forms outright, and lets through only the three runtime calls
// the page needs:
//
//   object  role                                   methods  "args"
//   0       call the bound method of the bridge    0        {"call-id","methodName","args":[one]}
//   8       read-only queries of the shell          0 to 3   absent or {}
//   10      cancel a running call                   0        {"call-id"}
//
// Refusals are final: 403 "Forbidden" or 400 "Invalid request" as plain text, nothing logged.
// Every function here is stateless and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/json_value.h"

namespace kestrove::desktop {

// The shell's own origin and the names of its runtime protocol.
inline constexpr char kShellScheme[] = "kestrove";
inline constexpr char kShellHost[] = "app";
inline constexpr char kShellOrigin[] = "kestrove://app";
inline constexpr char kRuntimeCallPath[] = "/kestrove/runtime";
// Where the page runtime waits for the program's page events.
inline constexpr char kEventPath[] = "/kestrove/events";
inline constexpr char kStreamingPrefix[] = "/kestrove/stream";
inline constexpr char kChunkHeaderPrefix[] = "x-kestrove-chunk";
// The bound method's name as the page runtime calls it.
inline constexpr char kBridgeMethodName[] = "kestrove.Bridge.Command";

// The largest runtime-call body; one byte more is read to tell a larger one apart.
inline constexpr std::size_t kRuntimeBodyLimit = 32768;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ShellRequest {
  std::string method = "GET";
  // The host the request was sent to (with ":port" when one was written).
  std::string host;
  // The decoded path, always beginning with "/".
  std::string path;
  std::string rawQuery;
  HeaderList headers;
  // At most kRuntimeBodyLimit + 1 bytes of the body: whoever builds the request reads no more.
  std::string body;
  // The body could not be read.
  bool bodyFailed = false;

  // The value of the first header named `name` (ASCII letters compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct ShellResponse {
  int status = 200;
  HeaderList headers;  // "Content-Type" among them
  std::string body;

  void setHeader(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
};

// Answers a request, at once or later and from any thread, exactly once.
using Respond = std::function<void(ShellResponse)>;
using ShellHandler = std::function<void(ShellRequest, Respond)>;

// The standard plain-text error answers.
ShellResponse plainError(int status, std::string_view text);
ShellResponse forbidden();
ShellResponse invalidRequest();
// The answer to a call the shell cannot take now (too many in flight).
ShellResponse unavailable();

// The filter around `next`.
ShellHandler runtimeSecurity(ShellHandler next);

// A runtime call's "object", "method" and, when given, "args".
struct RuntimeCall {
  std::int64_t object = 0;
  std::int64_t method = 0;
  std::optional<JSONValue> args;
};

// The filter's verdict on one request, for the runtime-call handler and for tests: the call when
// it may pass, otherwise the refusal to send.
struct FilterVerdict {
  std::optional<RuntimeCall> call;
  ShellResponse refusal;
};
FilterVerdict judgeRuntimeCall(const ShellRequest& request);

bool allowedRuntimeOrigin(const ShellRequest& request);
// A JSON number written as a base-10 integer from 0 to 100.
std::optional<std::int64_t> runtimeNumber(const JSONValue& value);
bool allowedRuntimeCall(std::int64_t object, std::int64_t method,
                        const std::optional<JSONValue>& args);

}  // namespace kestrove::desktop
