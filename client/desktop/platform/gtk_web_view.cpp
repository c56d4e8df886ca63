#include "client/desktop/platform/gtk_web_view.h"

#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <atomic>
#include <memory>
#include <utility>

#include "client/base/url.h"
#include "client/desktop/platform/gtk_main_thread.h"

namespace kestrove::desktop::gtk {
namespace {

constexpr char kStateKey[] = "kn-shell-view";

// The content blocker of every view: nothing loads that is not of the shell's own origin or an
// inline data or blob URL of the page. The web view's own guard, whatever the page's policy says.
constexpr char kLocalOnlyRules[] = R"([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^kestrove://app/"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}}
])";

constexpr char kNavigationGuard[] = R"JS((function () {
  'use strict';
  var openNothing = function () { return null; };
  try {
    Object.defineProperty(window, 'open', { value: openNothing, writable: false, configurable: false });
  } catch (e) {}
  function stopLinks(event) {
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    var link = target && target.closest ? target.closest('a[href], area[href]') : null;
    if (link) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }
  document.addEventListener('click', stopLinks, true);
  document.addEventListener('auxclick', stopLinks, true);
  // The page's own root listener must still see the login form's submit: no stopping here.
  document.addEventListener('submit', function (event) { event.preventDefault(); }, true);
  document.addEventListener('dragover', function (event) { event.preventDefault(); }, true);
  document.addEventListener('drop', function (event) { event.preventDefault(); }, true);
  if (window.navigation && typeof window.navigation.addEventListener === 'function') {
    window.navigation.addEventListener('navigate', function (event) {
      if (event.cancelable && !event.hashChange) event.preventDefault();
    });
  }
})();
)JS";

struct ViewState {
  WebViewConfig config;
  bool loaded = false;
};

// The state of a view that still serves its page; nothing once the view has been destroyed,
// whatever WebKit still delivers for it afterwards.
ViewState* stateOf(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kStateKey));
  return state != nullptr && state->config.handler ? state : nullptr;
}

void onViewDestroyed(GtkWidget* widget, gpointer) {
  if (auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(widget), kStateKey))) {
    state->config.handler = nullptr;
    state->config.onFirstLoad = nullptr;
  }
}

bool isShellURI(const char* uri) {
  if (uri == nullptr) return false;
  auto parsed = parseURL(uri);
  return parsed.ok() && parsed->scheme == kShellScheme && parsed->host == kShellHost &&
         !parsed->user;
}

std::string_view withoutFragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// Whether a frame may be taken to `uri`: only to the start page (its first load, a reload, a
// change of its fragment). Any other document, also one of the shell's own, would run without
// the state the page keeps, and WebKitGTK gives page script no Navigation API that the
// navigation guard could stop it with.
bool allowedNavigation(const ViewState& state, const char* uri) {
  return isShellURI(uri) &&
         withoutFragment(uri) == std::string(kShellOrigin) + state.config.startPath;
}

std::string reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void finishSchemeRequest(WebKitURISchemeRequest* request, const ShellResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                        reasonFor(response.status).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  if (auto type = response.header("Content-Type")) {
    webkit_uri_scheme_response_set_content_type(answer, type->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Reads at most `limit` bytes of a request body; false on a read error.
bool readBody(GInputStream* stream, std::size_t limit, std::string& out) {
  if (stream == nullptr) return true;
  out.resize(limit);
  gsize got = 0;
  GError* error = nullptr;
  const bool ok = g_input_stream_read_all(stream, out.data(), limit, &got, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  out.resize(ok ? got : 0);
  return ok;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer) {
  ViewState* state = stateOf(webkit_uri_scheme_request_get_web_view(request));
  if (state == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Forbidden");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  ShellRequest shellRequest;
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) {
    shellRequest.method = method;
  }
  auto uri = parseURL(webkit_uri_scheme_request_get_uri(request));
  if (!uri.ok()) {
    finishSchemeRequest(request, forbidden());
    return;
  }
  shellRequest.host = uri->host;
  shellRequest.path = uri->path.empty() ? "/" : uri->path;
  shellRequest.rawQuery = uri->rawQuery;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer list) {
          static_cast<HeaderList*>(list)->emplace_back(name, value);
        },
        &shellRequest.headers);
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  shellRequest.bodyFailed = !readBody(body, kRuntimeBodyLimit + 1, shellRequest.body);
  if (body != nullptr) g_object_unref(body);

  // Answered once: by the handler, or here when the handler could not take the request.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  g_object_ref(request);
  Respond respond = [request, finished](ShellResponse response) {
    if (finished->exchange(true)) return;
    postToMain([request, response = std::move(response)] {
      finishSchemeRequest(request, response);
      g_object_unref(request);
    });
  };
  try {
    state->config.handler(std::move(shellRequest), respond);
  } catch (...) {
    // Nothing may unwind into WebKit's callback; the page sees the request fail.
    if (!finished->exchange(true)) {
      finishSchemeRequest(request, unavailable());
      g_object_unref(request);
    }
  }
}

WebKitWebContext* shellContext(const std::string& dataDir) {
  static WebKitWebContext* context = [&] {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (dataDir + "/data").c_str(), "base-cache-directory",
        (dataDir + "/cache").c_str(), nullptr);
    // The page is one small form that is drawn again only when the state changes. Past a
    // small page's own needs the web process gives back what it keeps for drawing again
    // (above all the faces of the Chinese fonts, several megabytes each, and the memory
    // behind them) at its next look at its memory, instead of keeping it for as long as the
    // window lives; it is never ended for its size.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMB);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.25);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    WebKitWebContext* made = WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings",
        pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(made, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(made, kShellScheme, onSchemeRequest, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    webkit_security_manager_register_uri_scheme_as_secure(security, kShellScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kShellScheme);
    return made;
  }();
  return context;
}

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
  ViewState* state = stateOf(view);
  bool allowed = false;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      allowed = state != nullptr &&
                allowedNavigation(*state, webkit_uri_request_get_uri(
                                              webkit_navigation_action_get_request(action)));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      allowed = isShellURI(webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision))));
      break;
    default:  // new windows: never
      break;
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean denyPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

