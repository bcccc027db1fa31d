// The desktop-entry step of the run command: the entry that starts the application
// for "tessaline://" links, with the application's icon installed in the hicolor
// theme; the page's favicon is the same artwork.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using tessaline::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kSource = TESSALINE_SOURCE_DIR;

TEST(DesktopEntry, InstallsTheEntryWithTheApplicationsIconInEverySize) {
  TempDir tmp;
  fs::path exe = tmp / "bin with space" / "tessaline";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\n";
  std::string cmd = "XDG_DATA_HOME='" + (tmp / "data").string() + "' HOME='" + tmp.path().string() + "' '" +
                    (kSource / "packaging/install-desktop-entry.sh").string() + "' '" + exe.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string entry = slurp(tmp / "data/applications/tessaline.desktop");
  EXPECT_NE(entry.find("\nIcon=tessaline\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Exec=\"" + exe.string() + "\" %u"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tessaline;"), std::string::npos) << entry;
  for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
    fs::path icon = tmp / "data/icons/hicolor" / size / "apps/tessaline.png";
    ASSERT_TRUE(fs::exists(icon)) << icon;
    EXPECT_EQ(slurp(icon), slurp(kSource / "packaging/icons" / (std::string(size) + ".png"))) << size;
  }
  EXPECT_TRUE(fs::exists(tmp / "data/icons/hicolor/scalable/apps/tessaline.svg"));
}

// The Exec line as desktop environments and a bare xdg-open both read it: a path of
// plain characters unquoted (xdg-open without a desktop environment takes the quotes
// as part of the name), any other quoted and escaped.
TEST(DesktopEntry, ExecQuotesThePathOnlyWhenItNeedsIt) {
  TempDir tmp;
  for (auto [dir, exec] : {std::pair{"bin", "Exec=@ %u"}, std::pair{"my bin", "Exec=\"@\" %u"},
                           std::pair{"100%", "Exec=\"@\" %u"}}) {
    fs::path exe = tmp / dir / "tessaline";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n";
    std::string cmd = "XDG_DATA_HOME='" + (tmp / "data").string() + "' HOME='" + tmp.path().string() + "' '" +
                      (kSource / "packaging/install-desktop-entry.sh").string() + "' '" + exe.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string shown = exe.string();
    for (std::size_t at = shown.find('%'); at != std::string::npos; at = shown.find('%', at + 2)) shown.insert(at, "%");
    std::string want = exec;
    want.replace(want.find('@'), 1, shown);
    std::string entry = slurp(tmp / "data/applications/tessaline.desktop");
    EXPECT_NE(entry.find("\n" + want + "\n"), std::string::npos) << dir << "\n" << entry;
  }
}

TEST(DesktopEntry, ThePagesFaviconIsTheApplicationsIcon) {
  // ImageMagick compares the pixels of the favicon's 16, 32 and 48 px images with the
  // icon's PNGs: no pixel may differ.
  for (auto [index, size] : {std::pair{0, "16x16"}, std::pair{1, "32x32"}, std::pair{2, "48x48"}}) {
    std::string cmd = "compare -metric AE '" + (kSource / "frontend/public/favicon.ico").string() + "[" +
                      std::to_string(index) + "]' '" + (kSource / "packaging/icons" / (std::string(size) + ".png")).string() +
                      "' null: >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << size;
  }
}

}  // namespace
