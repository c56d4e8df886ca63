#include "client/desktop/platform/gtk_shell.h"

#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <utility>

#include "client/base/signal.h"
#include "client/base/url.h"
#include "client/desktop/platform/gtk_main_thread.h"

namespace kestrove::desktop::gtk {
namespace {

// A window's hooks, kept with the window and dropped with it.
struct WindowState {
  GtkShell* shell = nullptr;
  WindowHooks hooks;
};

// One answer from a dialog on the main thread to the thread that waits for it; only the first
// answer counts.
struct Answer {
  Signal done;
  int value = 0;
  std::string text;
  void give(int v, std::string t = {}) {
    if (done.fired()) return;
    value = v;
    text = std::move(t);
    done.fire();
  }
};

GtkWidget* parentWindow(GtkWidget* window) { return window; }

}  // namespace

bool browsableURL(const std::string& url) {
  auto parsed = parseURL(url);
  return parsed.ok() && (parsed->scheme == "https" || parsed->scheme == "http") &&
         !parsed->host.empty();
}

GtkShell::GtkShell(GtkShellConfig config) : config_(std::move(config)) {
  if (!config_.programName.empty()) g_set_prgname(config_.programName.c_str());
  g_set_application_name(config_.name.c_str());
  app_ = gtk_application_new(config_.appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

GtkShell::~GtkShell() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (app_ != nullptr) g_object_unref(app_);
}

bool GtkShell::registerPrimary() {
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // No session bus: the program runs on its own, as the only instance it can know of.
    if (error != nullptr) g_error_free(error);
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));  // the running instance shows its window
    return false;
  }
  return true;
}

int GtkShell::run(GtkShellHooks hooks) {
  hooks_ = std::move(hooks);
  setMainThread();
  // Closing the last window never quits by itself.
  g_application_hold(G_APPLICATION(app_));
  return g_application_run(G_APPLICATION(app_), 0, nullptr);
}

void GtkShell::onActivate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->started_) {
    shell->started_ = true;
    if (shell->hooks_.started) shell->hooks_.started();
    return;
  }
  if (shell->hooks_.secondInstance) shell->hooks_.secondInstance();
}

void GtkShell::onShutdown(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->hooks_.shutdown) shell->hooks_.shutdown();
}

void GtkShell::requestQuit() {
  postToMain([this] {
    if (!hooks_.shouldQuit || hooks_.shouldQuit()) g_application_quit(G_APPLICATION(app_));
  });
}

void GtkShell::openWindow(WindowHooks hooks) {
  postToMain([this, hooks = std::move(hooks)]() mutable {
    if (window_ != nullptr) {
      gtk_window_present(GTK_WINDOW(window_));
      return;
    }
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(window), config_.name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GdkGeometry limits{};
    limits.min_width = kWindowMinWidth;
    limits.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    if (!config_.iconPath.empty()) {
      gtk_window_set_icon_from_file(GTK_WINDOW(window), config_.iconPath.c_str(), nullptr);
    }
    GtkWidget* view = newShellWebView(config_.page);
    gtk_container_add(GTK_CONTAINER(window), view);

    auto* state = new WindowState{this, std::move(hooks)};
    g_object_set_data_full(G_OBJECT(window), "kn-window", state,
                           [](gpointer data) { delete static_cast<WindowState*>(data); });
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       const bool close = s == nullptr || !s->hooks.closing || s->hooks.closing();
                       return close ? FALSE : TRUE;
                     }),
                     nullptr);
    g_signal_connect(window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       if (s != nullptr && s->hooks.focused) s->hooks.focused();
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       if (s == nullptr) return;
                       if (s->shell->window_ == widget) {
                         s->shell->window_ = nullptr;
                         s->shell->webView_ = nullptr;
                       }
                       if (s->hooks.destroyed) s->hooks.destroyed();
                       s->hooks = {};
                     }),
                     nullptr);
    window_ = window;
    webView_ = view;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  });
}

void GtkShell::presentWindow() {
  postToMain([this] {
    if (window_ != nullptr) {
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    }
  });
}

