/*
 * Builds the application's fixed configuration and answers lookups on it.
 * build_application_context() copies the grant table into a set and registers the compiled-in
 * front-end files as views of the pack, without decompressing them. A page request then goes
 * through resolve() to find its entry and contents() to get the bytes, which are unpacked on first
 * use and kept in a cache behind a mutex. mime_type_for() serves both the embedded files and the
 * asset server.
 */
#include "shell/context.hpp"

#include <brotli/decode.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "lib/host.hpp"
#include "shell/assets.hpp"

namespace tessaline::shell {

namespace {

// The initializer_list does not own its elements: those written in kGrants live as long as
// kGrants, but a PluginGrant kept after being built from a temporary list would dangle.
struct PluginGrant {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// The shell's plugin commands granted to window "main" (130 in all); any other
// plugin command is refused.
const std::array<PluginGrant, 15> kGrants = {{
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"window",
     {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
      "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
      "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "set_fullscreen", "start_dragging", "theme", "title", "toggle_maximize"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"resources", {"close"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"ask", "confirm", "message", "open", "save"}},
    {"fs",
     {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
      "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
      "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"}},
    {"process", {"restart"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
}};

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded, so suffix must be given in lower case: "CLIP.MP4" matches ".mp4", but nothing
// would match ".MP4".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (lower(s[s.size() - suffix.size() + i]) != suffix[i]) return false;
  return true;
}

}  // namespace

// Keyed by the address of the entry in files_. Map nodes stay put when others are added or the map
// is moved, so the keys survive the context being returned.
struct EmbeddedFrontEnd::Cache {
  std::mutex mutex;
  std::map<const EmbeddedFile*, std::vector<std::uint8_t>> files;
};

EmbeddedFrontEnd::EmbeddedFrontEnd() : cache_(std::make_shared<Cache>()) {}

// The lock is held while decompressing, so two threads asking for the same file unpack it once.
// out points into the cached vector, which is never changed or erased here, and stays valid as
// long as the cache. A failure is not cached; the next call tries again.
bool EmbeddedFrontEnd::contents(const EmbeddedFile& file, std::span<const std::uint8_t>& out) const {
  std::lock_guard lock(cache_->mutex);
  auto it = cache_->files.find(&file);
  if (it == cache_->files.end()) {
    std::vector<std::uint8_t> bytes(file.size);
    // Goes in as the room in the buffer and comes back as the bytes written. A stream that is too
    // long fails in the decoder, and one that is too short is caught by the comparison with
    // file.size. Empty files skip the decoder and succeed.
    std::size_t size = file.size;
    if (file.size > 0 &&
        (BrotliDecoderDecompress(file.packed.size(), file.packed.data(), &size, bytes.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
         size != file.size)) {
      out = {};
      return false;
    }
    it = cache_->files.emplace(&file, std::move(bytes)).first;
  }
  out = it->second;
  return true;
}

// Exact, case-sensitive match. The returned pointer is also the cache key, so contents() should be
// given this entry and not a copy of it.
const EmbeddedFile* EmbeddedFrontEnd::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

const EmbeddedFile* EmbeddedFrontEnd::resolve(std::string_view path) const {
  if (path.empty() || path == "/") return find("/index.html");
  if (const EmbeddedFile* f = find(path)) return f;
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/settings/profile" gets the index page, while "/assets/missing.js" gives null, so a broken
  // script link is not answered with HTML. Only the last segment counts: "/v1.2/about" still gets
  // the index page.
  if (last.find('.') == std::string_view::npos) return find("/index.html");
  return nullptr;
}

// The separator keeps pairs apart: without it, "a" with "bc" and "ab" with "c" would both be
// "abc". Granting a pair twice changes nothing.
void CapabilityGrants::grant(std::string_view plugin, std::string_view command) {
  std::string key(plugin);
  key += '|';
  key += command;
  granted_.insert(std::move(key));
}

// Must build the key exactly as grant() does. The match is exact, with no wildcards, and a pair
// that was not granted is refused.
bool CapabilityGrants::allows(std::string_view plugin, std::string_view command) const {
  std::string key(plugin);
  key += '|';
  key += command;
  return granted_.count(key) != 0;
}

// Each extension begins with its dot, so "x.mjs" does not match ".js" and the order of the table
// does not matter. The result points at a literal and never expires.
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
  };
  for (const auto& [ext, type] : kTypes)
    if (ends_with_ci(path, ext)) return type;
  return "application/octet-stream";
}

ApplicationContext build_application_context() {
  ApplicationContext ctx;
  ctx.identity = {"Tessaline", TESSALINE_VERSION, std::string(kAppIdentifier)};
  // Filled by position: 1440 by 900 is the initial size and 1200 by 800 the minimum, so reordering
  // the fields of WindowConfig would silently swap them.
  ctx.main_window = {"main", "index.html", "Tessaline", 1440, 900, 1200, 800};
  ctx.plugins.deep_link_scheme = "tessaline";
  ctx.plugins.updater_endpoint = std::string(TESSALINE_BACKEND_URL) + "/storage/v1/object/public/app-updates/latest.json";
  ctx.plugins.updater_pubkey = TESSALINE_UPDATER_PUBKEY;
  for (const auto& g : kGrants)
    for (auto c : g.commands) ctx.grants.grant(g.plugin, c);

  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    const auto& a = generated::kAssets[i];
    // A path listed twice keeps its first entry, since add() uses emplace. A null sha256 is turned
    // into an empty view because a string_view must not be built from a null pointer.
    ctx.frontend.add(a.path, EmbeddedFile{{tessaline_frontend_pack + a.offset, static_cast<std::size_t>(a.packed_size)},
                                          static_cast<std::size_t>(a.size), mime_type_for(a.path),
                                          a.sha256 ? std::string_view(a.sha256) : std::string_view()});
  }
  // The page name has no leading slash but the paths in the pack do, so "index.html" is looked up
  // as "/index.html". Only its presence is checked; damaged bytes would show up later, in
  // contents().
  if (!ctx.frontend.find("/" + ctx.main_window.page))
    throw std::runtime_error("the embedded front-end has no /" + ctx.main_window.page);
  return ctx;
}

}  // namespace tessaline::shell
