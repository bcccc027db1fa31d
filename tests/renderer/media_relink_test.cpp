// Relink validation (libavformat probing) and the local file commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/commands.hpp"
#include "filesystem_layout.hpp"
#include "renderer/media_probe.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace mp = tessaline::media_probe;

namespace {

// Uses EXPECT because ASSERT can only be used in functions returning void. A failed ffmpeg run
// therefore marks the test failed but still returns the path, and the caller carries on. The
// output path follows args, so output options must come last in args, and a name must not contain
// a single quote.
fs::path ffmpeg_fixture(const TempDir& d, const std::string& name, const std::string& args) {
  fs::path p = d / name;
  EXPECT_EQ(sh("ffmpeg -v error -y " + args + " '" + p.string() + "'"), 0) << name;
  return p;
}

}  // namespace

TEST(ValidateRelinkCandidate, ClassifiesMediaKinds) {
  TestCore t;  // nobody signed in: none is needed
  TempDir d;
  fs::path mp4 = ffmpeg_fixture(d, "clip.mp4",
                                "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -f lavfi -i sine=duration=1 "
                                "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
  fs::path silent_video = ffmpeg_fixture(d, "silent.mp4",
                                         "-f lavfi -i testsrc=duration=1:size=160x120:rate=10 -c:v libx264 "
                                         "-preset ultrafast -pix_fmt yuv420p");
  fs::path wav = ffmpeg_fixture(d, "tone.wav", "-f lavfi -i sine=duration=1");
  fs::path cover = ffmpeg_fixture(d, "cover.png", "-f lavfi -i color=red:size=64x64 -frames:v 1");
  // The PNG goes in as a second stream marked attached_pic, so this file holds a video-type stream
  // and must still be classed as audio. A rule that looked at stream types alone would answer
  // video here.
  fs::path mp3 = ffmpeg_fixture(d, "song.mp3",
                                "-f lavfi -i sine=duration=1 -i '" + cover.string() +
                                    "' -map 0:a -map 1:v -c:a libmp3lame -c:v png -disposition:v attached_pic "
                                    "-id3v2_version 3");
  // Guards the mp3 case below: had ffmpeg dropped the cover, "audio" would be the answer for a
  // plain sound file and the case would prove nothing.
  ASSERT_NE(sh_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + mp3.string() + "'")
                .find("video"),
            std::string::npos);  // the cover really is a video-type stream

  struct Case {
    fs::path path;
    std::string kind;
  };
  for (const auto& c : std::vector<Case>{{mp4, "video"}, {silent_video, "video"}, {wav, "audio"}, {mp3, "audio"}}) {
    Json r = t.ok("validate_relink_candidate", {{"path", c.path.string()}});
    EXPECT_EQ(r["mediaKind"], c.kind) << c.path;
    // The reply carries the canonical path, so a temporary directory reached through a symlink
    // gives a text other than c.path.
    EXPECT_EQ(r["sourcePath"], fs::canonical(c.path).string());
    EXPECT_EQ(r["size"], fs::file_size(c.path));
    EXPECT_EQ(r["lastModified"], filesystem_layout::modified_ms(c.path));
  }
  // Key order is checked on the raw text, as looking values up by key in the loop above cannot
  // notice a change of order. rfind with position 0 can match only at the start, so a result of 0
  // means "begins with".
  Reply raw = t.call("validate_relink_candidate", {{"path", wav.string()}});
  EXPECT_EQ(raw.text.rfind("{\"sourcePath\":", 0), 0u);
  EXPECT_LT(raw.text.find("\"lastModified\""), raw.text.find("\"mediaKind\""));

  // A subtitle file opens but holds neither kind.
  write_file(d / "subs.srt", "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n");
  EXPECT_EQ(t.error("validate_relink_candidate", {{"path", (d / "subs.srt").string()}}),
            "unsupported_media_kind: Source must contain a playable video or audio stream");
}

