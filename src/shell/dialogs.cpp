// The dialogs the page opens: file open and save through GtkFileChooserNative
// (the desktop portal where there is one, GTK's own chooser otherwise) and a
// confirmation with a GTK message dialog. All are modal to window "main" and
// answer their call when they close.
#include <gtk/gtk.h>

#include <algorithm>
#include <vector>

#include "shell/shell.hpp"

namespace tessaline::shell {

namespace fs = std::filesystem;

namespace {

std::string string_arg(const Json& a, const char* key, std::string fallback = {}) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A path setting: a string without NUL (the system would end the path there).
std::string path_arg(const Json& a, const char* key) {
  std::string s = string_arg(a, key);
  return s.find('\0') == std::string::npos ? s : std::string();
}

bool bool_arg(const Json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// "mp4" -> "*.[mM][pP]4": GTK 3 patterns are case-sensitive.
std::string ignore_case_pattern(const std::string& ext) {
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  for (unsigned char c : ext) {
    if (g_ascii_isalpha(c)) {
      p += '[';
      p += static_cast<char>(g_ascii_tolower(c));
      p += static_cast<char>(g_ascii_toupper(c));
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, string_arg(f, "name", "Files").c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array())
      for (const auto& e : *exts)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ignore_case_pattern(e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The nearest folder that exists, from `path` upwards (a moved file's old place).
std::optional<fs::path> nearest_existing_folder(fs::path path) {
  std::error_code ec;
  path = path.lexically_normal();
  while (!path.empty()) {
    if (fs::is_directory(path, ec)) return path;
    fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  return std::nullopt;
}

// Where a chooser starts when the page names no folder: the home folder (GTK's own
// default is the process's working directory, which means nothing to the user).
void start_at_home(GtkFileChooser* chooser) {
  const char* home = g_get_home_dir();
  std::error_code ec;
  if (home && fs::is_directory(home, ec)) gtk_file_chooser_set_current_folder(chooser, home);
}

GtkFileChooserNative* new_chooser(Shell& shell, const Json& options, GtkFileChooserAction action, const char* title,
                                  const char* accept) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(string_arg(options, "title", title).c_str(),
                                                             shell.main_window(), action, accept, "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  return native;
}

struct PendingChooser {
  Shell* shell;
  Responder respond;
  bool multiple;
  bool save;
};

// Paths go to the page as JSON text, which carries only UTF-8.
bool all_utf8(const std::vector<std::string>& paths, std::string& bad) {
  for (const auto& p : paths)
    if (!g_utf8_validate(p.data(), static_cast<gssize>(p.size()), nullptr)) {
      bad = p;
      return false;
    }
  return true;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<PendingChooser*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
  }
  std::string bad;
  if (paths.empty()) {
    pending->respond(Reply::null());
  } else if (!all_utf8(paths, bad)) {
    gchar* shown = g_utf8_make_valid(bad.c_str(), -1);
    pending->respond(Reply::error(std::string("The chosen path is not valid UTF-8: ") + shown));
    g_free(shown);
  } else {
    for (const auto& p : paths) pending->shell->add_pick(p);  // reachable before the page has the path
    if (pending->multiple) pending->respond(Reply::json(Json(paths)));
    else pending->respond(Reply::json(Json(paths.front())));
  }
  delete pending;
  g_object_unref(dialog);
}

void run_chooser(GtkFileChooserNative* native, PendingChooser* pending) {
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

void show_open_dialog(Shell& shell, const Json& options, Responder respond) {
  if (!shell.main_window()) return respond(Reply::error("window \"main\" does not exist"));
  bool directory = bool_arg(options, "directory");
  bool multiple = bool_arg(options, "multiple");
  GtkFileChooserNative* native =
      new_chooser(shell, options, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                  directory ? "Open Folder" : "Open File", "_Open");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (!directory) add_filters(chooser, options);
  std::string start = path_arg(options, "defaultPath");
  bool placed = false;
  if (!start.empty() && fs::path(start).is_absolute()) {
    std::error_code ec;
    if (fs::is_directory(start, ec)) {
      placed = gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (fs::exists(start, ec)) {
      placed = gtk_file_chooser_select_filename(chooser, start.c_str());
    } else if (auto folder = nearest_existing_folder(start)) {
      placed = gtk_file_chooser_set_current_folder(chooser, folder->c_str());
    }
  }
  if (!placed) start_at_home(chooser);
  run_chooser(native, new PendingChooser{&shell, std::move(respond), multiple, false});
}

void show_save_dialog(Shell& shell, const Json& options, Responder respond) {
  if (!shell.main_window()) return respond(Reply::error("window \"main\" does not exist"));
  GtkFileChooserNative* native = new_chooser(shell, options, GTK_FILE_CHOOSER_ACTION_SAVE, "Save File", "_Save");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  std::string start = path_arg(options, "defaultPath");
  bool placed = false;
  if (!start.empty()) {
    fs::path p(start);
    if (p.is_absolute()) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        placed = gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (auto folder = nearest_existing_folder(p.parent_path()))
          placed = gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    } else {
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  if (!placed) start_at_home(chooser);
  run_chooser(native, new PendingChooser{&shell, std::move(respond), false, true});
}

namespace {

// The text with an invisible break opportunity (a zero-width space) after every 8
// characters of a run that has none of its own: Pango breaks such a run between
// characters too, but its search for the place is slow on long runs (seconds for a
// few thousand characters, each time the dialog is measured).
std::string with_break_opportunities(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  glong n = g_utf8_strlen(text.data(), static_cast<gssize>(text.size()));
  std::vector<PangoLogAttr> attrs(static_cast<std::size_t>(n) + 1);
  pango_get_log_attrs(text.data(), static_cast<int>(text.size()), -1, pango_language_get_default(), attrs.data(),
                      static_cast<int>(attrs.size()));
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  int run = 0;  // characters (grapheme clusters) since the last break opportunity
  const char* p = text.data();
  for (glong i = 0; i < n; ++i) {
    if (attrs[i].is_line_break) {
      run = 0;
    } else if (attrs[i].is_cursor_position && run >= 8) {
      out += "\xE2\x80\x8B";  // U+200B
      run = 0;
    }
    const char* next = g_utf8_next_char(p);
    out.append(p, next);
    p = next;
    if (attrs[i].is_cursor_position) ++run;
  }
  return out;
}

// A message wraps between any two characters where it has no better place (a long
// path or token would otherwise make the dialog as wide as the text, its buttons off
// the screen), and scrolls when it is taller than most of the screen. The dialog
// resets its own label's attributes when its style changes, so the message is shown
// by a label of ours in its place (the dialog's "text" stays as given).
void fit_message_to_screen(GtkMessageDialog* dialog, GtkWindow* parent, const std::string& message) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  GtkWidget* own = children && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
  g_list_free(children);
  if (!own) return;
  GtkWidget* label = gtk_label_new(with_break_opportunities(message).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), gtk_label_get_xalign(GTK_LABEL(own)));
  gtk_label_set_yalign(GTK_LABEL(label), gtk_label_get_yalign(GTK_LABEL(own)));
  gtk_label_set_justify(GTK_LABEL(label), gtk_label_get_justify(GTK_LABEL(own)));
  gtk_label_set_max_width_chars(GTK_LABEL(label), gtk_label_get_max_width_chars(GTK_LABEL(own)));
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  // No hyphen where a word is broken: it would read as part of a path or name.
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  gtk_widget_set_no_show_all(own, TRUE);
  gtk_widget_hide(own);

  GdkRectangle screen{0, 0, 0, 600};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(parent));
  GdkWindow* at = gtk_widget_get_window(GTK_WIDGET(parent));
  if (GdkMonitor* monitor = at ? gdk_display_get_monitor_at_window(display, at) : gdk_display_get_primary_monitor(display))
    gdk_monitor_get_workarea(monitor, &screen);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroller), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroller), std::max(100, screen.height * 2 / 3));
  gtk_container_add(GTK_CONTAINER(scroller), label);
  gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
  gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
}

}  // namespace

void show_confirm_dialog(Shell& shell, const Json& options, Responder respond) {
  if (!shell.main_window()) return respond(Reply::error("window \"main\" does not exist"));
  std::string kind = string_arg(options, "kind", "info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_QUESTION;
  GtkWidget* dialog = gtk_message_dialog_new(shell.main_window(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", string_arg(options, "message").c_str());
  std::string title = string_arg(options, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  fit_message_to_screen(GTK_MESSAGE_DIALOG(dialog), shell.main_window(), string_arg(options, "message"));
  // Labels are shown as given (no mnemonics).
  GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), "", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "", GTK_RESPONSE_OK);
  gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
  gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
  gtk_button_set_label(GTK_BUTTON(cancel), string_arg(options, "cancelButtonLabel", "Cancel").c_str());
  gtk_button_set_label(GTK_BUTTON(ok), string_arg(options, "okButtonLabel", "OK").c_str());
  // Enter on the dialog must not confirm by accident: Cancel is the default.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_grab_focus(cancel);
  auto* pending = new Responder(std::move(respond));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* r = static_cast<Responder*>(data);
                     (*r)(Reply::json(Json(response == GTK_RESPONSE_OK)));
                     delete r;
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

}  // namespace tessaline::shell
