// A runtime call as the page sends it: a POST to the runtime-call path of the shell's origin.
#pragma once

#include <string>
#include <utility>

#include "client/desktop/request_filter.h"

namespace kestrove::desktop {

inline ShellRequest runtimeCallRequest(std::string body) {
  ShellRequest request;
  request.method = "POST";
  request.host = kShellHost;
  request.path = kRuntimeCallPath;
  request.body = std::move(body);
  return request;
}

}  // namespace kestrove::desktop
