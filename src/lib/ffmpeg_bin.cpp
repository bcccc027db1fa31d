/*
 * Finds a bundled tool beside the executable and falls back to the bare name, which leaves the
 * lookup to the search path.
 */
#include "lib/ffmpeg_bin.hpp"

#include "lib/host.hpp"
#include "util/utf8.hpp"

namespace tessaline {

namespace fs = std::filesystem;

std::string resolve_tool_bin(const std::string& tool, const std::optional<fs::path>& executable) {
  if (!executable) return tool;
  fs::path dir = executable->parent_path();
  // A bare executable name has no parent directory; without this check the candidates would be
  // relative to the working directory.
  if (dir.empty()) return tool;
  std::error_code ec;
  for (const fs::path& candidate : {dir / tool, dir / (tool + "-" + kTargetTriple)}) {
    if (fs::exists(fs::status(candidate, ec))) return utf8::lossy(candidate.native());
  }
  return tool;
}

std::string resolve_ffmpeg_bin(const std::optional<fs::path>& executable) {
  return resolve_tool_bin("ffmpeg", executable);
}

std::string resolve_ffmpeg_bin() {
  return resolve_ffmpeg_bin(current_executable_path());
}

}  // namespace tessaline
