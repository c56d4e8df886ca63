// The desktop's light or dark preference as the shell decides it, without a desktop. (That the
// GTK settings and the page follow the desktop's key is tested with the web view.)
#include "client/desktop/platform/gtk_appearance.h"

#include <gtest/gtest.h>

namespace kestrove::desktop::gtk {
namespace {

TEST(AppearanceTest, TheDesktopsSchemeOrADarkGtkSetupMakesItDark) {
  struct Case {
    const char* name;
    AppearanceFacts facts;
    bool dark;
    bool darkVariant;  // what the GTK settings are given
  };
  const Case cases[] = {
      {"nothing known", {}, false, false},
      {"the desktop prefers dark", {"prefer-dark", false, "Adwaita", ""}, true, true},
      {"the desktop has no preference", {"default", false, "Adwaita", ""}, false, false},
      {"the desktop prefers light", {"prefer-light", false, "Adwaita", ""}, false, false},
      // The web view would still be dark: the answer says what the page shows.
      {"light preferred over a dark variant", {"prefer-light", true, "Adwaita", ""}, true, true},
      {"no schema, the dark variant asked for", {std::nullopt, true, "Adwaita", ""}, true, true},
      {"no schema, a dark theme", {std::nullopt, false, "Yaru-dark", ""}, true, false},
      {"a theme with dark inside its name", {std::nullopt, false, "Darkmint", ""}, false, false},
      {"a dark override of the theme", {"default", false, "Adwaita", "Adwaita:dark"}, true, false},
      {"a light override of the theme", {"default", false, "Adwaita", "Adwaita"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefersDark(c.facts), c.dark);
    EXPECT_EQ(darkVariantFor(c.facts), c.darkVariant);
  }
}

}  // namespace
}  // namespace kestrove::desktop::gtk
