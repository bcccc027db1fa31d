// Path scopes and the checked write: canonical matching (".." and links resolved,
// base folders too, component comparison, one level for "/*"), picks, and an
// atomic replacement that never follows a link swapped in after the check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "shell/scope.hpp"
#include "support/test_host.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::shell;
using tessaline::testing::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

bool allowed(const PathScope& scope, const fs::path& p) {
  auto c = canonical_target(p);
  return c && scope.allows(*c);
}

TEST(ShellScope, MatchesCanonicalPathsByComponents) {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::path data = root / "data" / "com.tessaline.desktop";
  fs::create_directories(data / "projects" / "deep");
  fs::create_directories(root / "data" / "com.tessaline.desktop-evil");
  fs::create_directories(root / "outside");
  spit(data / "layout.json", "{}");
  spit(root / "outside" / "secret.txt", "secret");
  fs::create_symlink(root / "outside", data / "link-out");
  fs::create_symlink(root / "outside" / "secret.txt", data / "file-link-out");
  // A base reached through a link: the link is resolved on both sides.
  fs::create_symlink(data, root / "data-link");

  PathScope scope;
  scope.allow(root / "data-link", PathScope::Depth::Self);
  scope.allow(root / "data-link", PathScope::Depth::Children);

  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {data, true},
      {data / "layout.json", true},
      {data / "new-file.srt", true},                       // does not exist yet: its parent decides
      {data / "projects", true},
      {data / "projects" / "p.json", false},               // two levels: "/*" is one
      {data / "projects" / "deep" / "x", false},
      {data / "projects" / ".." / "layout.json", true},    // ".." that stays inside
      {data / ".." / "com.tessaline.desktop-evil" / "x", false},  // ".." that leaves
      {root / "data" / "com.tessaline.desktop-evil", false},      // a prefix of the string only
      {data / "link-out" / "secret.txt", false},           // a link out of the scope
      {data / "file-link-out", false},
      {data / "missing-dir" / "x.txt", false},             // parent must exist
      {fs::path("relative/path"), false},
      {root / "outside" / "secret.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(scope, c.path), c.allowed) << c.path;
}

TEST(ShellScope, PicksAddFilesAloneAndFoldersWithAllBelow) {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "media" / "season" / "ep1");
  spit(root / "media" / "season" / "ep1" / "a.mp4", "a");
  spit(root / "media" / "b.mp4", "b");
  spit(root / "media" / "c.mp4", "c");

  PathScope scope;
  EXPECT_FALSE(allowed(scope, root / "media" / "b.mp4"));
  scope.add_pick((root / "media" / "b.mp4").string());
  scope.add_pick((root / "media" / "season").string());
  EXPECT_TRUE(allowed(scope, root / "media" / "b.mp4"));
  EXPECT_FALSE(allowed(scope, root / "media" / "c.mp4"));  // its sibling was not picked
  EXPECT_TRUE(allowed(scope, root / "media" / "season"));
  EXPECT_TRUE(allowed(scope, root / "media" / "season" / "ep1" / "a.mp4"));
  EXPECT_FALSE(allowed(scope, root / "media"));

  // A save pick names a file that does not exist yet.
  scope.add_pick((root / "media" / "export.srt").string());
  EXPECT_TRUE(allowed(scope, root / "media" / "export.srt"));

  // Recursive bases: "$HOME/**".
  PathScope home;
  home.allow(root / "media", PathScope::Depth::All);
  EXPECT_TRUE(allowed(home, root / "media" / "season" / "ep1" / "a.mp4"));
  EXPECT_TRUE(allowed(home, root / "media"));
  EXPECT_FALSE(allowed(home, root));
}

TEST(ShellScope, WritesAtomicallyWithoutFollowingLinks) {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "out");
  fs::create_directories(root / "elsewhere");
  spit(root / "elsewhere" / "victim.txt", "keep me");

  // New file, then replacement keeping its permissions.
  ASSERT_TRUE(write_file_atomically(root / "out" / "a.srt", "1\nhello\n"));
  EXPECT_EQ(slurp(root / "out" / "a.srt"), "1\nhello\n");
  chmod((root / "out" / "a.srt").c_str(), 0640);
  ASSERT_TRUE(write_file_atomically(root / "out" / "a.srt", "replaced"));
  EXPECT_EQ(slurp(root / "out" / "a.srt"), "replaced");
  struct stat st{};
  stat((root / "out" / "a.srt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link put at the checked name later is replaced, not followed.
  fs::create_symlink(root / "elsewhere" / "victim.txt", root / "out" / "b.srt");
  ASSERT_TRUE(write_file_atomically(root / "out" / "b.srt", "mine"));
  EXPECT_FALSE(fs::is_symlink(root / "out" / "b.srt"));
  EXPECT_EQ(slurp(root / "elsewhere" / "victim.txt"), "keep me");

  // A folder on the way swapped for a link: refused, nothing written elsewhere.
  fs::rename(root / "out", root / "out-moved");
  fs::create_symlink(root / "elsewhere", root / "out");
  auto s = write_file_atomically(root / "out" / "victim.txt", "overwritten");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find((root / "out" / "victim.txt").string()), std::string::npos) << s.error();
  EXPECT_EQ(slurp(root / "elsewhere" / "victim.txt"), "keep me");

  // Errors name the path; no temporary file is left behind.
  auto dir = write_file_atomically(root / "elsewhere", "x");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find((root / "elsewhere").string()), std::string::npos);
  for (const auto& e : fs::directory_iterator(root / "elsewhere"))
    EXPECT_EQ(e.path().filename(), "victim.txt");
}

}  // namespace
