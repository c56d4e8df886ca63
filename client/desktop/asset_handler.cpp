/*
 * Answers web view requests from files embedded in the program. frontendHandler checks once that
 * the start page exists, then returns a handler that refuses methods other than GET and HEAD,
 * turns the request path into a file name, looks it up under the dist folder and answers with the
 * bytes and a content type taken from the name. Refusals carry the same two protective headers as
 * served files.
 */
#include "client/desktop/asset_handler.h"

#include <array>
#include <memory>
#include <utility>

namespace kestrove::desktop {
namespace {

constexpr char kDistFolder[] = "frontend/dist/";

struct TypeByEnding {
  std::string_view ending;
  std::string_view type;
};

constexpr std::array kTypes{
    TypeByEnding{".html", "text/html; charset=utf-8"},
    TypeByEnding{".js", "text/javascript; charset=utf-8"},
    TypeByEnding{".mjs", "text/javascript; charset=utf-8"},
    TypeByEnding{".css", "text/css; charset=utf-8"},
    TypeByEnding{".json", "application/json; charset=utf-8"},
    TypeByEnding{".txt", "text/plain; charset=utf-8"},
    TypeByEnding{".svg", "image/svg+xml; charset=utf-8"},
    TypeByEnding{".map", "application/json; charset=utf-8"},
    TypeByEnding{".png", "image/png"},
    TypeByEnding{".jpg", "image/jpeg"},
    TypeByEnding{".jpeg", "image/jpeg"},
    TypeByEnding{".gif", "image/gif"},
    TypeByEnding{".webp", "image/webp"},
    TypeByEnding{".ico", "image/x-icon"},
    TypeByEnding{".woff", "font/woff"},
    TypeByEnding{".woff2", "font/woff2"},
    TypeByEnding{".ttf", "font/ttf"},
    TypeByEnding{".wasm", "application/wasm"},
};

// The size test comes first, as the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The file name under the dist folder for a request path; nothing for a path that could leave
// the folder or names no file.
std::optional<std::string> fileName(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty()) return std::string("index.html");
  std::size_t start = 0;
  // "<=" lets a trailing slash yield one last empty segment, so "/assets/" is refused rather than
  // looked up as a folder.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return std::string(path);
}

}  // namespace

std::string contentTypeFor(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Each ending includes its dot, so "x.mjs" does not match ".js" and the order of the table does
  // not matter.
  for (const auto& entry : kTypes) {
    if (endsWith(lower, entry.ending)) return std::string(entry.type);
  }
  return "application/octet-stream";
}

Result<ShellHandler> frontendHandler(AssetLookup lookup) {
  // The first test keeps an empty function from being called, which would throw.
  if (!lookup || !lookup(std::string(kDistFolder) + "index.html")) return ErrorCode::INVALID_INPUT;
  // Copies of the handler share this one lookup, which lives as long as the last of them.
  auto shared = std::make_shared<AssetLookup>(std::move(lookup));
  return ShellHandler([shared](ShellRequest request, Respond respond) {
    ShellResponse response;
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Referrer-Policy", "no-referrer");
    if (request.method != "GET" && request.method != "HEAD") {
      ShellResponse refused = plainError(405, "Method Not Allowed");
      // plainError builds a separate response, so the headers set above have to be copied into it.
      refused.headers.insert(refused.headers.begin(), response.headers.begin(),
                             response.headers.end());
      respond(std::move(refused));
      return;
    }
    std::optional<std::string> name = fileName(request.path);
    std::optional<std::string_view> bytes;
    // A refused path never reaches the lookup and ends in the same 404 as an unknown file.
    if (name) bytes = (*shared)(kDistFolder + *name);
    if (!bytes) {
      ShellResponse missing = plainError(404, "404 page not found");
      missing.headers.insert(missing.headers.begin(), response.headers.begin(),
                             response.headers.end());
      respond(std::move(missing));
      return;
    }
    response.setHeader("Content-Type", contentTypeFor(*name));
    response.setHeader("Cache-Control", "no-store");
    // HEAD gets the status and headers of the GET answer, with an empty body.
    if (request.method == "GET") response.body.assign(bytes->data(), bytes->size());
    respond(std::move(response));
  });
}

}  // namespace kestrove::desktop
