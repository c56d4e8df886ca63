// The request filter over arbitrary runtime-call bodies and queries: it never crashes, answers
// exactly once, and whatever it lets through is one of the three allowed calls.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/desktop/request_filter.h"

namespace {

// Aborts rather than returning, because the fuzzer records an input as failing when the process
// crashes.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

// Feeds the same bytes once as body and once as query. In the query round the body stays empty,
// which is what makes the judge read the query.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrove::desktop;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (bool asQuery : {false, true}) {
    ShellRequest request;
    request.method = "POST";
    request.host = kShellHost;
    request.path = kRuntimeCallPath;
    if (asQuery) {
      request.rawQuery = input;
    } else {
      // Cuts at 32769 bytes, the most a `ShellRequest` may hold, which still reaches the branch
      // for oversized bodies.
      request.body = input.substr(0, kRuntimeBodyLimit + 1);
    }
    FilterVerdict verdict = judgeRuntimeCall(request);
    if (verdict.call) {
      require(allowedRuntimeCall(verdict.call->object, verdict.call->method, verdict.call->args),
              "a passed call is an allowed call");
      const auto object = verdict.call->object;
      require(object == 0 || object == 8 || object == 10, "only the three call kinds pass");
    } else {
      require(verdict.refusal.status == 400 || verdict.refusal.status == 403,
              "a refusal is 400 or 403");
    }
    int answers = 0;
    // Runs the full filter on the same request. The inner handler answers at once, so `answers` is
    // final when the call returns, whether the request passed or was refused.
    runtimeSecurity([](ShellRequest, Respond respond) { respond(ShellResponse{}); })(
        request, [&](ShellResponse response) {
          ++answers;
          require(response.header("X-Content-Type-Options") == "nosniff", "headers on answers");
        });
    require(answers == 1, "exactly one answer");
  }
  return 0;
}