TEST(ValidateRelinkCandidate, ErrorCodes) {
  TestCore t;
  TempDir d;
  write_file(d / "notes.txt", std::string(4096, '\x01'));
  std::string text_err = t.error("validate_relink_candidate", {{"path", (d / "notes.txt").string()}});
  // Only the beginning is compared, leaving the reason after the last colon open. The path in the
  // message is the canonical one, not the one passed in.
  EXPECT_EQ(text_err.rfind("probe_failed: Failed to open " + fs::canonical(d / "notes.txt").string() + ": ", 0), 0u)
      << text_err;
  EXPECT_EQ(t.error("validate_relink_candidate", {{"path", "clip.mp4"}}),
            "unreadable_source: Source path must be absolute");
  EXPECT_EQ(t.error("validate_relink_candidate", {{"path", d.path().string()}}),
            "unreadable_source: Source path must point to a file");
  EXPECT_EQ(t.error("validate_relink_candidate", {{"path", (d / "missing.mp4").string()}}),
            "unreadable_source: Failed to canonicalize source path: No such file or directory");
  // An empty file exists and can be opened, so it gets past the unreadable_source checks and fails
  // in the probe instead.
  write_file(d / "empty.mp4", "");
  EXPECT_EQ(t.error("validate_relink_candidate", {{"path", (d / "empty.mp4").string()}}).rfind("probe_failed: ", 0), 0u);
  if (::geteuid() != 0) {  // root reads any file
    write_file(d / "locked.mp4", "x");
    // Without permissions the file can still be found and its path resolved, so the error comes
    // from the opening step and not from canonicalizing, as it does for missing.mp4.
    fs::permissions(d / "locked.mp4", fs::perms::none);
    EXPECT_EQ(t.error("validate_relink_candidate", {{"path", (d / "locked.mp4").string()}}),
              "unreadable_source: Failed to open source file for reading: Permission denied");
  }
  // The byte 0xFF cannot occur in valid UTF-8, and JSON text is UTF-8, so this path goes straight
  // to the probe function rather than through the command.
  fs::path bad = d.path() / std::string("bad\xFF.wav");
  write_file(bad, "x");
  EXPECT_EQ(mp::probe_relink_media_kind(bad).error(), "probe_failed: Path is not valid UTF-8");
}

TEST(LocalFiles, InfoAndBytes) {
  TestCore t;
  TempDir d;
  std::string content;
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zero bytes and
  // bytes above 127 are both covered.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 7));
  fs::path f = d / "clip.bin";
  write_file(f, content);
  // The first entry is the access time, the second the modification time. 1700000000 s and
  // 123456789 ns become 1700000000123 ms; the remaining 456789 ns are not reported.
  struct timespec ts[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
  Reply info = t.call("get_local_file_info", {{"path", f.string()}});
  EXPECT_EQ(info.text, "{\"size\":70000,\"lastModified\":1700000000123}");
  Json bytes = t.ok("get_local_file_bytes", {{"path", f.string()}});
  // Must stop the test on a mismatch, because the loop below indexes the reply up to
  // content.size().
  ASSERT_EQ(bytes.size(), content.size());
  bool same = true;
  // The cast matters where char is signed: at i = 19 the byte is 133, which would read as -123 and
  // differ from the number in the reply.
  for (std::size_t i = 0; i < content.size(); ++i) same = same && bytes[i] == static_cast<unsigned char>(content[i]);
  EXPECT_TRUE(same);
  write_file(d / "empty", "");
  EXPECT_EQ(t.call("get_local_file_bytes", {{"path", (d / "empty").string()}}).text, "[]");

  // One day before 1970 would be -86400000 ms; the command is expected to answer 0 instead of a
  // negative time.
  struct timespec old[2] = {{-86400, 0}, {-86400, 0}};  // before the epoch
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), old, 0), 0);
  EXPECT_EQ(t.ok("get_local_file_info", {{"path", f.string()}})["lastModified"], 0);

  // Both commands give these messages without the "unreadable_source: " prefix that
  // validate_relink_candidate puts before the same words.
  for (const char* cmd : {"get_local_file_info", "get_local_file_bytes"}) {
    EXPECT_EQ(t.error(cmd, {{"path", "rel.bin"}}), "Source path must be absolute");
    EXPECT_EQ(t.error(cmd, {{"path", d.path().string()}}), "Source path must point to a file");
  }
  if (::geteuid() != 0) {
    fs::permissions(f, fs::perms::none);
    EXPECT_EQ(t.error("get_local_file_bytes", {{"path", f.string()}}), "Failed to read file bytes: Permission denied");
  }
}

// A file above the limit is refused by its size, before a byte is read (a 4 GiB file
// used to be read whole and then written out as text of about 15 GB).
TEST(LocalFiles, BytesAboveTheLimitAreRefused) {
  TestCore t;
  TempDir d;
  // The first size, 268435457, is the smallest one refused. The second is 2^32, which would become
  // 0 if the size were ever cut to 32 bits and would then slip under the limit. The expected text
  // spells the limit out, so changing kMaxLocalFileBytes means changing it too.
  for (std::uint64_t size : {audio::kMaxLocalFileBytes + 1, std::uint64_t(4) << 30}) {
    const fs::path f = d / ("sparse-" + std::to_string(size));
    write_file(f, "x");
    fs::resize_file(f, size);  // sparse: nothing is written
    EXPECT_EQ(t.error("get_local_file_bytes", {{"path", f.string()}}),
              "Failed to read file bytes: the file is " + std::to_string(size) +
                  " bytes, above the limit of 268435456 bytes (256 MiB)");
  }
}
