/*
 * Runs the GTK side of the desktop program: one instance at a time, the application loop, the main
 * window, message boxes, the save dialog, the browser and the tray. registerPrimary() comes before
 * run(), because run() watches the socket that registerPrimary() opened. Window work is posted to
 * the main thread. A box does the same, but its caller then waits on an Answer shared with the
 * main thread, which either the user's response or the end of the loop fills in. The list of open
 * Answers is guarded by its own mutex.
 */
#include "client/desktop/platform/gtk_shell.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "client/base/signal.h"
#include "client/base/url.h"
#include "client/desktop/platform/gtk_main_thread.h"

namespace kestrove::desktop::gtk {
namespace {

// A window's hooks, kept with the window and dropped with it.
struct WindowState {
  // Lets the window's destroy handler clear the shell's pointers to it.
  GtkShell* shell = nullptr;
  WindowHooks hooks;
};

GtkWidget* parentWindow(GtkWidget* window) { return window; }

// The address of the socket at `path`, reached through a descriptor of its directory, so that a
// directory deeper than a socket address can name still works; the directory's descriptor is
// kept in `dir` for as long as the address is used.
bool socketAddress(const std::string& path, UniqueFd& dir, sockaddr_un& address) {
  // With "/home/u/run/app.sock" and directory descriptor 7, the address becomes
  // "/proc/self/fd/7/app.sock", however long the folder's path is. A path without a slash is
  // refused.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  dir = UniqueFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  const std::string name =
      "/proc/self/fd/" + std::to_string(dir.get()) + "/" + path.substr(slash + 1);
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // A name that just fills the array is refused too, which leaves room for the closing zero byte;
  // the cleared address already supplies that byte.
  if (name.size() >= sizeof(address.sun_path)) return false;
  name.copy(address.sun_path, name.size());
  return true;
}

// The instance socket, listening; none when it cannot be made (later starts then end without
// showing the window, as they would without it).
UniqueFd listenAt(const std::string& path) {
  UniqueFd dir;
  sockaddr_un address{};
  if (!socketAddress(path, dir, address)) return {};
  // Whoever holds the lock owns the name: what is there was left by an instance that ended.
  struct stat existing{};
  // bind() fails on a name that exists, so a leftover socket has to go first. Any other kind of
  // file is left alone, and bind() then fails.
  if (lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) unlink(path.c_str());
  // Non-blocking, so that accepting in onSecondStart() cannot stall the main loop when no
  // connection is waiting any more.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return {};
  // The socket file takes its permissions from the process's umask, and 0077 leaves access to the
  // owner alone. The umask counts for the whole process, so it is put back right after bind(),
  // whether that succeeded or not.
  const mode_t mask = umask(0077);
  const bool bound =
      bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  umask(mask);
  if (!bound || listen(socket.get(), 4) != 0) return {};
  return socket;
}

// Asks the instance listening at `path` to show its window; nothing when none listens.
void knock(const std::string& path) {
  UniqueFd dir;
  sockaddr_un address{};
  if (!socketAddress(path, dir, address)) return;
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return;
  (void)connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
}

}  // namespace

// One answer from a box on the main thread to the thread that waits for it; only the first
// answer counts. Given only on the main thread.
struct GtkShell::Answer {
  Signal done;
  // The answer of the box's cancel button: what dismissing it, or the end of the loop, gives.
  int cancel = 0;
  // For ask() the value is the index of the chosen button; for chooseSavePath() the text is the
  // chosen path.
  int value = 0;
  std::string text;
  // Takes the box off the screen without an answer (main thread); set once the box is shown.
  std::function<void()> close;

