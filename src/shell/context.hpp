// The application context: everything about the desktop application that is fixed
// when the program is built (identity, the one window, plugin settings, capability
// grants and the embedded front-end). Built once at start-up and read-only after.
//
// Thread safety: immutable after build_application_context() returns; safe to read
// from any thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tessaline::shell {

struct ApplicationIdentity {
  std::string product_name;  // "Tessaline"
  std::string version;       // semantic version, compared by the updater
  std::string identifier;    // reverse-domain; names the data and cache directories
};

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // path in the embedded front-end
  std::string title;
  int width = 0, height = 0;          // initial size, logical pixels
  int min_width = 0, min_height = 0;  // minimum size, logical pixels
};

struct PluginSettings {
  std::string deep_link_scheme;  // "tessaline"
  std::string updater_endpoint;  // manifest URL on the hosted backend's storage
  std::string updater_pubkey;    // base64 minisign public key (152 characters)
};

// One file of the embedded front-end, stored Brotli-compressed.
struct EmbeddedFile {
  std::span<const std::uint8_t> packed;  // compressed bytes
  std::size_t size = 0;                  // the file's length
  std::string_view mime_type;
  std::string_view sha256;  // scripts: "sha256-<Base64>" of the file; else empty
};

// The front-end files compiled into the executable, by absolute path ("/index.html").
class EmbeddedFrontEnd {
 public:
  EmbeddedFrontEnd();
  void add(std::string path, EmbeddedFile file) { files_.emplace(std::move(path), file); }
  const EmbeddedFile* find(std::string_view path) const;
  // The file a request path is served from: the file itself, "/index.html" for "/",
  // and "/index.html" for an unknown path without an extension in its last segment
  // (client-side routes survive a reload). Null when nothing matches.
  const EmbeddedFile* resolve(std::string_view path) const;
  std::size_t size() const { return files_.size(); }
  // The file's bytes, decompressed on first use and kept (any thread). Empty span
  // and false when the stored bytes do not decompress to the recorded length.
  bool contents(const EmbeddedFile& file, std::span<const std::uint8_t>& out) const;
  const std::map<std::string, EmbeddedFile, std::less<>>& files() const { return files_; }

 private:
  std::map<std::string, EmbeddedFile, std::less<>> files_;
  struct Cache;
  std::shared_ptr<Cache> cache_;
};

// The plugin commands the page of window "main" may call ("plugin:<plugin>|<command>").
class CapabilityGrants {
 public:
  void grant(std::string_view plugin, std::string_view command);
  bool allows(std::string_view plugin, std::string_view command) const;
  std::size_t size() const { return granted_.size(); }

 private:
  std::set<std::string, std::less<>> granted_;  // "plugin|command"
};

struct ApplicationContext {
  ApplicationIdentity identity;
  WindowConfig main_window;
  PluginSettings plugins;
  CapabilityGrants grants;
  EmbeddedFrontEnd frontend;
};

// The scheme and origin from which the embedded front-end is served.
inline constexpr std::string_view kAppScheme = "tessaline-app";
#ifdef TESSALINE_DEV_SERVER_ORIGIN
// Development builds: the page comes from the front-end's dev server.
inline constexpr std::string_view kAppOrigin = TESSALINE_DEV_SERVER_ORIGIN;
#else
inline constexpr std::string_view kAppOrigin = "tessaline-app://localhost";
#endif

// Builds the context from the compiled-in configuration. Throws on an inconsistent
// build (for instance a front-end without the configured page).
ApplicationContext build_application_context();

// MIME type for a file name, by extension (ASCII case-insensitive).
std::string_view mime_type_for(std::string_view path);

}  // namespace tessaline::shell
