// A small drag source for the shell's drop tests: a window that offers the files
// named on its command line as text/uri-list when dragged (a drag from another
// program, over XDND, the way a file manager offers files).
//
//   tessaline-drag-source REPORT FILE...
//
// Once its window is mapped it writes "x y width height" (root coordinates of the
// draggable area) to REPORT; each finished drag appends a line "end" or
// "failed <reason>". It runs until killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string g_report;
std::vector<std::string> g_uris;

void append_line(const std::string& line, const char* mode) {
  if (FILE* f = std::fopen(g_report.c_str(), mode)) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT FILE...\n", argv[0]);
    return 2;
  }
  g_report = argv[1];
  for (int i = 2; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    g_uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 20, 20);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("drag me"));

  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     std::vector<gchar*> uris;
                     for (auto& u : g_uris) uris.push_back(u.data());
                     uris.push_back(nullptr);
                     gtk_selection_data_set_uris(data, uris.data());
                   }),
                   nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) { append_line("end", "a"); }),
                   nullptr);
  g_signal_connect(area, "drag-failed", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
                     append_line("failed " + std::to_string(static_cast<int>(result)), "a");
                     return FALSE;
                   }),
                   nullptr);
  // Report where to press once the window manager has placed the window.
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     g_timeout_add(100, [](gpointer data) -> gboolean {
                       auto* top = static_cast<GtkWidget*>(data);
                       int x = 0, y = 0;
                       gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
                       append_line(std::to_string(x) + " " + std::to_string(y) + " " +
                                       std::to_string(gtk_widget_get_allocated_width(top)) + " " +
                                       std::to_string(gtk_widget_get_allocated_height(top)),
                                   "w");
                       return G_SOURCE_REMOVE;
                     }, w);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
