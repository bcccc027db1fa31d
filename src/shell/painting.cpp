#include <filesystem>

#include "shell/shell.hpp"

namespace tessaline::shell {

bool prefers_cpu_painting(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with("renderD")) return false;
  return true;
}

}  // namespace tessaline::shell