  void give(int v, std::string t = {}) {
    // The value and the text are stored before the signal fires, because the waiting thread reads
    // them as soon as it wakes.
    if (done.fired()) return;
    value = v;
    text = std::move(t);
    done.fire();
  }
};

bool validApplicationId(const std::string& appId) {
  return g_application_id_is_valid(appId.c_str()) != FALSE;
}

bool browsableURL(const std::string& url) {
  auto parsed = parseURL(url);
  return parsed.ok() && (parsed->scheme == "https" || parsed->scheme == "http") &&
         !parsed->host.empty();
}

// The application id must be one that validApplicationId() accepts, since GTK makes no application
// object for any other. The signal handlers get a bare pointer to the shell, so the shell has to
// stay in place while the application runs.
GtkShell::GtkShell(GtkShellConfig config) : config_(std::move(config)) {
  if (!config_.programName.empty()) g_set_prgname(config_.programName.c_str());
  g_set_application_name(config_.name.c_str());
  app_ = gtk_application_new(config_.appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
}

GtkShell::~GtkShell() {
  // The watch calls back with a pointer to this shell, so it goes before the rest is torn down.
  if (instanceWatch_ != 0) g_source_remove(instanceWatch_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (app_ != nullptr) g_object_unref(app_);
}

Registration GtkShell::registerPrimary() {
  GError* error = nullptr;
  // A failed registration does not fail the start: the error is dropped and the lock below
  // decides.
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    if (error != nullptr) g_error_free(error);
  } else if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));  // the running instance shows its window
    return Registration::handedOver;
  }
  // Without a session bus GApplication knows of no other instance, and one bus per login does
  // not keep two logins of the same user apart; both would share one data directory and the
  // helper. The lock file does, whatever the bus. Not inherited by any child: a child that
  // outlived the client must not keep the next start from running.
  if (config_.instanceLock.empty()) return Registration::primary;
  UniqueFd lock(open(config_.instanceLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return Registration::failed;
  // Does not wait for the lock. EWOULDBLOCK means that another instance holds it, which counts as
  // handed over; any other error is a failure of the lock itself.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Registration::failed;
    // No bus carried this start to the instance: the instance's own socket does.
    if (!config_.instanceSocket.empty()) knock(config_.instanceSocket);
    return Registration::handedOver;
  }
  // The lock lasts as long as this descriptor is open, so it is kept in the shell rather than
  // closed on return.
  instanceLock_ = std::move(lock);
  if (!config_.instanceSocket.empty()) instanceSocket_ = listenAt(config_.instanceSocket);
  return Registration::primary;
}

// Takes one waiting connection per call; if more are waiting, the descriptor stays readable and
// the loop calls again. Every path returns G_SOURCE_CONTINUE, because removing the source would
// leave later starts unheard.
gboolean GtkShell::onSecondStart(gint fd, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  UniqueFd peer(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) return G_SOURCE_CONTINUE;
  // Only a start of the same user: the socket's folder is the user's own, and the peer is
  // checked all the same.
  ucred caller{};
  socklen_t size = sizeof(caller);
  if (getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &caller, &size) != 0 ||
      caller.uid != geteuid()) {
    return G_SOURCE_CONTINUE;
  }
  // A knock that arrives before the first activation is dropped.
  if (shell->started_ && shell->hooks_.secondInstance) shell->hooks_.secondInstance();
  return G_SOURCE_CONTINUE;
}

// Blocks the calling thread, which becomes the main thread, until the application quits. The hooks
// are stored first, since activation and the socket watch use them as soon as the loop runs.
int GtkShell::run(GtkShellHooks hooks) {
  hooks_ = std::move(hooks);
  setMainThread();
  // Closing the last window never quits by itself.
  g_application_hold(G_APPLICATION(app_));
  if (instanceSocket_ && instanceWatch_ == 0) {
    instanceWatch_ = g_unix_fd_add(instanceSocket_.get(), G_IO_IN, onSecondStart, this);
  }
  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  // Threads may still be waiting for a box that the ended loop can no longer show or answer;
  // without this they would wait for good.
  answerOpenBoxes();
  return status;
}

// Checks and adds under one lock, so each box is either in the list that answerOpenBoxes() copies
// or refused. A caller that gets false must not wait.
bool GtkShell::admit(const std::shared_ptr<Answer>& answer) {
  MutexLock lock(boxesMu_);
  if (loopEnded_) return false;
  openBoxes_.push_back(answer);
  return true;
}

void GtkShell::release(const std::shared_ptr<Answer>& answer) {
  MutexLock lock(boxesMu_);
  std::erase(openBoxes_, answer);
}

