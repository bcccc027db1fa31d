// The painting choice: WebKit paints on the processor exactly when the machine has
// no DRM render node (GL would be Mesa's software rasteriser).
#include <gtest/gtest.h>

#include <fstream>

#include "shell/shell.hpp"
#include "support/test_host.hpp"

namespace {

using tessaline::shell::prefers_cpu_painting;
using tessaline::testing::TempDir;
namespace fs = std::filesystem;

TEST(Painting, OnTheProcessorOnlyWithoutARenderNode) {
  struct Case {
    const char* what;
    std::vector<const char*> entries;  // files under the DRM folder; none: no folder
    bool cpu;
  };
  const Case cases[] = {
      {"no DRM folder", {}, true},
      {"an empty DRM folder", {""}, true},
      {"a display card without a render node", {"card0", "by-path"}, true},
      {"a render node", {"card0", "renderD128"}, false},
      {"a second render node only", {"renderD129"}, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    fs::path dri = root / "dri";
    for (const char* e : c.entries) {
      fs::create_directories(dri);
      if (*e) std::ofstream(dri / e).put('\0');
    }
    EXPECT_EQ(prefers_cpu_painting(dri), c.cpu) << c.what;
  }
}

}  // namespace
