#include <stdlib.h>

#include <filesystem>

#include "shell/shell.hpp"

namespace tessaline::shell {

bool prefers_cpu_painting(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().native().starts_with("renderD")) return false;
  return true;
}

// Without a GPU, WebKit's GPU painting runs on Mesa's software rasteriser: each of
// Skia's shaders is compiled by LLVM when first used and every tile is rasterised
// through GL. Skia's own CPU painting is much quicker there (measured under Xvfb:
// the sign-in page on screen about 0.3 s sooner, timeline zoom frames 120 -> 45 ms,
// scroll frames 40 -> 26 ms, the preview's rate unchanged), so it is chosen when
// the machine has no render node. A choice already in the environment stands.
void choose_painting_for_this_machine() {
  if (prefers_cpu_painting("/dev/dri")) ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", /*overwrite=*/0);
}

}  // namespace tessaline::shell
