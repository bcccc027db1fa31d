// Host: what the native core needs of whatever runs it (the desktop shell,
// tessaline-invoke, the tests). Every method may be called from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tessaline {

class Host {
 public:
  virtual ~Host() = default;

  // The application-data directory (created on demand by its users, not here).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // The application cache directory.
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // Broadcasts an event with a JSON payload (text) to every webview. Any thread.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Opens a URL with the system's default handler without waiting for it.
  virtual Status open_url(const std::string& url);
  // Path of the running executable (resolve_ffmpeg_bin looks next to it).
  virtual std::optional<std::filesystem::path> executable_path() const;
};

// The application identifier from which the data and cache directories derive.
inline constexpr std::string_view kAppIdentifier = "com.tessaline.desktop";

// The running executable's path (/proc/self/exe), when the system reports it.
std::optional<std::filesystem::path> current_executable_path();

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
Result<std::filesystem::path> default_app_data_dir();
// $XDG_CACHE_HOME/<identifier> (default ~/.cache/<identifier>).
Result<std::filesystem::path> default_app_cache_dir();

// A host whose directories are the platform defaults (XDG) and whose events go to
// a callback. Used by tessaline-invoke; the shell derives from it.
class DefaultHost : public Host {
 public:
  Result<std::filesystem::path> app_data_dir() const override { return default_app_data_dir(); }
  Result<std::filesystem::path> app_cache_dir() const override { return default_app_cache_dir(); }
};

}  // namespace tessaline
