// The start-up floor of the desktop application's engine: a bare GTK window with a
// WebKitGTK web view showing a static page that already holds the sign-in form's
// e-mail field (no script of ours builds it). Prints the wall-clock time, in ms
// since the epoch, of the first animation frame in which the field exists, then
// exits. frontend/bench/cold-start.mjs runs it beside the application with
// the same fresh folders and display. WebKit paints the way the application
// makes it paint on this machine (on the processor when there is no render node).
//
//   webview_floor            (DISPLAY and the XDG folders from the environment)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "shell/shell.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"UTF-8\"><title></title></head><body>"
    "<input id=\"signin-email\" type=\"email\">"
    "<script>requestAnimationFrame(() => {"
    "  if (document.querySelector('#signin-email'))"
    "    document.title = 'shown ' + Date.now() + ' ' + Math.round(performance.timeOrigin);"
    "});</script></body></html>";

void on_title(GObject* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!title || std::strncmp(title, "shown ", 6) != 0) return;
  std::printf("%s\n", title + 6);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  tessaline::shell::choose_painting_for_this_machine();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "webview_floor: cannot open the display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