void GtkShell::emitState(const std::string& viewJSON) {
  postToMain([this, viewJSON] {
    if (webView_ != nullptr) emitPageEvent(webView_, "kestrove:state", viewJSON);
  });
}

void GtkShell::showError(const std::string& title, const std::string& message) {
  auto answer = std::make_shared<Answer>();
  postToMain([this, answer, title, message] {
    GtkWidget* box = gtk_message_dialog_new(
        window_ != nullptr ? GTK_WINDOW(parentWindow(window_)) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    g_object_set_data_full(G_OBJECT(box), "kn-answer", new std::shared_ptr<Answer>(answer),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Answer>*>(p); });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer) {
                       auto* a = static_cast<std::shared_ptr<Answer>*>(
                           g_object_get_data(G_OBJECT(dialog), "kn-answer"));
                       (*a)->give(0);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    gtk_widget_show(box);
  });
  (void)answer->done.wait(Context::background());
}

int GtkShell::ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons, int cancelIndex) {
  auto answer = std::make_shared<Answer>();
  postToMain([this, answer, title, message, buttons, cancelIndex] {
    GtkWidget* box = gtk_message_dialog_new(
        window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(box), 0);
    g_object_set_data(G_OBJECT(box), "kn-cancel", GINT_TO_POINTER(cancelIndex));
    g_object_set_data_full(G_OBJECT(box), "kn-answer", new std::shared_ptr<Answer>(answer),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Answer>*>(p); });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer) {
                       auto* a = static_cast<std::shared_ptr<Answer>*>(
                           g_object_get_data(G_OBJECT(dialog), "kn-answer"));
                       // Dismissed (Escape, the close button): the cancel button's answer.
                       const int cancel =
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "kn-cancel"));
                       (*a)->give(response >= 0 ? response : cancel);
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    gtk_widget_show(box);
  });
  (void)answer->done.wait(Context::background());
  return answer->value;
}

Result<std::string> GtkShell::chooseSavePath(const std::string& suggestedName,
                                             const std::string& filterName,
                                             const std::string& pattern) {
  auto answer = std::make_shared<Answer>();
  postToMain([this, answer, suggestedName, filterName, pattern] {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggestedName.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filterName.c_str());
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_object_set_data_full(G_OBJECT(chooser), "kn-answer", new std::shared_ptr<Answer>(answer),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Answer>*>(p); });
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                       auto* a = static_cast<std::shared_ptr<Answer>*>(
                           g_object_get_data(G_OBJECT(dialog), "kn-answer"));
                       std::string path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           path = chosen;
                           g_free(chosen);
                         }
                       }
                       (*a)->give(0, path);
                       g_object_unref(dialog);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  (void)answer->done.wait(Context::background());
  return answer->text;
}

Status GtkShell::openURI(const std::string& url) {
  if (!browsableURL(url)) return ErrorCode::INVALID_INPUT;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no default browser";
    if (error != nullptr) g_error_free(error);
    return Error::plain("could not open the browser: " + reason);
  }
  return okStatus();
}

void GtkShell::setTray(std::vector<TrayItem> items) {
  trayItems_ = std::move(items);
  trayMenu_ = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (auto& item : trayItems_) {
    GtkWidget* entry = item.separator() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator()) {
      if (first == nullptr) first = entry;
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         auto* activate = static_cast<std::function<void()>*>(data);
                         if (*activate) (*activate)();
                       }),
                       &item.activate);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu_), entry);
  }
  gtk_widget_show_all(trayMenu_);
  AppIndicator* indicator = app_indicator_new(config_.appId.c_str(), "network-vpn",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!config_.iconPath.empty()) {
    app_indicator_set_icon_full(indicator, config_.iconPath.c_str(), config_.name.c_str());
  }
  app_indicator_set_title(indicator, config_.name.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(trayMenu_));
  // The indicator protocol has no plain click; its secondary activation (middle click) opens the
  // window like the first item.
  if (first != nullptr) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = G_OBJECT(indicator);
}

}  // namespace kestrove::desktop::gtk