void GtkShell::answerOpenBoxes() {
  std::vector<std::shared_ptr<Answer>> open;
  {
    MutexLock lock(boxesMu_);
    loopEnded_ = true;
    // Copied so that the answers are given without the lock: a woken thread goes on to release(),
    // which takes the same mutex. The copy also keeps each Answer alive after its waiting function
    // has returned.
    open = openBoxes_;
  }
  for (const auto& answer : open) {
    // A box that was already answered has been taken down by its response handler and must not be
    // closed twice.
    if (answer->done.fired()) continue;
    answer->give(answer->cancel);
    // Empty when the loop ended before the posted work could build the box.
    if (answer->close) answer->close();
  }
}

// The first activation comes from run() and reports the start; each later one comes from another
// start and asks for the window.
void GtkShell::onActivate(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (!shell->started_) {
    shell->started_ = true;
    if (shell->hooks_.started) shell->hooks_.started();
    return;
  }
  if (shell->hooks_.secondInstance) shell->hooks_.secondInstance();
}

// Runs before g_application_run() returns, and so before the open boxes are answered. The hook
// must therefore not wait for a thread that is blocked in ask() or another box.
void GtkShell::onShutdown(GApplication*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->hooks_.shutdown) shell->hooks_.shutdown();
}

void GtkShell::requestQuit() {
  postToMain([this] {
    // Without a shouldQuit hook the request is granted; with one, a false answer keeps the program
    // running.
    if (!hooks_.shouldQuit || hooks_.shouldQuit()) g_application_quit(G_APPLICATION(app_));
  });
}

void GtkShell::openWindow(WindowHooks hooks) {
  postToMain([this, hooks = std::move(hooks)]() mutable {
    // With a window already open, that one is brought forward and the new hooks are dropped.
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

    // The window owns this state from here on: the function given below deletes it when the
    // window's data is released.
    auto* state = new WindowState{this, std::move(hooks)};
    g_object_set_data_full(G_OBJECT(window), "kn-window", state,
                           [](gpointer data) { delete static_cast<WindowState*>(data); });
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       // Without a closing hook the window may close. A hook that returns false
                       // makes the handler return TRUE, which stops GTK from destroying the
                       // window.
                       const bool close = s == nullptr || !s->hooks.closing || s->hooks.closing();
                       return close ? FALSE : TRUE;
                     }),
                     nullptr);
    g_signal_connect(window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       if (s != nullptr && s->hooks.focused) s->hooks.focused();
                       // FALSE lets GTK's own focus handling go on.
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       auto* s = static_cast<WindowState*>(
                           g_object_get_data(G_OBJECT(widget), "kn-window"));
                       if (s == nullptr) return;
                       // The shell's pointers are cleared before the destroyed hook runs, so
                       // nothing that follows can use the dying window. The comparison protects
                       // the pointers if they already name another window.
                       if (s->shell->window_ == widget) {
                         s->shell->window_ = nullptr;
                         s->shell->webView_ = nullptr;
                       }
                       if (s->hooks.destroyed) s->hooks.destroyed();
                       // Emptied so that a repeated destroy signal finds no hook to call, and so
                       // that whatever the hooks captured is released now.
                       s->hooks = {};
                     }),
                     nullptr);
    // These pointers are set here and cleared in the destroy handler, both on the main thread, so
    // the posted work that reads them needs no lock.
    window_ = window;
    webView_ = view;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  });
}

void GtkShell::presentWindow() {
  postToMain([this] {
    if (window_ != nullptr) {
      // Showing brings back a hidden window, deiconifying a minimised one, and presenting raises
      // it; without a window nothing happens.
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    }
  });
}

void GtkShell::emitState(const std::string& viewJSON) {
  if (config_.events != nullptr) config_.events->post(kStateEvent, viewJSON);
}

