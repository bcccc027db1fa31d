/*
 * Runs the path, layout and file-writing functions against real temporary directories and checks
 * both their error texts and what is left on disk. The command tests sign a user in first, because
 * layout and artifacts live under users/<id> in the host's data directory. The write_atomic tests
 * follow one sequence: a temporary beside the target is written and flushed, renamed over the
 * target, and then the directory is flushed. One of them watches that order through an observer
 * that shares two file-level variables with the test.
 */
#include "filesystem_layout.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "lib/ffmpeg_bin.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace fl = tessaline::filesystem_layout;

TEST(SanitizeId, AcceptsOnlyAsciiLettersDigitsDashUnderscore) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The value with a NUL inside needs its length given, since a plain literal would end at "a" and
  // pass as valid. Valid ids come back unchanged, even a lone dash.
  const std::vector<Case> cases = {
      {"", "project_id cannot be empty"},
      {"a.b", "project_id contains unsupported characters"},
      {"a/b", "project_id contains unsupported characters"},
      {"a b", "project_id contains unsupported characters"},
      {"caf\xC3\xA9", "project_id contains unsupported characters"},
      {std::string("a\0b", 3), "project_id contains unsupported characters"},
      {"AZaz09-_", ""},
      {"-", ""},
  };
  for (const auto& c : cases) {
    // The second argument is the name that the error text starts with.
    auto r = fl::sanitize_id(c.value, "project_id");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.value;
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }
}

TEST(CanonicalizeSourcePath, ChecksInOrder) {
  TempDir d;
  write_file(d / "file.txt", "abc");
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "file.txt", d / "link");
  // A FIFO exists and has a canonical path but is not a regular file. Opening one for reading
  // waits for a writer, so this case could hang if the check opened the path instead of asking for
  // its type.
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);

  // An empty or relative path is refused before the disk is looked at, so the text is the same
  // whether or not such a file exists.
  EXPECT_EQ(fl::canonicalize_source_path("").error(), "Source path must be absolute");
  EXPECT_EQ(fl::canonicalize_source_path("relative/file.txt").error(), "Source path must be absolute");
  EXPECT_EQ(fl::canonicalize_source_path((d / "missing").string()).error(),
            "Failed to canonicalize source path: No such file or directory");
  EXPECT_EQ(fl::canonicalize_source_path((d / "dir").string()).error(), "Source path must point to a file");
  EXPECT_EQ(fl::canonicalize_source_path((d / "fifo").string()).error(), "Source path must point to a file");
  // Links and ".." are resolved away: the result is the file's real path, not the one that was
  // asked for.
  EXPECT_EQ(fl::canonicalize_source_path((d / "link").string()).value(), fs::canonical(d / "file.txt"));
  EXPECT_EQ(fl::canonicalize_source_path((d / "dir" / ".." / "file.txt").string()).value(),
            fs::canonical(d / "file.txt"));
}

TEST(ResolveSourceMedia, AnswersCanonicalPathSizeAndTime) {
  TestCore t;
  TempDir d;
  write_file(d / "clip.mp4", "12345");
  fs::create_symlink(d / "clip.mp4", d / "link.mp4");
  Json r = t.ok("resolve_source_media", {{"path", (d / "link.mp4").string()}});
  EXPECT_EQ(r["sourcePath"], fs::canonical(d / "clip.mp4").string());
  // The five bytes of the target, not the size of the link that was passed in.
  EXPECT_EQ(r["size"], 5);
  EXPECT_EQ(r["lastModified"], fl::modified_ms(d / "clip.mp4"));
  // 1600000000000 milliseconds after the epoch falls in September 2020. A time given in seconds by
  // mistake would be about a thousand times smaller and fail here.
  EXPECT_GT(r["lastModified"].get<std::uint64_t>(), 1600000000000ull);
  // The order is checked on the raw text because a parsed Json sorts its keys, which would put
  // lastModified first whatever was written.
  Reply raw = t.call("resolve_source_media", {{"path", (d / "link.mp4").string()}});
  EXPECT_EQ(raw.text.rfind("{\"sourcePath\":", 0), 0u) << raw.text;  // keys in order

  EXPECT_EQ(t.error("resolve_source_media", {{"path", "clip.mp4"}}), "Source path must be absolute");
  EXPECT_EQ(t.error("resolve_source_media", {{"path", d.path().string()}}), "Source path must point to a file");

  // A valid UTF-8 link whose target's name is not UTF-8.
  fs::path bad = d.path() / std::string("bad\xFF\xFEname.wav");
  // The path that is passed in is valid text; only the resolved one is not. Replacing the bad
  // bytes would give a path that names a different file, so the call has to fail.
  write_file(bad, "x");
  fs::create_symlink(bad, d / "to-bad.wav");
  EXPECT_EQ(t.error("resolve_source_media", {{"path", (d / "to-bad.wav").string()}}), "Source path is not valid UTF-8");
}

