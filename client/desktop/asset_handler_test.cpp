/*
 * Drives the handler directly, with no web view, through a helper that sends one request and
 * returns the answer. One group of tests uses the real embedded files to check types, headers and
 * bodies; another uses a small in-memory tree with a file outside the dist folder, to show that no
 * path reaches it. The rest cover the content type table and a tree without a start page.
 */
#include "client/desktop/asset_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "client/base/testing/error_codes.h"
#include "client/desktop/assets/embedded_assets.h"

namespace kestrove::desktop {
namespace {

ShellResponse get(const ShellHandler& handler, std::string path, std::string method = "GET") {
  ShellRequest request;
  request.method = std::move(method);
  request.host = kShellHost;
  request.path = std::move(path);
  ShellResponse seen;
  bool answered = false;
  // The callback writes to locals by reference, so this helper only suits a handler that answers
  // before it returns; the check below fails if no answer came.
  handler(request, [&](ShellResponse response) {
    answered = true;
    seen = std::move(response);
  });
  EXPECT_TRUE(answered);
  return seen;
}

struct TypeCase {
  const char* path;
  const char* type;
};

TEST(AssetHandler, ContentTypesNameTheirCharset) {
  // "a.JSON" shows that case is ignored, and "archive.tar.gz" that an ending missing from the
  // table falls back to the general binary type.
  constexpr TypeCase cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index.js", "text/javascript; charset=utf-8"},
      {"assets/style.css", "text/css; charset=utf-8"},
      {"a.JSON", "application/json; charset=utf-8"},
      {"logo.svg", "image/svg+xml; charset=utf-8"},
      {"icon.png", "image/png"},
      {"font.woff2", "font/woff2"},
      {"noending", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(contentTypeFor(c.path), c.type);
  }
}

TEST(AssetHandler, ServesTheEmbeddedPage) {
  auto handler = frontendHandler(assets::embeddedAsset);
  ASSERT_TRUE(handler.ok());
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    ShellResponse page = get(*handler, path);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    // The lookup result is dereferenced without a check; the status test on "/" already relies on
    // this page being embedded.
    EXPECT_EQ(page.body, *assets::embeddedAsset("frontend/dist/index.html"));
  }
  ShellResponse script = get(*handler, "/assets/runtime.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
  ShellResponse head = get(*handler, "/assets/style.css", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_TRUE(head.body.empty());
}

TEST(AssetHandler, RefusesPathsOutsideTheTreeAndOtherMethods) {
  // std::less<> lets find take a string_view without building a string. "build-config.json" sits
  // outside the dist folder and must stay out of reach.
  std::map<std::string, std::string, std::less<>> tree{
      {"frontend/dist/index.html", "<p>页面</p>"},
      {"frontend/dist/assets/a.js", "1"},
      {"build-config.json", "{}"},
  };
  auto handler = frontendHandler([&](std::string_view name) -> std::optional<std::string_view> {
    auto it = tree.find(name);
    if (it == tree.end()) return std::nullopt;
    // The view points into the map, which outlives the handler and is not changed during the test.
    return std::string_view(it->second);
  });
  ASSERT_TRUE(handler.ok());
  // "/missing.js" is well formed and fails only at the lookup; the other paths are refused by
  // their form, through a dot segment, an empty segment, a backslash or no leading slash.
  for (const char* path : {"/../build-config.json", "/assets/../../build-config.json",
                           "/assets//a.js", "/assets/./a.js", "/missing.js", "/assets/",
                           "relative", "/assets\\a.js"}) {
    SCOPED_TRACE(path);
    ShellResponse response = get(*handler, path);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  }
  // Shows that the 404s above come from the paths and not from a tree that serves nothing.
  EXPECT_EQ(get(*handler, "/assets/a.js").status, 200);
  EXPECT_EQ(get(*handler, "/index.html", "POST").status, 405);
}

// The lookup is callable but finds nothing, so the failure comes from the missing "index.html"
// when the handler is created, before any request.
TEST(AssetHandler, TreeWithoutPageIsRefused) {
  auto handler = frontendHandler([](std::string_view) -> std::optional<std::string_view> {
    return std::nullopt;
  });
  EXPECT_EQ(failureCode(handler), ErrorCode::INVALID_INPUT);
}

}  // namespace
}  // namespace kestrove::desktop