GtkWidget* noNewView(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  ViewState* state = stateOf(view);
  if (event != WEBKIT_LOAD_FINISHED || state == nullptr || state->loaded) return;
  state->loaded = true;
  if (state->config.onFirstLoad) state->config.onFirstLoad();
}

}  // namespace

Result<std::shared_ptr<const ContentFilter>> ContentFilter::compile(const std::string& dataDir) {
  struct Saving {
    bool done = false;
    WebKitUserContentFilter* filter = nullptr;
    std::string error;
  } saving;
  WebKitUserContentFilterStore* store =
      webkit_user_content_filter_store_new((dataDir + "/content-filter").c_str());
  GBytes* rules = g_bytes_new_static(kLocalOnlyRules, sizeof(kLocalOnlyRules) - 1);
  webkit_user_content_filter_store_save(
      store, "kestrove-local-only", rules, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Saving*>(data);
        GError* error = nullptr;
        out->filter = webkit_user_content_filter_store_save_finish(
            WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
        if (error != nullptr) {
          out->error = error->message;
          g_error_free(error);
        }
        out->done = true;
      },
      &saving);
  g_bytes_unref(rules);
  // WebKit answers on the main loop, which does not run yet at start-up.
  while (!saving.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(store);
  if (saving.filter == nullptr) {
    return Error::plain("the content filter could not be stored: " + saving.error);
  }
  return std::shared_ptr<const ContentFilter>(new ContentFilter(saving.filter));
}

ContentFilter::~ContentFilter() { webkit_user_content_filter_unref(filter_); }

std::string_view navigationGuardScript() { return kNavigationGuard; }

void prepareWebProcesses() {
  // The page's script is a small component runtime that runs for a moment when a state
  // arrives: the script engine's interpreter is quick enough for it, and its compilers and the
  // code they make cost the web process about 7 MB that it would keep for good. Web processes
  // take their environment from this one.
  setenv("JSC_useJIT", "false", 1);
}

GtkWidget* newPlainWebView(const std::string& dataDir) {
  WebKitWebContext* context = shellContext(dataDir);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_javascript_markup(settings, TRUE);
  // The page is a small form: software painting is quick enough, and it keeps the web process
  // from compositing through the GL driver (on a machine without a GPU, Mesa's llvmpipe), which
  // costs about 85 MB of resident memory and fails outright on some drivers.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings",
                                              settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  const GdkRGBA background{245.0 / 255.0, 247.0 / 255.0, 251.0 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(widget), &background);
  return widget;
}

GtkWidget* newShellWebView(WebViewConfig config) {
  GtkWidget* widget = newPlainWebView(config.dataDir);
  auto* view = WEBKIT_WEB_VIEW(widget);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::shared_ptr<const ContentFilter> filter = config.contentFilter;
  const std::string start = std::string(kShellOrigin) + config.startPath;
  const std::string script = std::string(kNavigationGuard) + "\n" + config.pageScript;
  g_object_set_data_full(G_OBJECT(view), kStateKey, new ViewState{std::move(config)},
                         [](gpointer state) { delete static_cast<ViewState*>(state); });

  WebKitUserScript* injected = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, injected);
  webkit_user_script_unref(injected);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(denyPermission), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(noNewView), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_signal_connect(view, "destroy", G_CALLBACK(onViewDestroyed), nullptr);
  gtk_drag_dest_unset(widget);

  // Without the content blocker nothing is loaded: the navigation policy and the page's
  // content-security policy alone would leave any subresource free to reach the network.
  if (filter == nullptr) return widget;
  webkit_user_content_manager_add_filter(content, filter->get());
  webkit_web_view_load_uri(view, start.c_str());
  return widget;
}

}  // namespace kestrove::desktop::gtk
