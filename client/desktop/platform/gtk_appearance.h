// The desktop's light or dark preference, for the shell's dark-mode query and the page's "system"
// theme. GNOME keeps the preference in org.gnome.desktop.interface "color-scheme"; GTK 3 itself
// knows only its settings' dark-variant flag and the theme's name, and those are what the web view
// reads for the page's prefers-color-scheme. So the shell writes a "prefer-dark" desktop into the
// GTK settings' flag and follows the key as it changes; the page's palette then follows through
// the web view without any command.
#pragma once

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace kestrove::desktop::gtk {

// What the machine says about its colours.
struct AppearanceFacts {
  // org.gnome.desktop.interface "color-scheme" ("default", "prefer-dark", "prefer-light"); none
  // where that schema or key is not installed.
  std::optional<std::string> colorScheme;
  // The GTK settings' "gtk-application-prefer-dark-theme" as the user's own settings have it.
  bool darkVariant = false;
  // The GTK settings' "gtk-theme-name", and the GTK_THEME override ("Name" or "Name:dark").
  std::string themeName;
  std::string themeOverride;
};

// Whether the desktop prefers dark: a "prefer-dark" colour scheme, or a GTK set-up that is dark
// of its own (the dark variant asked for, a theme name ending in "-dark", an override ending in
// ":dark"). The web view cannot be made lighter than the GTK set-up, so "prefer-light" does not
// override a dark one: the answer always agrees with what the page is shown.
bool prefersDark(const AppearanceFacts& facts);
// The dark-variant flag the GTK settings are given: the user's own, or on for "prefer-dark".
bool darkVariantFor(const AppearanceFacts& facts);

// Follows the desktop's preference on the GTK main thread, from after gtk_init until it goes
// (then the GTK settings get the user's own flag back). Without the schema or its key (a machine
// without GNOME's schemas, an older GNOME) only the GTK settings count.
class GtkAppearance {
 public:
  // The machine's own schemas and settings backend.
  GtkAppearance();
  // For tests: the schemas and settings backend to read the colour scheme from.
  GtkAppearance(GSettingsSchemaSource* schemas, GSettingsBackend* backend);
  ~GtkAppearance();
  GtkAppearance(const GtkAppearance&) = delete;
  GtkAppearance& operator=(const GtkAppearance&) = delete;

  // The current answer; from any thread.
  bool dark() const { return dark_.load(); }
  // The answer as the shell's dark-mode query; valid while this object lives.
  std::function<bool()> query() const {
    return [this] { return dark(); };
  }

 private:
  AppearanceFacts facts() const;
  void update();
  static void onChanged(gpointer self);

  GtkSettings* gtk_ = nullptr;
  GSettings* settings_ = nullptr;
  gulong schemeHandler_ = 0;
  gulong themeHandler_ = 0;
  bool ownDarkVariant_ = false;
  std::atomic<bool> dark_{false};
};

}  // namespace kestrove::desktop::gtk
