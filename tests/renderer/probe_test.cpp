/*
 * Checks what the native probe reports about media files: the full video record, the duration, the
 * start time and the flag that sends a file to CLI decoding. Each media test has ffmpeg make its
 * files in a temporary directory, then asks through TestCore commands or calls the probe function
 * directly. Expected values come from ffprobe where the encoder decides them, and from the ffmpeg
 * arguments otherwise. The last test needs no files and feeds tables to the two rules for variable
 * frame rate and for MP4-like container names.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "media_fixtures.hpp"
#include "renderer/native_probe.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace fx = tessaline::testing::fixtures;
namespace np = tessaline::renderer::native_probe;

TEST(VideoInfo, H264Mp4GivesTheExactRecord) {
  TestCore t;
  TempDir d;
  fs::path clip = fx::h264_mp4(d);
  // The expected duration is read from ffprobe rather than taken as 2, because AAC is coded in
  // frames of fixed length and a track need not end exactly on the second.
  double duration = std::stod(
      sh_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + clip.string() + "'"));
  Reply r = t.call("get_video_info", {{"filePath", clip.string()}});
  ASSERT_FALSE(r.is_error()) << r.error_message();
  // The duration 0 here is a placeholder, matched by overwriting the real value below once it has
  // been checked with a tolerance. Comparing the dumps then covers key order and number form too,
  // such as 25.0 against 25. A time base of 1/12800 makes one frame at 25 fps 512 ticks.
  OrderedJson want = OrderedJson::parse(
      R"({"width":320,"height":240,"duration":0,"fps":25.0,"fpsNumerator":25,"fpsDenominator":1,)"
      R"("timebaseNumerator":1,"timebaseDenominator":12800,"codec":"h264","pixFmt":"yuv420p",)"
      R"("audioStreamCount":1,"audioCodec":"aac","needsCliDecode":false,"rotation":0,"codedWidth":320,)"
      R"("codedHeight":240,"sampleAspectNumerator":1,"sampleAspectDenominator":1,"startTime":0.0})");
  OrderedJson got = OrderedJson::parse(r.text);
  EXPECT_NEAR(got["duration"].get<double>(), duration, 1e-6);
  got["duration"] = 0;
  EXPECT_EQ(got.dump(), want.dump());

  EXPECT_NEAR(t.ok("get_media_duration", {{"filePath", clip.string()}}).get<double>(), duration, 1e-6);
}

TEST(VideoInfo, VariableRateAndOpusInMp4AreFlaggedWithOneLine) {
  TempDir d;
  fs::path vfr = d / "vfr.mp4", opus = d / "opus.mp4", opus_mkv = d / "opus.mkv";
  // Of 60 source frames, the first 30 are all kept and then every third one, n = 30, 33 up to 57.
  // That leaves 40 frames in about 2 s, an average near 20 fps on a 30 fps grid.
  fx::ffmpeg("-f lavfi -i testsrc=duration=2:size=64x48:rate=30 -vf \"select='lt(n\\,30)+not(mod(n\\,3))'\" "
             "-fps_mode vfr -c:v libx264 -pix_fmt yuv420p '" + vfr.string() + "'");
  fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -f lavfi -i sine=duration=1 -c:v libx264 "
             "-c:a libopus -shortest '" + opus.string() + "'");
  // Copies the streams unchanged into Matroska, so only the container can explain why opus.mp4 is
  // flagged and this file is not.
  fx::ffmpeg("-i '" + opus.string() + "' -c copy '" + opus_mkv.string() + "'");

  struct Case {
    fs::path path;
    bool flagged;
    std::string line;
  };
  const std::vector<Case> cases = {
      {vfr, true, "[probe] Flagging " + vfr.string() + " for CLI decode (opus_in_mp4=false, vfr=true)\n"},
      {opus, true, "[probe] Flagging " + opus.string() + " for CLI decode (opus_in_mp4=true, vfr=false)\n"},
      {opus_mkv, false, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto info = np::get_video_info_native(c.path.string());
    // The capture has to end in each round before the ASSERT can leave the test, as gtest allows
    // only one stderr capture at a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->needs_cli_decode, c.flagged) << c.path;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    if (!c.flagged) EXPECT_EQ(err.find("[probe]"), std::string::npos) << err;
  }
}

TEST(VideoInfo, AudioRawStreamAndTextFiles) {
  TestCore t;
  TempDir d;
  fs::path mp3 = d / "tone.mp3", raw = d / "raw.h264", text = d / "notes.txt", three = d / "three.mkv";
  fx::ffmpeg("-f lavfi -i sine=duration=2 -c:a libmp3lame '" + mp3.string() + "'");
  fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -c:v libx264 -f h264 '" + raw.string() + "'");
  // The three audio tracks use different codecs, so the audioCodec check below shows that the
  // first track, AAC, is the one reported.
  fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -f lavfi -i sine=duration=1 -map 0:v -map 1:a "
             "-map 1:a -map 1:a -c:v libx264 -c:a:0 aac -c:a:1 libopus -c:a:2 flac '" + three.string() + "'");
  write_file(text, "just some words, not media\n");

  EXPECT_EQ(t.error("get_video_info", {{"filePath", mp3.string()}}), "No video stream found");
  EXPECT_NEAR(t.ok("get_media_duration", {{"filePath", mp3.string()}}).get<double>(), 2.0, 0.1);

  // A raw H.264 stream has no container to state a duration. get_media_duration treats that as an
  // error, while get_video_info still answers, with a duration of 0.0.
  EXPECT_EQ(t.error("get_media_duration", {{"filePath", raw.string()}}), "Missing media duration");
  Json raw_info = t.ok("get_video_info", {{"filePath", raw.string()}});
  EXPECT_EQ(raw_info["duration"], 0.0);
  EXPECT_EQ(raw_info["audioStreamCount"], 0);
  EXPECT_TRUE(raw_info["audioCodec"].is_null());

  Json multi = t.ok("get_video_info", {{"filePath", three.string()}});
  EXPECT_EQ(multi["audioStreamCount"], 3);
  EXPECT_EQ(multi["audioCodec"], "aac");

  std::string open_error = "Failed to open " + text.string() + ": Invalid data found when processing input";
  EXPECT_EQ(t.error("get_video_info", {{"filePath", text.string()}}), open_error);
  EXPECT_EQ(t.error("get_media_duration", {{"filePath", text.string()}}), open_error);
  EXPECT_EQ(t.error("get_video_info", {{"filePath", "clip.mp4"}}), "Source path must be absolute");
}

// Where the first video frame lies in the file's own time line, as ffprobe reads the
// stream's start: 0 in an MP4, 1.4 s and the B-frames' delay in an MPEG-TS.
TEST(VideoInfo, StartTimeIsTheVideoStreamsFirstFrame) {
  TestCore t;
  TempDir d;
  for (const std::string name : {"clip.mp4", "clip.ts"}) {
    fs::path clip = d / name;
    fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=25 -f lavfi -i sine=duration=1 -c:v libx264 -bf 3 "
               "-c:a aac -shortest '" + clip.string() + "'");
    // For an MPEG-TS, ffprobe can list the same stream under its program and again by itself; head
    // keeps one line.
    double expected = std::stod(sh_output("ffprobe -v error -select_streams v:0 -show_entries stream=start_time "
                                          "-of csv=p=0 '" + clip.string() + "' | head -n 1"));
    Json info = t.ok("get_video_info", {{"filePath", clip.string()}});
    EXPECT_NEAR(info["startTime"].get<double>(), expected, 1e-6) << name;
    // Without this bound, the comparison above would also pass if both readings were 0 for the
    // MPEG-TS.
    if (name == "clip.ts") EXPECT_GT(info["startTime"].get<double>(), 1.4) << name;
  }
}

TEST(VideoInfo, RateRulesAndContainerNames) {
  struct Rate {
    AVRational avg, r;
    bool vfr;
  };
  // The pairs bracket the tolerance: 30 against 25 is a ratio of 1.2 and counts as constant, 30
  // against 24 is 1.25 and counts as variable. With an unknown average of 0/0, r alone decides: 25
  // is constant, 90000 is variable. Rates with a zero denominator must give an answer too.
  const std::vector<Rate> rates = {
      {{0, 0}, {25, 1}, false},       {{30000, 1001}, {30000, 1001}, false}, {{25, 1}, {30, 1}, false},
      {{24, 1}, {30, 1}, true},       {{25, 1}, {90000, 1}, true},           {{0, 0}, {90000, 1}, true},
      {{25, 1}, {0, 0}, false},       {{0, 1}, {30, 1}, false},
  };
  for (const auto& c : rates)
    EXPECT_EQ(np::is_variable_frame_rate(c.avg, c.r), c.vfr) << c.avg.num << "/" << c.avg.den << " " << c.r.num;

  // A name may be a comma-separated list, as libavformat gives for its MP4 demuxer. "ipod_mp4"
  // shows that a match may lie inside a longer word, while "mp" shows that a mere part of "mp4" is
  // not enough.
  const std::vector<std::pair<std::string, bool>> names = {
      {"mov,mp4,m4a,3gp,3g2,mj2", true}, {"mp4", true}, {"mov", true}, {"m4a", true}, {"ipod_mp4", true},
      {"matroska,webm", false},          {"mp", false}, {"mkv", false}, {"", false},
  };
  for (const auto& [name, family] : names) EXPECT_EQ(np::is_mp4_family(name), family) << name;
}
