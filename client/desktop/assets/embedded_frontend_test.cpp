// The web interface as the desktop client embeds it: the page shell with its content-security
// policy, and every file the shell names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>

#include "client/desktop/assets/embedded_assets.h"

namespace kestrove::desktop::assets {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

std::string page() {
  auto html = embeddedAsset("frontend/dist/index.html");
  return html ? std::string(*html) : std::string();
}

TEST(EmbeddedFrontend, PageShellCarriesItsPolicyAndNoInlineScript) {
  const std::string html = page();
  ASSERT_FALSE(html.empty());
  EXPECT_THAT(html, HasSubstr("<html lang=\"zh-CN\">"));
  EXPECT_THAT(html, HasSubstr("<title>Kestrove Network</title>"));
  EXPECT_THAT(html, HasSubstr("http-equiv=\"Content-Security-Policy\" content=\"" +
                              std::string(kPolicy) + "\""));
  EXPECT_THAT(html, HasSubstr("<div id=\"root\"></div>"));
  // Exactly one script element, a module with a source and nothing inside.
  const std::regex script(R"(<script\b([^>]*)>([^<]*)</script>)");
  auto found = std::sregex_iterator(html.begin(), html.end(), script);
  ASSERT_EQ(std::distance(found, std::sregex_iterator()), 1);
  EXPECT_THAT((*found)[1].str(), HasSubstr("type=\"module\""));
  EXPECT_THAT((*found)[1].str(), HasSubstr("crossorigin"));
  EXPECT_EQ((*found)[2].str(), "");
}

TEST(EmbeddedFrontend, EveryFileThePageNamesIsEmbedded) {
  const std::string html = page();
  const std::regex reference(R"re((?:src|href)="\./([^"]+)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
       it != std::sregex_iterator(); ++it) {
    ++references;
    const std::string name = "frontend/dist/" + (*it)[1].str();
    SCOPED_TRACE(name);
    auto bytes = embeddedAsset(name);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_FALSE(bytes->empty());
  }
  EXPECT_EQ(references, 2);  // the module script and the style sheet
  // The window shell's page runtime, which the page script loads as it starts.
  auto runtime = embeddedAsset("frontend/dist/assets/runtime.js");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_THAT(std::string(*runtime), HasSubstr("kestroveShell"));
}

}  // namespace
}  // namespace kestrove::desktop::assets
