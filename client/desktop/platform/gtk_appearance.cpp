/*
 * Decides from the desktop's colour scheme and the GTK settings whether the desktop is dark, and
 * writes the dark-variant flag back into those settings. The constructor notes the flag as it
 * finds it, connects to changes of the scheme and of the theme name, and runs update() once. Each
 * of those signals then leads back to update(), which gathers the facts anew, sets the flag and
 * stores the answer in an atomic for readers on other threads. The destructor disconnects the
 * handlers and puts the noted flag back.
 */
#include "client/desktop/platform/gtk_appearance.h"

#include <cstdlib>
#include <string_view>

namespace kestrove::desktop::gtk {
namespace {

constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";
constexpr char kColorSchemeKey[] = "color-scheme";
constexpr char kDarkVariant[] = "gtk-application-prefer-dark-theme";

// The size test has to come first, or the subtraction would wrap for a text shorter than the
// ending. For "Yaru-dark" (9) and "-dark" (5) the comparison starts at position 4.
bool endsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The desktop's interface settings where their schema has a text "color-scheme" key; nullptr
// otherwise. GSettings ends the process on an unknown schema or key, so both are looked up first.
GSettings* colorSchemeSettings(GSettingsSchemaSource* schemas, GSettingsBackend* backend) {
  if (schemas == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = nullptr;
  // A schema without a path of its own cannot be opened with the null path given below; GSettings
  // would end the process.
  if (g_settings_schema_get_path(schema) != nullptr &&
      g_settings_schema_has_key(schema, kColorSchemeKey)) {
    GSettingsSchemaKey* key = g_settings_schema_get_key(schema, kColorSchemeKey);
    if (g_variant_type_equal(g_settings_schema_key_get_value_type(key), G_VARIANT_TYPE_STRING)) {
      settings = g_settings_new_full(schema, backend, nullptr);
    }
    g_settings_schema_key_unref(key);
  }
  g_settings_schema_unref(schema);
  return settings;
}

bool darkVariantOf(GtkSettings* gtk) {
  gboolean on = FALSE;
  g_object_get(gtk, kDarkVariant, &on, nullptr);
  return on != FALSE;
}

}  // namespace

bool prefersDark(const AppearanceFacts& facts) {
  return facts.colorScheme == "prefer-dark" || facts.darkVariant ||
         endsWith(facts.themeName, "-dark") || endsWith(facts.themeOverride, ":dark");
}

bool darkVariantFor(const AppearanceFacts& facts) {
  return facts.darkVariant || facts.colorScheme == "prefer-dark";
}

GtkAppearance::GtkAppearance() : GtkAppearance(g_settings_schema_source_get_default(), nullptr) {}

GtkAppearance::GtkAppearance(GSettingsSchemaSource* schemas, GSettingsBackend* backend)
    : gtk_(gtk_settings_get_default()) {
  if (gtk_ == nullptr) return;  // no display: nothing to follow
  g_object_ref(gtk_);
  // Noted before update() can write the flag, since afterwards it might be this class's own value.
  ownDarkVariant_ = darkVariantOf(gtk_);
  settings_ = colorSchemeSettings(schemas, backend);
  if (settings_ != nullptr) {
    schemeHandler_ = g_signal_connect_swapped(settings_, "changed::color-scheme",
                                              G_CALLBACK(onChanged), this);
  }
  themeHandler_ =
      g_signal_connect_swapped(gtk_, "notify::gtk-theme-name", G_CALLBACK(onChanged), this);
  update();
}

GtkAppearance::~GtkAppearance() {
  if (gtk_ == nullptr) return;
  // The handlers carry a bare pointer to this object, and the GTK settings outlive it.
  g_signal_handler_disconnect(gtk_, themeHandler_);
  if (settings_ != nullptr) {
    g_signal_handler_disconnect(settings_, schemeHandler_);
    g_object_unref(settings_);
  }
  if (darkVariantOf(gtk_) != ownDarkVariant_) {
    g_object_set(gtk_, kDarkVariant, ownDarkVariant_ ? TRUE : FALSE, nullptr);
  }
  g_object_unref(gtk_);
}

AppearanceFacts GtkAppearance::facts() const {
  AppearanceFacts facts;
  if (settings_ != nullptr) {
    gchar* scheme = g_settings_get_string(settings_, kColorSchemeKey);
    facts.colorScheme = scheme;
    g_free(scheme);
  }
  // The noted flag, not the live one: once "prefer-dark" has turned the live flag on, reading it
  // back would keep the answer dark after the scheme returns to "default".
  facts.darkVariant = ownDarkVariant_;
  gchar* theme = nullptr;
  g_object_get(gtk_, "gtk-theme-name", &theme, nullptr);
  if (theme != nullptr) facts.themeName = theme;
  g_free(theme);
  if (const char* forced = std::getenv("GTK_THEME")) facts.themeOverride = forced;
  return facts;
}

void GtkAppearance::update() {
  const AppearanceFacts now = facts();
  const bool variant = darkVariantFor(now);
  if (darkVariantOf(gtk_) != variant) g_object_set(gtk_, kDarkVariant, variant ? TRUE : FALSE, nullptr);
  dark_.store(prefersDark(now));
}

void GtkAppearance::onChanged(gpointer self) { static_cast<GtkAppearance*>(self)->update(); }

}  // namespace kestrove::desktop::gtk
