// The floor of the asset URL's reads into the page: a bare GTK window with a
// WebKitGTK web view that opens the page at URL (served by a plain loopback HTTP
// server, which also serves the bytes it fetches) and exits when the page's title
// becomes "done" (or "failed: ..."). No shell of ours around it: what WebKit alone
// takes to move bytes from a loopback server into a page. bench/shell_asset_bench
// starts it on its own display beside the application.
//
//   webview_fetch_floor URL   (DISPLAY and the XDG folders from the environment)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/shell.hpp"

namespace {

int g_status = 1;

void on_title(GObject* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!title) return;
  if (std::strcmp(title, "done") == 0) {
    g_status = 0;
    gtk_main_quit();
  } else if (std::strncmp(title, "failed", 6) == 0) {
    std::fprintf(stderr, "webview_fetch_floor: %s\n", title);
    gtk_main_quit();
  }
}

}  // namespace

int main(int argc, char** argv) {
  tessaline::shell::choose_painting_for_this_machine();
  if (!gtk_init_check(&argc, &argv) || argc < 2) {
    std::fprintf(stderr, "usage: webview_fetch_floor URL (with a display)\n");
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return g_status;
}
