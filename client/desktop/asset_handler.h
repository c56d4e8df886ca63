// The embedded web interface served to the web view: a static file server over the `frontend/dist`
// part of the embedded tree, behind the request filter.
//
// Every answer names its exact content type; text types carry "charset=utf-8", without which the
// web view reads the Chinese texts in the wrong encoding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/result.h"
#include "client/desktop/request_filter.h"

namespace kestrove::desktop {

// The bytes of a file of the embedded tree by its name ("frontend/dist/index.html"); they live as
// long as the program.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

// The content type of a file by its name's ending; "application/octet-stream" when unknown.
std::string contentTypeFor(std::string_view path);

// The handler over `lookup`'s "frontend/dist" folder: "/" serves "index.html", any other path
// the file of that name; GET and HEAD only. "INVALID_INPUT" when the folder has no "index.html".
Result<ShellHandler> frontendHandler(AssetLookup lookup);

}  // namespace kestrove::desktop