TEST(EnsureFilesystemLayout, WritesTheLayoutRecordAndRemovesLegacyMedia) {
  TestCore t;
  EXPECT_EQ(t.error("ensure_filesystem_layout"), "No user is currently authenticated. Please log in.");
  t.sign_in("u1");
  fs::path data = t.host.data_dir();
  // This media directory lies directly in the data directory, outside any user's tree, and has
  // content, so its removal has to be recursive.
  write_file(data / "media" / "old" / "x.bin", "legacy");

  EXPECT_TRUE(t.ok("ensure_filesystem_layout").is_null());
  fs::path user = data / "users" / "u1";
  for (const char* d : {"storage/projects", "storage/media-metadata", "artifacts"})
    EXPECT_TRUE(fs::is_directory(user / d)) << d;
  // Compared byte for byte, so key order and the absence of spaces count as well.
  const std::string expected =
      R"({"artifactDirectories":["waveforms","thumbnails","proxies","render"],"layoutVersion":2})";
  EXPECT_EQ(read_file(user / "storage" / "layout.json"), expected);
  EXPECT_FALSE(fs::exists(data / "media"));
  for (auto& e : fs::directory_iterator(user / "storage"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // A second run finds everything in place and must succeed with the same record.
  EXPECT_TRUE(t.ok("ensure_filesystem_layout").is_null());
  EXPECT_EQ(read_file(user / "storage" / "layout.json"), expected);
  // The directory names in the record are not made directly under the user; project directories
  // such as waveforms belong below artifacts/<project>.
  EXPECT_FALSE(fs::exists(user / "thumbnails"));
}

TEST(EnsureFilesystemLayout, ReportsTheFirstDirectoryThatCannotBeMade) {
  TestCore t;
  t.sign_in("u1");
  // A file where the users directory should be.
  write_file(t.host.data_dir() / "users", "not a directory");
  std::string e = t.error("ensure_filesystem_layout");
  // Only the start is matched; the system's own reason follows it.
  EXPECT_EQ(e.rfind("Failed to create user dir: ", 0), 0u) << e;
}

TEST(DeleteProjectArtifacts, RemovesOnlyValidProjects) {
  TestCore t;
  t.sign_in("u1");
  fs::path artifacts = t.host.data_dir() / "users" / "u1" / "artifacts";
  write_file(artifacts / "p1" / "audio" / "m.wav", "x");
  // This directory really exists under a name that is not a valid id, so the surviving file shows
  // that the refusal comes before any removal.
  write_file(artifacts / "a.b" / "keep", "x");

  EXPECT_EQ(t.error("delete_project_artifacts", {{"projectId", "a.b"}}), "project_id contains unsupported characters");
  EXPECT_TRUE(fs::exists(artifacts / "a.b" / "keep"));
  // Joined to the artifacts path, this id would lead out of that directory.
  EXPECT_EQ(t.error("delete_project_artifacts", {{"projectId", "../u2"}}), "project_id contains unsupported characters");

  EXPECT_TRUE(t.ok("delete_project_artifacts", {{"projectId", "p1"}}).is_null());
  EXPECT_FALSE(fs::exists(artifacts / "p1"));
  // A project without artifacts counts as deleted, so the call can be repeated.
  EXPECT_TRUE(t.ok("delete_project_artifacts", {{"projectId", "never"}}).is_null());
  EXPECT_TRUE(fs::is_directory(artifacts));
}

TEST(DirectoryFunctions, ProjectArtifactsDirCreatesOnlyItsParents) {
  TestHost host;
  // Only the path is worked out and its parents made; the project's own directory appears when a
  // subdirectory such as waveforms is asked for.
  auto p = fl::project_artifacts_dir(host, "u", "proj");
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_TRUE(fs::is_directory(p->parent_path()));
  auto w = fl::project_waveforms_dir(host, "u", "proj");
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(fs::is_directory(*w));
  EXPECT_EQ(*w, *p / "waveforms");
  auto wt = fl::project_word_timings_dir(host, "u", "proj");
  EXPECT_EQ(*wt, *p / "word-timings");
  EXPECT_EQ(fl::project_waveforms_dir(host, "u", "").error(), "project_id cannot be empty");
}

namespace {

// Directory iteration has no fixed order, so the names are sorted to be comparable with a
// written-out list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the write flushed, in order, and whether the target held the new bytes by then.
struct Flushed {
  std::string path;
  bool target_replaced;
};
// Kept at file level because record_flush is handed nothing but a path. A test has to set the
// target and clear this list before it installs the observer.
std::vector<Flushed> flushed;
fs::path observed_target;

// Reads the target at the moment of each flush, which tells whether the rename has happened yet.
// It works only for a test that writes exactly "new".
void record_flush(const fs::path& p) { flushed.push_back({p.string(), read_file(observed_target) == "new"}); }

}  // namespace

TEST(WriteAtomic, ReplacesTheTargetAndLeavesNoTemporary) {
  TempDir d;
  write_file(d / "doc.json", "old");
  ASSERT_TRUE(fl::write_atomic(d / "doc.json", "new").ok());
  EXPECT_EQ(read_file(d / "doc.json"), "new");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.json"});
  // A missing parent directory is not created; the failure shows up when the temporary is written.
  auto e = fl::write_atomic(d / "missing-dir" / "doc.json", "x");
  EXPECT_EQ(e.error(), "Failed to write temporary file: No such file or directory");
  // A target name of the longest length allowed still leaves room for its temporary.
  const std::string longest(255 - 5, 'n');
  // The name is 250 + 5 = 255 bytes, the usual limit on Linux. A dot, sixteen digits and ".tmp"
  // would add 21 more, so the temporary cannot simply be the full target name with that suffix.
  ASSERT_TRUE(fl::write_atomic(d / (longest + ".json"), "long").ok());
  EXPECT_EQ(read_file(d / (longest + ".json")), "long");
}

TEST(WriteAtomic, FlushesTheFileThenTheDirectoryAfterTheRename) {
  TempDir d;
  observed_target = d / "doc.json";
  write_file(observed_target, "old");
  flushed.clear();
  file_io::set_sync_observer(record_flush);
  Status w = fl::write_atomic(observed_target, "new");
  // Taken out before the first ASSERT, which returns from the test when it fails and would leave
  // the observer in place for the tests that follow.
  file_io::set_sync_observer(nullptr);
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_EQ(flushed.size(), 2u);
  // The temporary beside the target, before the rename...
  EXPECT_EQ(fs::path(flushed[0].path).parent_path(), d.path());
  EXPECT_EQ(fs::path(flushed[0].path).filename().string().rfind("doc.json.", 0), 0u) << flushed[0].path;
  // The target must still hold the old text here. If the rename came before this flush, a crash
  // could leave the target's name on contents that never reached the disk.
  EXPECT_FALSE(flushed[0].target_replaced);
  // ...then the directory, after it.
  EXPECT_EQ(flushed[1].path, d.path().string());
  // The rename is a change to the directory, so it is only sure to last once the directory itself
  // has been flushed.
  EXPECT_TRUE(flushed[1].target_replaced);
}

TEST(WriteAtomic, NeverWritesThroughALinkAtATemporaryName) {
  TempDir d, elsewhere;
  write_file(elsewhere / "victim", "precious");
  // Links planted where this and earlier versions put their temporaries.
  fs::create_symlink(elsewhere / "victim", d / "doc.json.tmp");
  fs::create_symlink(elsewhere / "victim", d / "doc.json.0000000000000000.tmp");
  // This link points to nothing: opening it for creation and following it would make the file
  // "absent" elsewhere, which the check below rules out.
  fs::create_symlink(elsewhere / "absent", d / "doc.json.1111111111111111.tmp");
  ASSERT_TRUE(fl::write_atomic(d / "doc.json", "new").ok());
  EXPECT_EQ(read_file(elsewhere / "victim"), "precious");
  EXPECT_EQ(read_file(d / "doc.json"), "new");
  EXPECT_FALSE(fs::exists(elsewhere / "absent"));
  // The links themselves are tidied away; their targets stay.
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.json"});
}

TEST(WriteAtomic, RemovesTemporariesOfDeadWritersButNotOfLiveOnes) {
  TempDir d;
  // Left by killed writers of doc.json (an earlier version's fixed name too).
  write_file(d / "doc.json.tmp", "{par");
  write_file(d / "doc.json.0123456789abcdef.tmp", "{partial");
  // A writer still at work holds a lock on its temporary.
  write_file(d / "doc.json.fedcba9876543210.tmp", "{in progress");
  // The lock belongs to this open of the file, not to the process, so the write's own attempt to
  // lock the same file meets it even though both run in this test.
  int held = ::open((d / "doc.json.fedcba9876543210.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Another document's temporary and other files are not this write's business.
  write_file(d / "other.json.0123456789abcdef.tmp", "{other");
  // It starts like a temporary of doc.json but does not end in ".tmp", so it has to stay.
  write_file(d / "doc.json.bak", "keep");

  ASSERT_TRUE(fl::write_atomic(d / "doc.json", "new").ok());
  ::close(held);
  // Only the two unlocked temporaries of doc.json are gone. The descriptor was already closed,
  // which drops the lock, but this listing reflects the write made while it was held.
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"doc.json", "doc.json.bak", "doc.json.fedcba9876543210.tmp",
                                                         "other.json.0123456789abcdef.tmp"}));
  // Once its writer is gone, the next write takes it too.
  ASSERT_TRUE(fl::write_atomic(d / "doc.json", "newer").ok());
  EXPECT_FALSE(fs::exists(d / "doc.json.fedcba9876543210.tmp"));
}

TEST(WriteAtomic, FailedWriteRemovesItsTemporaryAndKeepsTheTarget) {
  TempDir d;
  write_file(d / "doc.json", "old");
  // Declared outside the block so that the size limit ends before the result is checked and
  // further files are written.
  Status w = ok();
  {
    // The nine bytes of "new bytes" do not fit in 2, so the write fails partway and leaves a
    // temporary to be removed.
    FileSizeLimit limit(2);
    w = fl::write_atomic(d / "doc.json", "new bytes");
  }
  EXPECT_EQ(w.error(), "Failed to write temporary file: File too large");
  EXPECT_EQ(read_file(d / "doc.json"), "old");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc.json"});
  // A directory in place of the target fails the rename; the temporary goes too.
  fs::create_directory(d / "dir.json");
  write_file(d / "dir.json" / "inside", "x");
  w = fl::write_atomic(d / "dir.json", "new");
  // The write itself succeeds here and only the rename fails, so the text differs from the case
  // above; the directory and its content stay as they were.
  EXPECT_EQ(w.error().rfind("Failed to finalize write: ", 0), 0u) << w.error();
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dir.json", "doc.json"}));
}

TEST(ResolveFfmpegBin, PrefersThePlainNameThenTheTripleThenThePath) {
  TempDir d;
  fs::path exe = d / "tessaline";
  write_file(exe, "");
  const std::string plain = (d / "ffmpeg").string();
  const std::string triple = (d / "ffmpeg-x86_64-unknown-linux-gnu").string();

  // With nothing beside the program the bare name comes back, which leaves the search to the PATH.
  EXPECT_EQ(resolve_ffmpeg_bin(exe), "ffmpeg");
  // The files are made in reverse order of preference, so each new one has to win over what was
  // found before. Empty files are enough, since only their presence counts.
  write_file(triple, "");
  EXPECT_EQ(resolve_ffmpeg_bin(exe), triple);
  write_file(plain, "");
  EXPECT_EQ(resolve_ffmpeg_bin(exe), plain);
  fs::remove(plain);
  fs::create_directory(plain);  // a directory counts as present
  EXPECT_EQ(resolve_ffmpeg_bin(exe), plain);
  // Without a known program path there is no directory to look in, and the answer is again the
  // bare name.
  EXPECT_EQ(resolve_ffmpeg_bin(std::nullopt), "ffmpeg");
  EXPECT_EQ(resolve_ffmpeg_bin(fs::path("tessaline")), "ffmpeg");  // no directory
}
