// The floor the client's memory is measured against: one window holding a web view with the
// shell's own web context and settings, nothing of the client's, showing an empty page or the
// page in the file named by the second argument. Writes "ready" and a line end to standard
// output once the page has loaded, then idles until ended.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <string>

#include "client/desktop/platform/gtk_leak_suppressions.h"
#include "client/desktop/platform/gtk_web_view.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  kestrove::desktop::gtk::prepareWebProcesses();
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  gchar* page = nullptr;
  if (argc == 3 && !g_file_get_contents(argv[2], &page, nullptr, nullptr)) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
  GtkWidget* view = kestrove::desktop::gtk::newPlainWebView(argv[1]);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) (void)!write(1, "ready\n", 6);
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            page != nullptr ? page : "<!doctype html><meta charset=utf-8>", nullptr);
  g_free(page);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
