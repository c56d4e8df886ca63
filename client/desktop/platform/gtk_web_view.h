// The web view that shows the embedded web interface: WebKitGTK with the shell's own URL scheme
// ("kestrove://app/") serving every request of the page through the shell's handler (the
// request filter in front of the asset handler, the runtime calls and the page events), and
// nothing that could reach the network. The page and this process exchange nothing but those
// requests: no script message channel and no script run in the page from here, so this process
// never needs a script engine of its own (one costs it about 3 MB).
//
// Everything here runs on the GTK main thread; answers may be handed back from any thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/base/result.h"
#include "client/desktop/request_filter.h"

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace kestrove::desktop::gtk {

// The content blocker of every view, compiled once: nothing loads that is not of the shell's own
// origin or an inline data or blob URL of the page, whatever the page's own policy says.
class ContentFilter {
 public:
  // Compiles the rules into `dataDir` + "/content-filter" (main thread; runs the main loop until
  // WebKit has answered). Fails when WebKit cannot compile or store them.
  static Result<std::shared_ptr<const ContentFilter>> compile(const std::string& dataDir);
  ~ContentFilter();
  ContentFilter(const ContentFilter&) = delete;
  ContentFilter& operator=(const ContentFilter&) = delete;

  WebKitUserContentFilter* get() const { return filter_; }

 private:
  explicit ContentFilter(WebKitUserContentFilter* filter) : filter_(filter) {}
  WebKitUserContentFilter* filter_;
};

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
  // The content blocker. A view without one loads no page at all.
  std::shared_ptr<const ContentFilter> contentFilter;
};

// The navigation guard run on every page: window.open disabled, link clicks, form submission
// navigation, drops and cross-document navigations cancelled.
std::string_view navigationGuardScript();

// The web process's memory, in MB, past which it gives back its caches and the fonts it is not
// drawing with.
inline constexpr unsigned kWebProcessMemoryLimitMB = 32;

// Sets what the web view's processes read from their environment, which they take from this
// process: once, before the program starts any thread (the environment may not change beside a
// reader) and before the first web view.
void prepareWebProcesses();

// A view with the shell's web context and settings and nothing else of the shell's (no page
// script, request handler, policy or content filter): what the shell's view is built on, and
// the floor its memory is measured against. Owned by the caller like `newShellWebView`'s.
GtkWidget* newPlainWebView(const std::string& dataDir);

// Creates the web view and loads `startPath` under its content filter; without the filter it
// stays empty. The returned widget is owned by the caller (floating reference, as any new GTK
// widget).
GtkWidget* newShellWebView(WebViewConfig config);

}  // namespace kestrove::desktop::gtk
