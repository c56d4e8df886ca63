// The web view that shows the embedded web interface: WebKitGTK with the shell's own URL scheme
// ("kestrove://app/") serving every page request through the shell's handler (the request
// filter in front of the asset handler and the runtime calls), the page runtime's script message
// channel "external" judged by the same filter, and nothing that could reach the network.
//
// Everything here runs on the GTK main thread; answers may be handed back from any thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "client/desktop/request_filter.h"

namespace kestrove::desktop::gtk {

struct WebViewConfig {
  // Every request of the page and every runtime call, with the request filter in front.
  ShellHandler handler;
  // Scripts run at the start of every page the view loads, before the page's own: the
  // navigation guard and the shell's page runtime.
  std::string pageScript;
  // The web view's own folder (its data, cache and compiled content filter).
  std::string dataDir;
  // The first page of the shell's origin to load, e.g. "/".
  std::string startPath = "/";
  // Called once when the first page has finished loading (for tests and the start-up figure).
  std::function<void()> onFirstLoad;
};

// The navigation guard run on every page: window.open disabled, link clicks, form submission
// navigation, drops and cross-document navigations cancelled.
std::string_view navigationGuardScript();

// Creates the web view; it loads `startPath` once its content filter is in place. The returned
// widget is owned by the caller (floating reference, as any new GTK widget).
GtkWidget* newShellWebView(WebViewConfig config);

// Emits the page event `name` with `datumJSON` to the page runtime's listeners.
void emitPageEvent(GtkWidget* webView, std::string_view name, std::string_view datumJSON);

}  // namespace kestrove::desktop::gtk