// Blocks until the box is closed or the loop ends. It must not be called on the main thread,
// because the box is built by posted work, which the wait would hold up; ask() and
// chooseSavePath() have the same rule.
void GtkShell::showError(const std::string& title, const std::string& message) {
  auto answer = std::make_shared<Answer>();
  if (!admit(answer)) return;
  postToMain([this, answer, title, message] {
    if (answer->done.fired()) return;  // the loop ended before the box could be shown
    // The title goes through "%s" because GTK takes a format string here, and a percent sign in
    // the text would otherwise be read as a conversion.
    GtkWidget* box = gtk_message_dialog_new(
        window_ != nullptr ? GTK_WINDOW(parentWindow(window_)) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    // The box holds its own reference to the Answer, so the response handler can reach it for as
    // long as the box exists.
    g_object_set_data_full(G_OBJECT(box), "kn-answer", new std::shared_ptr<Answer>(answer),
                           [](gpointer p) { delete static_cast<std::shared_ptr<Answer>*>(p); });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* dialog, int, gpointer) {
                       auto* a = static_cast<std::shared_ptr<Answer>*>(
                           g_object_get_data(G_OBJECT(dialog), "kn-answer"));
                       (*a)->give(0);
                       // Comes after the answer is given, because the handler's pointer to the
                       // Answer lives in the dialog's data.
                       gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     nullptr);
    answer->close = [box] { gtk_widget_destroy(box); };
    gtk_widget_show(box);
  });
  (void)answer->done.wait(Context::background());
  release(answer);
}

int GtkShell::ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons, int cancelIndex) {
  auto answer = std::make_shared<Answer>();
  // Stored before admit(), since the end of the loop may give this answer as soon as the box is in
  // the list.
  answer->cancel = cancelIndex;
  if (!admit(answer)) return cancelIndex;
  postToMain([this, answer, title, message, buttons, cancelIndex] {
    if (answer->done.fired()) return;
    GtkWidget* box = gtk_message_dialog_new(
        window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // Each button's response is its index, while GTK's own responses are negative. With two
      // buttons and cancelIndex 1, the first button gives 0, and Escape arrives as -4 and becomes
      // 1.
      gtk_dialog_add_button(GTK_DIALOG(box), buttons[i].c_str(), static_cast<int>(i));
    }
    // Enter picks the first button.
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
    answer->close = [box] { gtk_widget_destroy(box); };
    gtk_widget_show(box);
  });
  (void)answer->done.wait(Context::background());
  release(answer);
  return answer->value;
}

// Returns an empty string when the user cancels, when the loop has ended, and when the choice has
// no local file name.
Result<std::string> GtkShell::chooseSavePath(const std::string& suggestedName,
                                             const std::string& filterName,
                                             const std::string& pattern) {
  auto answer = std::make_shared<Answer>();
  if (!admit(answer)) return std::string();  // as if cancelled
  postToMain([this, answer, suggestedName, filterName, pattern] {
    if (answer->done.fired()) return;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        nullptr, window_ != nullptr ? GTK_WINDOW(window_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK itself asks before an existing file is chosen, so a returned path may name a file the
    // user agreed to replace.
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
                           // Copied into the string before GTK's own buffer is freed.
                           path = chosen;
                           g_free(chosen);
                         }
                       }
                       (*a)->give(0, path);
                       // Drops the reference from creation. A native chooser is not a widget, so
                       // it is not destroyed like the message boxes.
                       g_object_unref(dialog);
                     }),
                     nullptr);
    // Used when the loop ends with the chooser still open: the dialog is taken down first, then
    // the reference is dropped.
    answer->close = [chooser] {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(chooser));
      g_object_unref(chooser);
    };
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  (void)answer->done.wait(Context::background());
  release(answer);
  return answer->text;
}

Status GtkShell::openURI(const std::string& url) {
  // Refuses anything but http and https addresses with a host before the system's launcher sees
  // it, so a "file:" address never opens another program from here.
  if (!browsableURL(url)) return ErrorCode::INVALID_INPUT;
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no default browser";
    if (error != nullptr) g_error_free(error);
    return Error::plain("could not open the browser: " + reason);
  }
  return okStatus();
}

// Builds the menu directly instead of posting the work, so it has to be called on the main thread.
void GtkShell::setTray(std::vector<TrayItem> items) {
  // The menu entries keep addresses of functions inside this vector. It is therefore filled before
  // the loop below and must not be resized while the menu is in use.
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
                         // An item may come without a function; choosing it then does nothing.
                         if (*activate) (*activate)();
                       }),
                       &item.activate);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(trayMenu_), entry);
  }
  gtk_widget_show_all(trayMenu_);
  // "network-vpn" is a name from the icon theme, shown when the configuration gives no icon file.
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
  // A new indicator is passive and stays hidden until it is made active, so this comes after the
  // icon and the menu are set.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Keeps the reference from creation, which the destructor drops.
  indicator_ = G_OBJECT(indicator);
}

}  // namespace kestrove::desktop::gtk
