// Stored files that are not regular files: a FIFO, or a link to an endless device, at
// the path of a document, the preferences, a sidecar, a waveform or the canonical WAV.
// Every reader answers at once with an error (or, where the file is derived, makes it
// afresh in place of what lay there), and no lock stays held: the next command works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>

#include "support/test_host.hpp"
#include "util/file_io.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

constexpr auto kAnswerWithin = std::chrono::seconds(60 * kSlowTree);

enum class Kind { Fifo, DevZero, DevUrandom };

std::string kind_name(Kind k) {
  switch (k) {
    case Kind::Fifo: return "FIFO";
    case Kind::DevZero: return "link to /dev/zero";
    case Kind::DevUrandom: return "link to /dev/urandom";
  }
  return "";
}

void plant(const fs::path& p, Kind k) {
  fs::create_directories(p.parent_path());
  fs::remove(p);
  switch (k) {
    case Kind::Fifo: ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p; break;
    case Kind::DevZero: fs::create_symlink("/dev/zero", p); break;
    case Kind::DevUrandom: fs::create_symlink("/dev/urandom", p); break;
  }
}

// Calls a command and waits at most kAnswerWithin. A call still waiting then is
// released by opening and closing the FIFO at `fifo` for reading and writing (a
// blocked reader then sees the end of the file, a blocked writer a broken pipe), so
// that a failing test ends instead of hanging.
Reply call_within(TestCore& t, const std::string& name, Json args, const fs::path& fifo) {
  ::signal(SIGPIPE, SIG_IGN);
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  t.core.invoke(name, Payload(std::move(args)), [promise](Reply r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(kAnswerWithin) == std::future_status::ready) return answer.get();
  ADD_FAILURE() << name << " did not answer within " << kAnswerWithin.count() << " s";
  for (int i = 0; i < 100 && answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  answer.wait();
  return answer.get();
}

// A one-second tone as a source file.
fs::path make_source(const TempDir& d) {
  fs::path src = d / "tone.wav";
  EXPECT_EQ(sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -ac 1 '" + src.string() + "'"), 0);
  return src;
}

}  // namespace

TEST(StoredFileKinds, ReadersRefuseWhatIsNotARegularFileAndLeaveNoLockHeld) {
  TempDir scratch;
  const fs::path source = make_source(scratch);
  struct Case {
    std::string what;
    std::string relative;  // below the user's directory, or "@" + below the data directory
    std::string command;
    Json args;
    std::string error;  // empty: the command succeeds and a regular file is in place
  };
  const Json project = {{"projectId", "p1"}};
  const Json media = {{"projectId", "p1"}, {"mediaId", "m1"}};
  const Json window = {{"projectId", "p1"}, {"mediaId", "m1"}, {"startTime", 0}, {"endTime", 10}};
  const Json source_args = {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", source.string()}};
  const std::vector<Case> cases = {
      {"project record", "storage/projects/p1.json", "load_project_record", project,
       "Failed to read file: Not a regular file"},
      {"project record in a listing", "storage/projects/p1.json", "load_all_project_records", Json::object(),
       "Failed to read file: Not a regular file"},
      {"media metadata", "storage/media-metadata/p1.json", "load_all_media_metadata", project,
       "Failed to read file: Not a regular file"},
      {"media metadata on save", "storage/media-metadata/p1.json", "save_media_metadata",
       {{"projectId", "p1"}, {"mediaId", "m1"}, {"metadata", 1}}, "Failed to read file: Not a regular file"},
      {"folders", "storage/folders.json", "load_folders", Json::object(), "Failed to read file: Not a regular file"},
      {"word timings", "artifacts/p1/word-timings/j1.json", "load_word_timing_artifact",
       {{"projectId", "p1"}, {"jobId", "j1"}}, "Failed to read file: Not a regular file"},
      {"preferences", "@preferences.json", "get_preference", {{"key", "k"}},
       "Failed to read preferences: Not a regular file"},
      {"canonical-audio sidecar", "artifacts/p1/audio/m1.wav.meta.json", "get_canonical_audio_meta", media,
       "Failed to read canonical audio sidecar: Not a regular file"},
      {"waveform file", "artifacts/p1/waveforms/m1.tlwv", "read_waveform_window", window,
       "Failed to open waveform file: Not a regular file"},
      {"canonical WAV given to chunking", "artifacts/p1/audio/m1.wav", "vad_chunk_audio",
       {{"projectId", "p1"}, {"mediaId", "m1"}, {"audioFilePath", "<planted>"}},
       "Failed to read WAV file: Not a regular file"},
      // Derived files are made again in place of what lay there.
      {"waveform file, generated again", "artifacts/p1/waveforms/m1.tlwv", "generate_waveform", source_args, ""},
      {"canonical WAV, extracted again", "artifacts/p1/audio/m1.wav", "preprocess_subtitle_audio", source_args, ""},
      {"sidecar of a reused WAV, written again", "artifacts/p1/audio/m1.wav.meta.json", "preprocess_subtitle_audio",
       source_args, ""},
  };
  for (Kind kind : {Kind::Fifo, Kind::DevZero, Kind::DevUrandom}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + " as a " + kind_name(kind));
      TestCore t;
      t.sign_in("u1");
      // The sidecar case needs a WAV to reuse.
      if (c.what.rfind("sidecar of a reused", 0) == 0) t.ok("preprocess_subtitle_audio", source_args);
      const fs::path user = t.host.data_dir() / "users" / "u1";
      const fs::path planted =
          c.relative[0] == '@' ? t.host.data_dir() / c.relative.substr(1) : user / c.relative;
      plant(planted, kind);
      Json args = c.args;
      if (args.contains("audioFilePath")) args["audioFilePath"] = planted.string();

      Reply r = call_within(t, c.command, args, planted);
      if (c.error.empty()) {
        EXPECT_EQ(r.kind, Reply::Kind::Json) << r.text;
        struct stat st {};
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "what lay at the path was not replaced";
      } else {
        EXPECT_EQ(r.error_message(), c.error);
      }
      // Nothing stays locked: documents and preferences of others still work.
      t.ok("save_project_record", {{"projectId", "other"}, {"project", {{"a", 1}}}});
      EXPECT_EQ(t.ok("load_project_record", {{"projectId", "other"}}), Json({{"a", 1}}));
      if (c.command != "get_preference") t.ok("set_preference", {{"key", "x"}, {"value", "y"}});
    }
  }
}

TEST(FileIo, OpenRegularAndBoundedWholeReads) {
  TempDir d;
  write_file(d / "small", "abc");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  fs::create_directory(d / "dir");
  fs::create_symlink(d / "small", d / "link");
  struct Case {
    std::string name;
    std::uint64_t limit;
    file_io::Links links;
    std::string result;  // content, or "!" + error
  };
  const std::vector<Case> cases = {
      {"small", 3, file_io::Links::Follow, "abc"},
      {"small", 2, file_io::Links::Follow, "!the file is 3 bytes, above the limit of 2 bytes"},
      {"fifo", 100, file_io::Links::Follow, "!Not a regular file"},
      {"dir", 100, file_io::Links::Follow, "!Is a directory"},
      {"link", 100, file_io::Links::Follow, "abc"},
      {"link", 100, file_io::Links::Refuse, "!Too many levels of symbolic links"},
      {"missing", 100, file_io::Links::Follow, "!No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = file_io::read_whole_file(d / c.name, c.limit, c.links);
    if (c.result[0] == '!') {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.result.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r.value(), c.result);
    }
  }
  EXPECT_EQ(file_io::describe_limit(std::uint64_t(256) << 20), "268435456 bytes (256 MiB)");
  EXPECT_EQ(file_io::describe_limit(1000), "1000 bytes");
}

TEST(FileIo, ReplaceFileNeverWritesThroughWhatLiesAtTheTarget) {
  TempDir d;
  write_file(d / "outside", "keep");
  fs::create_symlink(d / "outside", d / "doc.json");
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0644), 0);
  for (auto durability : {file_io::Durability::Synced, file_io::Durability::Unsynced}) {
    for (const char* name : {"doc.json", "fifo.json"}) {
      ASSERT_TRUE(file_io::replace_file(d / name, "new", "w: ", "f: ", durability).ok()) << name;
      EXPECT_FALSE(fs::is_symlink(d / name));
      EXPECT_EQ(read_file(d / name), "new");
    }
  }
  EXPECT_EQ(read_file(d / "outside"), "keep");
  // Only the targets are left: no temporary stays behind.
  std::size_t entries = 0;
  for (auto& e : fs::directory_iterator(d.path())) entries += e.path().extension() == ".tmp";
  EXPECT_EQ(entries, 0u);
}

// A temporary beside the application's own files tidies away what a dead writer left
// (an unheld "<name>.<...>.tmp"); one in a folder of the user's is hidden and removes
// nothing, since a file named like a temporary may be the user's.
TEST(FileIo, TemporariesInTheUsersFoldersAreHiddenAndTouchNothingElse) {
  TempDir d;
  for (bool hidden : {false, true}) {
    const fs::path dir = d / (hidden ? "users" : "own");
    fs::create_directory(dir);
    write_file(dir / "a.srt.draft.tmp", "the user's");
    auto tmp = hidden ? file_io::Temporary::create_hidden(dir / "a.srt") : file_io::Temporary::create(dir / "a.srt");
    ASSERT_TRUE(tmp.ok()) << tmp.error();
    EXPECT_EQ(tmp->name().rfind(hidden ? ".a.srt." : "a.srt.", 0), 0u) << tmp->name();
    ASSERT_TRUE(file_io::write_all(tmp->fd(), "new", 3).ok());
    ASSERT_TRUE(tmp->rename_over_target().ok());
    EXPECT_EQ(read_file(dir / "a.srt"), "new");
    EXPECT_EQ(fs::exists(dir / "a.srt.draft.tmp"), hidden);
  }
  // A failed write's temporary goes with it.
  { ASSERT_TRUE(file_io::Temporary::create_hidden(d / "users" / "b.srt").ok()); }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(d / "users")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.srt", "a.srt.draft.tmp"}));
}
