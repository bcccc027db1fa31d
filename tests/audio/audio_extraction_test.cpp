// Canonical audio, ffprobe probing and transcription preparation, with the real
// ffmpeg/ffprobe and, where a fault must be forced, stub tools placed beside an
// injected executable path.
#include "audio/audio_extraction.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "audio/audio_preparation.hpp"
#include "audio/waveform.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace ae = tessaline::audio_extraction;

namespace {

// ffmpeg and ffprobe wrappers beside a fake executable. Both log every call (one
// line of arguments); ffmpeg runs "ffmpeg.body" first when it exists; ffprobe answers
// from "codec.json", "duration.json" or "start.json" when present, and a run for all
// three probes from "all.json" (the answers given so far, together: a probe not
// answered finds nothing there). Otherwise both run the real tools.
struct StubTools {
  TempDir dir;
  explicit StubTools(TestHost& host) {
    // The empty for loop leaves the last argument, the output path, in $out. ffmpeg.body is
    // sourced and not started as a child, so it sees $out, $D and the arguments, and an exit or
    // exec in it ends the wrapper. If it just runs to its end, the real ffmpeg follows.
    write_script("ffmpeg",
                 "#!/bin/sh\n"
                 "D=\"$(dirname \"$0\")\"\n"
                 "printf '%s\\n' \"$*\" >> \"$D/ffmpeg.log\"\n"
                 "for out in \"$@\"; do :; done\n"
                 "if [ -f \"$D/ffmpeg.body\" ]; then . \"$D/ffmpeg.body\"; fi\n"
                 "exec /usr/bin/ffmpeg \"$@\"\n");
    // The sixth argument is the value of -show_entries (after -v error -select_streams a:0
    // -show_entries), which tells the probes apart. A value that matches no case goes to the real
    // ffprobe.
    write_script("ffprobe",
                 "#!/bin/sh\n"
                 "D=\"$(dirname \"$0\")\"\n"
                 "printf '%s\\n' \"$*\" >> \"$D/ffprobe.log\"\n"
                 "case \"$6\" in\n"
                 "  stream=codec_name) f=codec;;\n"
                 "  stream=codec_name,duration,start_time:format=duration) f=all;;\n"
                 "  stream=duration:format=duration) f=duration;;\n"
                 "  stream=start_time) f=start;;\n"
                 "esac\n"
                 "if [ -f \"$D/$f.json\" ]; then cat \"$D/$f.json\"; exit 0; fi\n"
                 "exec /usr/bin/ffprobe \"$@\"\n");
    // No file of this name is created: what counts is its directory, where the tools are looked
    // for.
    host.set_executable_path(dir / "tessaline");
  }
  void write_script(const std::string& name, const std::string& body) {
    write_file(dir / name, body);
    // The execute permission is needed because the scripts are started as programs.
    fs::permissions(dir / name, fs::perms::owner_all);
  }
  // Each answer is stored for its single probe and merged into all.json, so both ways of probing
  // agree. From the first answer on, the combined probe no longer reaches the real ffprobe.
  void answer(const std::string& probe, const std::string& json) {
    write_file(dir / (probe + ".json"), json);
    answers_[probe] = json;
    write_file(dir / "all.json", all_answers());
  }
  void ffmpeg_body(const std::string& body) { write_file(dir / "ffmpeg.body", body); }
  std::vector<std::string> ffmpeg_calls() const { return lines_of(dir / "ffmpeg.log"); }
  std::vector<std::string> ffprobe_calls() const { return lines_of(dir / "ffprobe.log"); }

 private:
  static std::vector<std::string> lines_of(const fs::path& log) {
    std::vector<std::string> lines;
    // Without a log file the tool has not been called, which gives an empty list.
    std::string all = fs::exists(log) ? read_file(log) : std::string();
    std::size_t start = 0;
    // Only text ended by a newline counts, so a line still being written is not reported while a
    // test polls the log.
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(all.substr(start, nl - start));
    return lines;
  }
  // One run's answer for all probes: the first-stream entries of every answer given,
  // and the duration answer's container entry; an answer that is not JSON as it is.
  std::string all_answers() const {
    Json stream = Json::object(), root = Json::object();
    bool has_stream = false;
    for (const auto& [probe, text] : answers_) {
      Json j = Json::parse(text, nullptr, false);
      // Text that is not JSON cannot be merged, so it becomes the whole combined output and the
      // combined probe fails to parse as the single one does.
      if (j.is_discarded()) return text;
      if (j.contains("streams") && !j["streams"].empty()) {
        has_stream = true;
        // Merges the keys into one stream object: {"codec_name":"aac"} and {"duration":"2"} become
        // one entry with both.
        stream.update(j["streams"][0]);
      }
      if (probe == "duration" && j.contains("format")) root["format"] = j["format"];
    }
    // Without a stream in any answer the list stays empty, which is a different case from one
    // stream without fields.
    root["streams"] = has_stream ? Json::array({stream}) : Json::array();
    return root.dump();
  }
  std::map<std::string, std::string> answers_;
};

fs::path make_speech(const TempDir& d, const std::string& name = "speech.wav") {
  fs::path p = d / name;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The test goes on
  // after a failure here and then fails on the missing file.
  EXPECT_EQ(sh("espeak-ng -w '" + p.string() + "' 'Hello there, this is a short test of the subtitle audio.'"), 0);
  return p;
}

// A canonical-format WAV of `seconds` of a tone, with ffmpeg's usual LIST chunk.
fs::path make_tone_wav(const fs::path& p, double seconds) {
  EXPECT_EQ(sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=" + std::to_string(seconds) +
               " -ac 1 -c:a pcm_s16le '" + p.string() + "'"),
            0);
  return p;
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // An ASSERT in a helper ends the helper only; the calling test continues.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Built from a list of characters and not from a C string, so zero bytes are kept: u16le(1) is the
// two bytes 01 00.
std::string u16le(unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string u32le(std::uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}
// `size` replaces only the size field, which allows headers that claim more than the payload
// holds. The pad byte after an odd payload is not counted: chunk("junk", "abc") has size 3 and
// takes 12 bytes.
std::string chunk(const std::string& id, const std::string& payload, std::optional<std::uint32_t> size = {}) {
  std::string c = id + u32le(size.value_or(static_cast<std::uint32_t>(payload.size()))) + payload;
  if (payload.size() % 2) c.push_back('\0');
  return c;
}
// PCM, one channel, 16000 samples per second, 32000 bytes per second, 2 bytes per frame, 16 bits
// per sample.
std::string fmt_chunk() {
  return chunk("fmt ", u16le(1) + u16le(1) + u32le(16000) + u32le(32000) + u16le(2) + u16le(16));
}

}  // namespace

TEST(CanonicalWavDuration, WalksChunksAndCapsDataByFileLength) {
  TempDir d;
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;  // decimal ms, or the error text's beginning
  };
  // One second of audio: 32000 bytes at 32000 bytes per second.
  const std::string second(32000, '\x01');
  // The RIFF size is 0 in the full headers, so a result cannot come from that field. There are 32
  // bytes to a millisecond and the result is rounded down: 3225 bytes are a little over 100 ms and
  // give 100, and 31 bytes give 0. The streaming case claims 0xFFFFFFFF bytes, but only those
  // present are counted.
  const std::vector<Case> cases = {
      {"plain", "RIFF" + u32le(0) + "WAVE" + fmt_chunk() + chunk("data", second), "1000"},
      {"list before data", "RIFF" + u32le(0) + "WAVE" + fmt_chunk() + chunk("LIST", "INFOISFT") + chunk("data", second),
       "1000"},
      {"odd chunk padded", "RIFF" + u32le(0) + "WAVE" + chunk("junk", "abc") + fmt_chunk() + chunk("data", second),
       "1000"},
      {"streaming size", "RIFF" + u32le(0) + "WAVE" + fmt_chunk() + chunk("data", std::string(3225, 'x'), 0xFFFFFFFFu),
       "100"},
      {"short data", "RIFF" + u32le(0) + "WAVE" + fmt_chunk() + chunk("data", std::string(31, 'x')), "0"},
      {"rifx", "RIFX" + u32le(0) + "WAVE" + fmt_chunk(), "Not a valid WAV file"},
      {"no wave", "RIFF" + u32le(0) + "AVI " + fmt_chunk(), "Not a valid WAV file"},
      {"too short", "RIFF1234", "Failed to read RIFF header: "},
      {"no data chunk", "RIFF" + u32le(0) + "WAVE" + fmt_chunk(), "Failed to read chunk header: "},
  };
  for (const auto& c : cases) {
    fs::path p = d / (c.name + ".wav");
    write_file(p, c.bytes);
    auto r = ae::canonical_wav_duration_ms(p);
    // The first character decides how a case is read: a digit means a duration, anything else the
    // beginning of an error text.
    if (std::isdigit(static_cast<unsigned char>(c.expected[0]))) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(std::to_string(r.value()), c.expected) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind with position 0 can match only at the start, which makes it a prefix test. The same
      // form is used in the tests below wherever the end of a message may vary.
      EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.name << ": " << r.error();
    }
  }
  EXPECT_EQ(ae::canonical_wav_duration_ms(d / "missing.wav").error(),
            "Failed to stat canonical WAV: No such file or directory");
  // ffmpeg's own output (data after a LIST chunk, not at byte 44).
  EXPECT_EQ(ae::canonical_wav_duration_ms(make_tone_wav(d / "tone.wav", 2.5)).value(), 2500u);
}

TEST(CanonicalAudioMeta, SidecarLayoutAndStrictReading) {
  ae::CanonicalAudioMeta m;
  m.duration_ms = 4321;
  // Only the duration was set, so the other values are the defaults of the struct. The comparison
  // is of the exact text, so indentation, key order and the form 0.0 are all fixed.
  EXPECT_EQ(ae::serialize_meta(m),
            "{\n  \"durationMs\": 4321,\n  \"syncOffsetMs\": 0.0,\n  \"sampleRate\": 16000,\n  \"channels\": 1\n}");
  m.sync_offset_ms = 21.333;
  EXPECT_NE(ae::serialize_meta(m).find("\"syncOffsetMs\": 21.333,\n"), std::string::npos);
  m.sync_offset_ms = 500.0;
  EXPECT_NE(ae::serialize_meta(m).find("\"syncOffsetMs\": 500.0,\n"), std::string::npos);
  // Reading back what was written has to give the same values, including an offset without a
  // fraction.
  auto back = ae::parse_meta(ae::serialize_meta(m));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->duration_ms, 4321u);
  EXPECT_EQ(back->sync_offset_ms, 500.0);

  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first two cases show what is accepted: unknown keys, an integer where a fraction is
  // possible, and an array with the values in field order. The others must name the field at fault
  // where there is one. 4294967296 is 2^32, one more than a 32-bit sample rate can hold.
  const std::vector<Case> cases = {
      {R"({"durationMs":1,"syncOffsetMs":2,"sampleRate":44100,"channels":2,"extra":[1]})", ""},
      {R"([1, 2.5, 16000, 1])", ""},
      {R"({"durationMs":1,"syncOffsetMs":2,"sampleRate":16000})", "missing field `channels`"},
      {R"({"durationMs":1,"durationMs":2,"syncOffsetMs":2,"sampleRate":16000,"channels":1})",
       "duplicate field `durationMs`"},
      {R"({"durationMs":1.5,"syncOffsetMs":2,"sampleRate":16000,"channels":1})", "invalid value for `durationMs`"},
      {R"({"durationMs":1,"syncOffsetMs":"0","sampleRate":16000,"channels":1})", "invalid value for `syncOffsetMs`"},
      {R"({"durationMs":1,"syncOffsetMs":0,"sampleRate":4294967296,"channels":1})", "invalid value for `sampleRate`"},
      {R"([1, 2, 3])", "invalid length 3"},
      {R"({"durationMs":1,"syncOffsetMs":0,"sampleRate":16000,"channels":1} x)", "[json.exception.parse_error"},
      {"", "[json.exception.parse_error"},
      {"7", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = ae::parse_meta(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << ": " << r.error();
    }
  }
  auto kept = ae::parse_meta(R"({"durationMs":1,"syncOffsetMs":2,"sampleRate":44100,"channels":2})");
  EXPECT_EQ(kept->sample_rate, 44100u);  // stored values come back as they are
  EXPECT_EQ(kept->channels, 2u);
}

TEST(FfprobeOutput, StrictReadingAndDurationRules) {
  struct Case {
    std::string json;
    std::string key;
    std::string expect;  // "stream=<v>", "none", "format=<v>" or an error beginning
  };
  // The first stream wins when there are several, and a null, a missing key, an empty list and an
  // absent list all read as no value. Wrong types, repeated keys and text after the JSON are
  // errors, while white space around it is accepted.
  const std::vector<Case> cases = {
      {R"({"programs":[],"streams":[{"codec_name":"aac"},{"codec_name":"mp3"}]})", "codec_name", "stream=aac"},
      {R"({"streams":[]})", "codec_name", "none"},
      {R"({})", "codec_name", "none"},
      {R"({"streams":[{"codec_name":null}]})", "codec_name", "none"},
      {R"({"streams":[{}],"format":{"duration":"3.5"}})", "duration", "format=3.5"},
      {R"({"streams":[{"codec_name":5}]})", "codec_name", "invalid type"},
      {R"({"streams":{"codec_name":"aac"}})", "codec_name", "invalid type"},
      {R"({"streams":[{"codec_name":"a","codec_name":"b"}]})", "codec_name", "duplicate field `codec_name`"},
      {R"({"streams":[]} trailing)", "codec_name", "[json.exception.parse_error"},
      {R"([])", "codec_name", "invalid type"},
      {" \n{\"streams\":[]}\n ", "codec_name", "none"},
  };
  for (const auto& c : cases) {
    auto r = ae::parse_probe_output(c.json, c.key);
    if (c.expect.rfind("stream=", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r->stream_value.value_or("<none>"), c.expect.substr(7)) << c.json;
    } else if (c.expect.rfind("format=", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_EQ(r->format_duration.value_or("<none>"), c.expect.substr(7)) << c.json;
    } else if (c.expect == "none") {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      EXPECT_FALSE(r->stream_value.has_value()) << c.json;
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().rfind(c.expect, 0), 0u) << c.json << ": " << r.error();
    }
  }
  // Rounds to the nearest millisecond: 2500.4 becomes 2500 and 2500.6 becomes 2501. A value too
  // large for 64 bits ends at the maximum.
  EXPECT_EQ(ae::seconds_to_ms_rounded(2.5004), 2500u);
  EXPECT_EQ(ae::seconds_to_ms_rounded(2.5006), 2501u);
  EXPECT_EQ(ae::seconds_to_ms_rounded(0.0004), 0u);
  EXPECT_EQ(ae::seconds_to_ms_rounded(1e30), UINT64_MAX);
  EXPECT_EQ(ae::parse_decimal("2.500000"), 2.5);
  EXPECT_EQ(ae::parse_decimal("-0.021"), -0.021);
  EXPECT_EQ(ae::parse_decimal("+1"), 1.0);
  // The whole text has to be a number: a unit after the digits or an empty text gives no value,
  // not a partial one.
  EXPECT_FALSE(ae::parse_decimal("N/A").has_value());
  EXPECT_FALSE(ae::parse_decimal("1.5s").has_value());
  EXPECT_FALSE(ae::parse_decimal("").has_value());
}

TEST(FfprobeProbes, DurationFallsBackAndStartTimeIsNeverNegative) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  // This file is never created. The stub answers each probe made with it, so the path only fills
  // the command line.
  std::string src = (d / "any.bin").string();
  struct Case {
    std::string answer;
    std::string expect;
  };
  // A stream duration that is not positive gives way to the container's: "0" with a container
  // value of "9.0" gives 9000. If neither is a positive finite number the probe fails. 1.2345 s is
  // 1234.5 ms and is rounded up to 1235.
  const std::vector<Case> durations = {
      {R"({"streams":[{"duration":"2.5006"}],"format":{"duration":"9"}})", "2501"},
      {R"({"streams":[{"duration":"0"}],"format":{"duration":"9.0"}})", "9000"},
      {R"({"streams":[{"duration":"-1"}],"format":{"duration":"N/A"}})",
       "ffprobe returned no positive audio duration for source"},
      {R"({"streams":[],"format":{"duration":"1.2345"}})", "1235"},
      {R"({"streams":[{"duration":"inf"}]})", "ffprobe returned no positive audio duration for source"},
      {"not json", "Failed to parse ffprobe output: "},
  };
  for (const auto& c : durations) {
    tools.answer("duration", c.answer);
    auto r = ae::probe_source_audio_duration_ms(host, src);
    // Value and error share one string, so a single prefix test serves both kinds of case.
    std::string got = r ? std::to_string(r.value()) : r.error();
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.answer << " -> " << got;
  }
  // The start time has no error result: an unreadable answer, a missing stream and a negative
  // value all give 0.0. The third expectation is written as the product 0.021 * 1000.0, so that
  // the exact comparison of doubles holds.
  const std::vector<std::pair<std::string, double>> starts = {
      {R"({"streams":[{"start_time":"-0.021"}]})", 0.0},
      {R"({"streams":[{"start_time":"0.5"}]})", 500.0},
      {R"({"streams":[{"start_time":"0.021"}]})", 0.021 * 1000.0},
      {R"({"streams":[{"start_time":"N/A"}]})", 0.0},
      {R"({"streams":[]})", 0.0},
      {"garbage", 0.0},
  };
  for (const auto& [answer, want] : starts) {
    tools.answer("start", answer);
    EXPECT_EQ(ae::probe_source_audio_start_ms(host, src), want) << answer;
  }
  // A source without an audio stream is a success with an empty codec name, not an error.
  tools.answer("codec", R"({"streams":[]})");
  EXPECT_EQ(ae::probe_source_audio_codec(host, src).value(), "");

  // The real ffprobe failing on a missing file: its whole standard error.
  TestHost plain;
  auto missing = ae::probe_source_audio_codec(plain, (d / "missing.mp4").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("ffprobe exited with error: ", 0), 0u) << missing.error();
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// The one run for all three probes answers each as its own run does: real media of
// several kinds and files ffprobe refuses.
TEST(FfprobeProbes, OneRunAnswersAsTheSeparateRunsDo) {
  TestHost host;
  TempDir d;
  // The arguments go in front of the quoted output path, so each source is described by its ffmpeg
  // options alone.
  auto make = [&](const std::string& name, const std::string& args) {
    fs::path p = d / name;
    EXPECT_EQ(sh("ffmpeg -v error -y " + args + " '" + p.string() + "'"), 0) << name;
    return p.string();
  };
  write_file(d / "text.txt", "not media");
  // The second source shifts its timestamps by 0.5 s, so that its one second of sound starts at
  // 500 ms and ends at 1500 ms. The third has no audio stream but does have a container duration.
  // The last two are refused by ffprobe, one for its content and one for being absent.
  const std::vector<std::string> sources = {
      make("aac.m4a", "-f lavfi -i sine=frequency=300:duration=1.3 -c:a aac"),
      make("late.mkv", "-f lavfi -i sine=frequency=300:duration=1 -output_ts_offset 0.5 -c:a pcm_s16le"),
      make("video-only.mp4", "-f lavfi -i testsrc=duration=2:size=64x48:rate=10 -c:v libx264 -preset ultrafast"),
      (d / "text.txt").string(),
      (d / "missing.wav").string(),
  };
  // Turns a result into one string, so that success and error can be compared alike. PrintToString
  // puts quotes around strings, which is why the expectations below contain them.
  auto text = [](const auto& r) { return r ? "ok " + ::testing::PrintToString(r.value()) : "error " + r.error(); };
  std::vector<ae::SourceAudioProbes> got;
  for (const auto& src : sources) {
    got.push_back(ae::probe_source_audio(host, src));
    const auto& one = got.back();
    EXPECT_EQ(text(one.codec), text(ae::probe_source_audio_codec(host, src))) << src;
    EXPECT_EQ(text(one.duration_ms), text(ae::probe_source_audio_duration_ms(host, src))) << src;
    EXPECT_EQ(one.start_ms, ae::probe_source_audio_start_ms(host, src)) << src;
  }
  // The fixtures do differ in what they answer.
  EXPECT_EQ(text(got[0].codec), "ok \"aac\"");
  EXPECT_EQ(text(got[1].codec), "ok \"pcm_s16le\"");
  EXPECT_EQ(text(got[1].duration_ms), "ok 1500");  // no stream duration: the container's
  EXPECT_EQ(got[1].start_ms, 500.0);
  EXPECT_EQ(text(got[2].codec), "ok \"\"");
  EXPECT_EQ(text(got[2].duration_ms), "ok 2000");
  EXPECT_EQ(text(got[3].codec).rfind("error ffprobe exited with error: ", 0), 0u) << text(got[3].codec);
  EXPECT_NE(text(got[4].duration_ms).find("No such file or directory"), std::string::npos);

  // Output that only a broken tool writes: each probe judges its own entries.
  StubTools tools(host);
  struct Case {
    std::string output, codec, duration;
    double start;
  };
  // In the second case the duration is a number where a string is needed, which must spoil the
  // duration only: codec and start (0.25 s, or 250 ms) are still read. In the third the codec has
  // the wrong type, and the stream's 1.5 s is preferred to the container's 3 s.
  const std::vector<Case> cases = {
      {"not json", "error Failed to parse ffprobe output: ", "error Failed to parse ffprobe output: ", 0.0},
      {R"({"streams":[{"codec_name":"aac","duration":5,"start_time":"0.25"}]})", "ok \"aac\"",
       "error Failed to parse ffprobe output: invalid type: ", 250.0},
      {R"({"streams":[{"codec_name":7,"duration":"1.5"}],"format":{"duration":"3"}})",
       "error Failed to parse ffprobe output: invalid type: ", "ok 1500", 0.0},
  };
  for (const auto& c : cases) {
    // Written directly and not with answer(), which would merge the text with other answers
    // instead of passing it on as it is.
    write_file(tools.dir / "all.json", c.output);
    auto one = ae::probe_source_audio(host, sources[0]);
    EXPECT_EQ(text(one.codec).rfind(c.codec, 0), 0u) << c.output << " -> " << text(one.codec);
    EXPECT_EQ(text(one.duration_ms).rfind(c.duration, 0), 0u) << c.output << " -> " << text(one.duration_ms);
    EXPECT_EQ(one.start_ms, c.start) << c.output;
  }
}

TEST(ResolveFfprobeBin, FollowsTheFfmpegNameAndSuffix) {
  TestHost host;
  TempDir d;
  host.set_executable_path(d / "tessaline");
  EXPECT_EQ(ae::resolve_ffprobe_bin(host), "ffprobe");  // nothing beside the executable
  // Empty files are enough here, since nothing is started; the lookup only has to find the names.
  write_file(d / "ffmpeg-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(ae::resolve_ffprobe_bin(host), "ffprobe");  // no ffprobe with that suffix
  write_file(d / "ffprobe-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(ae::resolve_ffprobe_bin(host), (d / "ffprobe-x86_64-unknown-linux-gnu").string());
  // With both pairs present the plain names win over those with a suffix.
  write_file(d / "ffmpeg", "");
  write_file(d / "ffprobe", "");
  EXPECT_EQ(ae::resolve_ffprobe_bin(host), (d / "ffprobe").string());
  // Without a known executable path there is no directory to look in, so the bare name is the
  // answer.
  host.set_executable_path(std::nullopt);
  EXPECT_EQ(ae::resolve_ffprobe_bin(host), "ffprobe");
}

TEST(CanonicalAudioPath, ChecksMediaIdBeforeProjectId) {
  TestHost host;
  // Both ids are bad, and the error is about the media id, which shows the order of the checks.
  EXPECT_EQ(ae::canonical_audio_path(host, "u", "bad/p", "bad.m").error(), "media_id contains unsupported characters");
  EXPECT_EQ(ae::canonical_audio_path(host, "u", "", "m").error(), "project_id cannot be empty");
  auto p = ae::canonical_audio_path(host, "u", "p1", "m1");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.value(), host.data_dir() / "users/u/artifacts/p1/audio/m1.wav");
  // Asking for the path also creates its directory; other tests rely on this when they write files
  // there.
  EXPECT_TRUE(fs::is_directory(p->parent_path()));
  EXPECT_EQ(ae::canonical_audio_meta_path(p.value()), p->parent_path() / "m1.wav.meta.json");
}

TEST(PreprocessSubtitleAudio, ExtractsReusesAndReextractsWhenTheSourceChanges) {
  TestCore t;
  StubTools tools(t.host);  // real tools behind a logging wrapper
  t.sign_in("u1");
  TempDir d;
  fs::path src = make_speech(d);

  // The first call finds no WAV and has to extract. The checks that follow compare its reply with
  // the file, the sidecar and the logged tool calls.
  Json r = t.ok("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}});
  fs::path wav = t.host.data_dir() / "users/u1/artifacts/p1/audio/m1.wav";
  ASSERT_EQ(r["audioFilePath"], wav.string());
  // A fresh extraction asks ffprobe once for all it needs.
  EXPECT_EQ(tools.ffprobe_calls(),
            std::vector<std::string>{"-v error -select_streams a:0 -show_entries "
                                     "stream=codec_name,duration,start_time:format=duration -of json " +
                                     src.string()});
  // The order of the keys is checked in the raw text of the reply.
  Reply raw = t.call("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}});
  EXPECT_EQ(raw.text.rfind("{\"audioFilePath\":", 0), 0u);
  EXPECT_LT(raw.text.find("\"audioDurationMs\""), raw.text.find("\"audioSha256\""));
  EXPECT_LT(raw.text.find("\"audioSha256\""), raw.text.find("\"audioSizeBytes\""));

  // ffprobe prints the fields in its own order, codec first, and not in the order they were asked
  // for.
  EXPECT_EQ(sh_output("ffprobe -v error -show_entries stream=sample_rate,channels,codec_name -of csv=p=0 '" +
                      wav.string() + "'"),
            "pcm_s16le,16000,1\n");
  // sha256sum prints the 64 hex digits followed by the file name; only the digits are compared.
  EXPECT_EQ(r["audioSha256"], first_line(sh_output("sha256sum '" + wav.string() + "'")).substr(0, 64));
  EXPECT_EQ(r["audioSizeBytes"], fs::file_size(wav));
  std::uint64_t probed = ae::probe_source_audio_duration_ms(t.host, src.string()).value();
  // The reply carries the duration probed from the source, while the sidecar below carries the one
  // measured in the WAV. The two are computed apart and need not be equal.
  EXPECT_EQ(r["audioDurationMs"], probed);
  EXPECT_GT(probed, 1000u);

  std::string sidecar = read_file(ae::canonical_audio_meta_path(wav));
  std::uint64_t wav_ms = ae::canonical_wav_duration_ms(wav).value();
  EXPECT_EQ(sidecar, "{\n  \"durationMs\": " + std::to_string(wav_ms) +
                         ",\n  \"syncOffsetMs\": 0.0,\n  \"sampleRate\": 16000,\n  \"channels\": 1\n}");
  Json meta = t.ok("get_canonical_audio_meta", {{"projectId", "p1"}, {"mediaId", "m1"}});
  EXPECT_EQ(meta["durationMs"], wav_ms);
  EXPECT_EQ(t.call("get_canonical_audio_meta", {{"projectId", "p1"}, {"mediaId", "m1"}}).text,
            "{\"durationMs\":" + std::to_string(wav_ms) + ",\"syncOffsetMs\":0.0,\"sampleRate\":16000,\"channels\":1}");

  // Only one extraction so far; the WAV has not been rewritten by the reuse.
  ASSERT_EQ(tools.ffmpeg_calls().size(), 1u);
  // Only the beginning is compared, up to the dot after the WAV's name: ffmpeg writes to a
  // temporary name that continues with a part that differs from run to run.
  EXPECT_EQ(tools.ffmpeg_calls()[0].rfind("-y -i " + src.string() + " -vn -acodec pcm_s16le -ar 16000 -ac 1 -f wav " +
                                              wav.string() + ".",
                                          0),
            0u)
      << tools.ffmpeg_calls()[0];
  // Seconds and nanoseconds are both compared below, so that a rewrite within the same second
  // would show.
  auto before = mtime_of(wav);
  Json again = t.ok("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}});
  EXPECT_EQ(again, r);
  EXPECT_EQ(tools.ffmpeg_calls().size(), 1u);
  EXPECT_EQ(mtime_of(wav).tv_sec, before.tv_sec);
  EXPECT_EQ(mtime_of(wav).tv_nsec, before.tv_nsec);

  // Equal modification times reuse; a newer source re-extracts.
  set_mtime(src, before.tv_sec, before.tv_nsec);
  t.ok("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}});
  EXPECT_EQ(tools.ffmpeg_calls().size(), 1u);
  // The content of the source is unchanged, so the later time alone causes the second extraction.
  set_mtime(src, before.tv_sec + 10);
  t.ok("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}});
  EXPECT_EQ(tools.ffmpeg_calls().size(), 2u);
  // No temporary files are left beside the WAV.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(wav.parent_path())) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"m1.wav", "m1.wav.meta.json"}));
}

// The digest and size answered are those of the WAV as it is in the end, also when
// the file changes after ffmpeg first closes it, or when the extraction that started
// first is dropped for the legacy re-encode.
TEST(PreprocessSubtitleAudio, DigestAndSizeAreOfTheFinishedWav) {
  TestCore t;
  StubTools tools(t.host);
  t.sign_in("u1");
  TempDir d;
  fs::path src = make_speech(d);
  // The duration is probed with a host that has no stubs. It has to be supplied because, once the
  // codec is answered, the combined probe reads all.json only. Six decimals keep the milliseconds:
  // 2345 ms becomes "2.345000".
  const std::string real_duration =
      R"({"streams":[{"duration":")" + std::to_string(ae::probe_source_audio_duration_ms(TestHost(), src.string()).value() / 1000.0) +
      R"("}]})";
  struct Case {
    std::string name, ffmpeg_body, codec;
  };
  // The pause gives a digest begun at the first close time to finish before the file changes.
  // Appending alters the same file, while mv puts a new file under the old name, so the two cases
  // differ for code that keeps the file open or watches the path.
  const std::vector<Case> cases = {
      {"plain", "", ""},
      {"appended after close", "/usr/bin/ffmpeg \"$@\" || exit $?\nsleep 0.3\nprintf late >> \"$out\"\nexit 0\n", ""},
      {"replaced after close",
       "/usr/bin/ffmpeg \"$@\" || exit $?\nsleep 0.3\ncp \"$out\" \"$out.x\"\nprintf again >> \"$out.x\"\n"
       "mv \"$out.x\" \"$out\"\nexit 0\n",
       ""},
      {"legacy codec", "", "wmapro"},
  };
  for (const auto& c : cases) {
    if (c.ffmpeg_body.empty())
      fs::remove(tools.dir / "ffmpeg.body");
    else
      tools.ffmpeg_body(c.ffmpeg_body);
    // An empty codec in the table means the source's plain PCM. With "wmapro" the source is
    // treated as legacy although it is an ordinary WAV.
    tools.answer("codec", R"({"streams":[{"codec_name":")" + (c.codec.empty() ? "pcm_s16le" : c.codec) + R"("}]})");
    tools.answer("duration", real_duration);
    // c refers to an element of the vector, so the difference of the addresses is its index. A
    // media id for each case keeps it from reusing the WAV of the one before.
    Json r = t.ok("preprocess_subtitle_audio", {{"projectId", "p1"}, {"mediaId", "m-" + std::to_string(&c - cases.data())},
                                                {"filePath", src.string()}});
    fs::path wav = r["audioFilePath"].get<std::string>();
    EXPECT_EQ(r["audioSha256"], first_line(sh_output("sha256sum '" + wav.string() + "'")).substr(0, 64)) << c.name;
    EXPECT_EQ(r["audioSizeBytes"], fs::file_size(wav)) << c.name;
  }
}

TEST(PreprocessSubtitleAudio, SidecarIsRestoredOnReuseWhenMissingOrUnreadable) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  fs::path src = make_speech(d);
  auto wav = ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string());
  ASSERT_TRUE(wav.ok()) << wav.error();
  fs::path meta = ae::canonical_audio_meta_path(wav.value());
  // The sidecar of the first extraction is the reference for the restored ones.
  const std::string good = read_file(meta);

  // An existing sidecar is left alone (even one with other values).
  std::string custom = R"({"durationMs":1,"syncOffsetMs":2.0,"sampleRate":16000,"channels":1})";
  write_file(meta, custom);
  ASSERT_TRUE(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).ok());
  EXPECT_EQ(read_file(meta), custom);
  // An empty string stands for a missing sidecar here, not for an empty file. The other one is
  // JSON cut off in the middle.
  for (std::string broken : {std::string(), std::string("{\"durationMs\": 12"), std::string()}) {
    if (broken.empty())
      fs::remove(meta);
    else
      write_file(meta, broken);
    ASSERT_TRUE(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).ok());
    EXPECT_EQ(read_file(meta), good);
  }
  // One extraction served all five calls: the sidecar is made again from the existing WAV.
  EXPECT_EQ(tools.ffmpeg_calls().size(), 1u);
}

TEST(PreprocessSubtitleAudio, ErrorsBeforeAnyWork) {
  TestCore t;
  StubTools tools(t.host);
  TempDir d;
  fs::path src = make_speech(d);
  // Nobody is signed in and the path is relative, so the first error also shows that the sign-in
  // is checked before the path. Each later step corrects one thing and reaches the next check.
  Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", "relative.wav"}};
  EXPECT_EQ(t.error("preprocess_subtitle_audio", args), "No user is currently authenticated. Please log in.");
  t.sign_in();
  EXPECT_EQ(t.error("preprocess_subtitle_audio", args), "Source path must be absolute");
  args["filePath"] = (d / "missing.wav").string();
  EXPECT_EQ(t.error("preprocess_subtitle_audio", args).rfind("Failed to canonicalize source path: ", 0), 0u);
  args["filePath"] = src.string();
  // The source is valid now, so the dot in the media id is what is refused.
  args["mediaId"] = "m.1";
  EXPECT_EQ(t.error("preprocess_subtitle_audio", args), "media_id contains unsupported characters");
  // The byte 0xFF cannot occur in UTF-8, but Linux accepts it in a file name.
  fs::path bad = d.path() / std::string("bad\xFF.wav");
  fs::copy_file(src, bad);
  args["mediaId"] = "m";
  args["filePath"] = bad.string();
  EXPECT_EQ(t.error("preprocess_subtitle_audio", args), "File path is not valid UTF-8");
  // All of these errors came before ffmpeg was started.
  EXPECT_TRUE(tools.ffmpeg_calls().empty());
}

TEST(CanonicalAudio, IncompleteExtractionNamesTheShareAndTheCodec) {
  TestHost host;
  TempDir d;
  fs::path mkv = d / "short-audio.mkv";
  // Ten seconds of video with five seconds of sound. As in the probing test, Matroska offers no
  // stream duration, so the expected length is the container's 10 s and the extraction reaches
  // about half of it.
  ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i testsrc=duration=10:size=160x120:rate=10 -f lavfi -i "
               "sine=frequency=300:duration=5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac '" +
               mkv.string() + "'"),
            0);
  auto r = ae::ensure_canonical_audio_wav(host, "u", "p", "m", mkv.string());
  ASSERT_FALSE(r.ok());
  std::smatch m;
  // The match results point into this string, so it must outlive m; a reference to the text held
  // by r does.
  const std::string& e = r.error();
  ASSERT_TRUE(std::regex_match(e, m,
                               std::regex(R"(Audio extraction was incomplete: got (\d+) of (\d+) ms \((\d+)% of expected\)\. )"
                                          R"(Source audio codec 'aac' may not be fully supported\. Try re-encoding the )"
                                          R"(source file \(e\.g\. to MP4/AAC\) before generating subtitles\.)")))
      << e;
  // Encoding to AAC works in whole frames, so the lengths are checked with a margin of 100 ms and
  // the share with one percent either way.
  EXPECT_NEAR(std::stoi(m[1]), 5000, 100);
  EXPECT_NEAR(std::stoi(m[2]), 10000, 100);
  EXPECT_TRUE(m[3] == "49" || m[3] == "50" || m[3] == "51") << e;
  fs::path wav = ae::canonical_audio_path(host, "u", "p", "m").value();
  // An incomplete extraction must not leave a sidecar, which would describe it as finished.
  EXPECT_FALSE(fs::exists(ae::canonical_audio_meta_path(wav)));
}

TEST(CanonicalAudio, CompletenessThresholdIsNinetySevenPercent) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  write_file(d / "src.bin", "x");
  // All three probes get an answer, so the one-byte source never reaches the real ffprobe. The
  // empty stream list means that no codec is known, and the error below therefore has no sentence
  // about one.
  tools.answer("codec", R"({"streams":[]})");
  tools.answer("duration", R"({"streams":[{"duration":"1.000000"}]})");
  tools.answer("start", R"({"streams":[]})");
  // The expected length is 1000 ms. 969 ms is 96.9 percent, which is too little and is reported
  // rounded down as 96; 970 ms is exactly 97 percent and passes.
  for (const auto& [ms, complete] : std::vector<std::pair<int, bool>>{{969, false}, {970, true}}) {
    // exec replaces the wrapper, so the real call with the one-byte source does not follow. The
    // number is placed after "0.", so 969 becomes 0.969 s of silence.
    tools.ffmpeg_body("exec /usr/bin/ffmpeg -v error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 0." +
                      std::to_string(ms) + " -c:a pcm_s16le -f wav \"$out\"\n");
    auto r = ae::ensure_canonical_audio_wav(host, "u", "p", "m" + std::to_string(ms), (d / "src.bin").string());
    if (complete) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      EXPECT_EQ(r.error(),
                "Audio extraction was incomplete: got 969 of 1000 ms (96% of expected). Try re-encoding the source "
                "file (e.g. to MP4/AAC) before generating subtitles.");
    }
  }
  // The incomplete WAV is not reused: the next call extracts again.
  auto calls = tools.ffmpeg_calls().size();
  (void)ae::ensure_canonical_audio_wav(host, "u", "p", "m969", (d / "src.bin").string());
  EXPECT_EQ(tools.ffmpeg_calls().size(), calls + 1);
  // A source whose duration cannot be probed skips the test and is reused.
  tools.answer("duration", R"({"streams":[]})");
  ASSERT_TRUE(ae::ensure_canonical_audio_wav(host, "u", "p", "m969", (d / "src.bin").string()).ok());
  ASSERT_TRUE(ae::ensure_canonical_audio_wav(host, "u", "p", "m969", (d / "src.bin").string()).ok());
  // Neither call extracted: the 969 ms WAV was still in place, and without a duration to compare
  // it with, both calls took it.
  EXPECT_EQ(tools.ffmpeg_calls().size(), calls + 1);
}

TEST(CanonicalAudio, FailedOrKilledFfmpegLeavesNoWavToReuse) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  fs::path src = make_speech(d);
  fs::path wav = ae::canonical_audio_path(host, "u", "p", "m").value();

  // Writes half a WAV, reports an error and is killed.
  tools.ffmpeg_body(
      "/usr/bin/ffmpeg -v error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 0.5 -c:a pcm_s16le -f wav \"$out\"\n"
      "echo 'Conversion failed: simulated' >&2\n"
      "kill -9 $$\n");
  // The wrapper writes a valid but short WAV before it kills itself, so the presence of a readable
  // output must not be taken for success.
  auto r = ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string());
  // The message has the same form for a killed tool as for one that exits with a failure, and it
  // carries what the tool wrote to standard error.
  EXPECT_EQ(r.error(), "ffmpeg exited with error: Conversion failed: simulated\n");
  EXPECT_FALSE(fs::exists(wav));
  // Neither the partial output nor a sidecar is left in the directory.
  EXPECT_TRUE(fs::is_empty(wav.parent_path()));

  tools.ffmpeg_body("echo 'boom' >&2\nexit 3\n");
  EXPECT_EQ(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).error(), "ffmpeg exited with error: boom\n");
  EXPECT_TRUE(fs::is_empty(wav.parent_path()));

  // With the real tool, the next call extracts a complete WAV.
  fs::remove(tools.dir / "ffmpeg.body");
  ASSERT_TRUE(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).ok());
  EXPECT_GT(ae::canonical_wav_duration_ms(wav).value(), 1000u);

  // A failed re-extraction keeps the earlier complete WAV in place (still stale, so the
  // next call tries again).
  const std::string good = read_file(wav);
  // Makes the good WAV older than its source, so that the next call has to extract again.
  set_mtime(src, mtime_of(wav).tv_sec + 10);
  // $out is the temporary name and not the WAV itself, which is why half-written output cannot
  // harm the earlier file.
  tools.ffmpeg_body("echo half > \"$out\"; exit 1\n");
  EXPECT_FALSE(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).ok());
  EXPECT_EQ(read_file(wav), good);
}

// A canonical WAV whose header no longer reads as the canonical form while its
// duration still measures (a damaged format chunk) is extracted again by the next
// preparation instead of being handed on for transcription, and the waveform is drawn
// from the new file instead of failing on every retry.
TEST(PreprocessSubtitleAudio, WavWithADamagedHeaderIsExtractedAgain) {
  TestCore t;
  StubTools tools(t.host);
  t.sign_in("u1");
  TempDir d;
  fs::path src = make_speech(d);
  const Json args = {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}};
  const Json first = t.ok("preprocess_subtitle_audio", args);
  const fs::path wav = first["audioFilePath"].get<std::string>();
  const std::string good = read_file(wav);
  // The chunk is searched for and not assumed at a fixed place. The check below also catches a
  // failed search, since npos is not less than 64.
  const std::size_t fmt = good.find("fmt ");
  ASSERT_LT(fmt, 64u);

  struct Damage {
    const char* name;
    std::size_t offset;  // from the start of the "fmt " chunk
    std::string bytes;
  };
  // Offsets count the 8 bytes of chunk id and size first: format tag at 8, channels at 10, sample
  // rate at 12, and bits at 22 after byte rate and block align. Each replacement has the length of
  // its field, so nothing after it moves.
  const std::vector<Damage> damages = {{"chunk name", 0, "fmx "},          {"format tag", 8, u16le(3)},
                                       {"channels", 10, u16le(2)},         {"sample rate", 12, u32le(44100)},
                                       {"bits per sample", 22, u16le(8)}};
  for (const auto& damage : damages) {
    std::string bad = good;
    bad.replace(fmt + damage.offset, damage.bytes.size(), damage.bytes);
    write_file(wav, bad);
    // The duration must still be measurable; otherwise the new extraction could be due to that
    // failure and the case would not test the header check.
    ASSERT_TRUE(ae::canonical_wav_duration_ms(wav).ok()) << damage.name;
    const auto calls = tools.ffmpeg_calls().size();
    // The reply includes digest and size, so equality means that the new WAV is the same as the
    // first one.
    EXPECT_EQ(t.ok("preprocess_subtitle_audio", args), first) << damage.name;
    EXPECT_EQ(tools.ffmpeg_calls().size(), calls + 1) << damage.name;
    EXPECT_TRUE(read_file(wav) == good) << damage.name;
  }

  std::string bad = good;
  // The same damage again, this time met by generate_waveform, which has to replace the WAV before
  // it can draw from it.
  bad.replace(fmt + 12, 4, u32le(8000));
  write_file(wav, bad);
  const Json path = t.ok("generate_waveform", args);
  EXPECT_TRUE(read_file(wav) == good);
  // The waveform header takes 26 bytes, so a larger file holds data as well.
  EXPECT_GT(fs::file_size(path.get<std::string>()), 26u);
}

// An interrupted extraction leaves its partial file beside the WAV. The next extraction
// of the same media item removes such leftovers, but never the partial file of an
// extraction still running (in this process or another), nor another item's.
TEST(CanonicalAudio, LeftoverPartialFilesGoWhenTheNextExtractionStarts) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  fs::path src = make_speech(d);
  const fs::path dir = ae::canonical_audio_path(host, "u", "p", "m").value().parent_path();
  // Lists the partial files of all items in the directory, so the test can also see that another
  // item's file stays.
  auto partials = [&] {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".partial") names.insert(e.path().filename().string());
    return names;
  };
  // What killed extractions leave: ffmpeg's output under its temporary name.
  const std::vector<std::string> leftovers = {"m.wav.1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0.partial",
                                              "m.wav.9e8d7c6b-5a49-4837-a625-1f0e2d3c4b5a.partial"};
  // "m2.wav." begins with the same letter as the item under test, so a match on "m" alone would
  // wrongly remove it.
  const std::string other_item = "m2.wav.0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.partial";
  for (const auto& name : leftovers) write_file(dir / name, std::string(1 << 20, 'x'));
  write_file(dir / other_item, "y");

  // Two extractions of "m" at once; the stub ffmpeg of each waits until told to go on
  // (at most 20 s, so that a failing test still ends).
  tools.ffmpeg_body("i=0; while [ ! -f \"$D/go\" ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n");
  // Polls for about 10 s at most. The wrapper logs its call before it starts to wait, so a run is
  // counted while its ffmpeg is still held back.
  auto wait_for_ffmpeg_runs = [&](std::size_t n) {
    for (int i = 0; i < 1000 && tools.ffmpeg_calls().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tools.ffmpeg_calls().size(), n);
  };
  auto extract = [&] { return ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()); };
  // launch::async forces a thread of its own; with the default policy the call could be put off
  // until get(), and the wait below would fail. If an ASSERT ends the test early, the future's
  // destructor waits for the extraction, which is why the stub's wait has a limit.
  auto running = std::async(std::launch::async, extract);
  wait_for_ffmpeg_runs(1);
  // What remains after the known names are taken out is the file of the running extraction. The
  // stub has written nothing yet, so that file was made before ffmpeg produced any output.
  std::set<std::string> live = partials();
  for (const auto& name : leftovers) live.erase(name);
  live.erase(other_item);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(partials().count(leftovers[0]));  // the first extraction cleared them

  // Puts a leftover back while the first extraction is running, so the second one has to tell a
  // dead partial file from a live one of the same item.
  write_file(dir / leftovers[0], "left again");
  auto second = std::async(std::launch::async, extract);
  wait_for_ffmpeg_runs(2);
  std::set<std::string> now = partials();
  EXPECT_FALSE(now.count(leftovers[0]));
  EXPECT_TRUE(now.count(*live.begin()));  // still being written
  EXPECT_TRUE(now.count(other_item));
  EXPECT_EQ(now.size(), 3u);  // the item's two running extractions and the other item's

  // Both waiting stubs look for this file; once it exists they go on to the real ffmpeg.
  write_file(tools.dir / "go", "");
  ASSERT_TRUE(running.get().ok());
  ASSERT_TRUE(second.get().ok());
  // Both extractions have finished and none of the item's partial files is left.
  EXPECT_EQ(partials(), std::set<std::string>{other_item});
  EXPECT_GT(ae::canonical_wav_duration_ms(dir / "m.wav").value(), 1000u);
}

TEST(CanonicalAudio, LegacyCodecIsReencodedThroughATemporaryM4a) {
  TestHost host;
  StubTools tools(host);
  TempDir d;
  fs::path src = make_speech(d);
  // Only the codec is answered, so the combined probe finds no duration and the completeness test
  // is skipped.
  tools.answer("codec", R"({"streams":[{"codec_name":"wmapro"}]})");

  // Finds the temporary file's path in a logged call: the codec name followed by an id of 36 hex
  // digits and dashes. The result is empty when the call names no such file.
  auto temp_of = [](const std::string& call) {
    std::smatch m;
    std::regex_search(call, m, std::regex(R"((\S*tessaline-legacy-audio-wmapro-[0-9a-f-]{36}\.m4a))"));
    return m.size() > 1 ? m[1].str() : std::string();
  };

  // The plain extraction starts while the codec is probed and is killed once the codec
  // turns out legacy; whether it got as far as the log depends on timing.
  auto legacy_calls = [&] {
    std::vector<std::string> kept;
    // Drops calls that read the source directly. The re-encode is kept because its options stand
    // before -i, and the extraction after it is kept because it reads the temporary file.
    for (auto& c : tools.ffmpeg_calls())
      if (c.rfind("-y -i " + src.string() + " ", 0) != 0) kept.push_back(c);
    return kept;
  };

  auto r = ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string());
  ASSERT_TRUE(r.ok()) << r.error();
  auto calls = legacy_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The calls are in the order of the log: first the re-encode that writes the temporary file,
  // then the extraction that reads it.
  std::string m4a = temp_of(calls[0]);
  ASSERT_FALSE(m4a.empty()) << calls[0];
  EXPECT_EQ(fs::path(m4a).parent_path(), fs::temp_directory_path());
  EXPECT_EQ(calls[0], "-y -err_detect ignore_err -fflags +genpts+igndts -i " + src.string() +
                          " -vn -c:a aac -b:a 192k " + m4a);
  EXPECT_EQ(calls[1].rfind("-y -i " + m4a + " -vn -acodec pcm_s16le", 0), 0u) << calls[1];
  EXPECT_FALSE(fs::exists(m4a));
  EXPECT_GT(ae::canonical_wav_duration_ms(r.value()).value(), 1000u);

  // Extraction from the re-encoded file fails: the temporary file is still removed.
  set_mtime(src, mtime_of(r.value()).tv_sec + 10);
  // $3 is the input path in an extraction ("-y -i X") but "ignore_err" in the re-encode, so only
  // the extraction from the temporary file fails.
  tools.ffmpeg_body("case \"$3\" in *.m4a) echo 'bad m4a' >&2; exit 1;; esac\n");
  auto failed = ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string());
  EXPECT_EQ(failed.error(), "ffmpeg exited with error: bad m4a\n");
  calls = legacy_calls();
  // The log still holds the two calls from before, so the new ones are at 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  m4a = temp_of(calls[2]);
  ASSERT_FALSE(m4a.empty());
  EXPECT_FALSE(fs::exists(m4a));

  // The re-encode itself fails.
  tools.ffmpeg_body("echo 'no decoder' >&2; exit 1\n");
  // The failed call replaced nothing, so the WAV is still older than the source and this call
  // starts over.
  EXPECT_EQ(ae::ensure_canonical_audio_wav(host, "u", "p", "m", src.string()).error(),
            "Legacy audio re-encode failed (codec wmapro): no decoder\n");
  EXPECT_FALSE(fs::exists(temp_of(legacy_calls().back())));

  // Only exact names are legacy codecs.
  EXPECT_TRUE(ae::is_legacy_codec("amr_wb"));
  // Names are compared whole and with case: neither upper-case letters nor a longer or shorter
  // name matches.
  EXPECT_FALSE(ae::is_legacy_codec("WMAPRO"));
  EXPECT_FALSE(ae::is_legacy_codec("wmapro2"));
  EXPECT_FALSE(ae::is_legacy_codec("wma"));
}

TEST(MediaCommands, FingerprintAndMetaErrors) {
  TestCore t;
  TempDir d;
  fs::path src = make_speech(d);
  Json f = t.ok("compute_media_fingerprint", {{"filePath", src.string()}});  // nobody signed in
  EXPECT_EQ(f["fingerprint"], first_line(sh_output("sha256sum '" + src.string() + "'")).substr(0, 64));
  // An empty file is accepted and gets a fingerprint too, not an error.
  write_file(d / "empty", "");
  EXPECT_EQ(t.ok("compute_media_fingerprint", {{"filePath", (d / "empty").string()}})["fingerprint"],
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(t.error("compute_media_fingerprint", {{"filePath", "x"}}), "Source path must be absolute");

  EXPECT_EQ(t.error("get_canonical_audio_meta", {{"projectId", "p"}, {"mediaId", "m"}}),
            "No user is currently authenticated. Please log in.");
  t.sign_in("u");
  EXPECT_EQ(t.error("get_canonical_audio_meta", {{"projectId", "p"}, {"mediaId", "m"}}),
            "Canonical audio sidecar not found");
  fs::path audio = t.host.data_dir() / "users/u/artifacts/p/audio";
  // The lookup that found no sidecar has still created the directory, so the next step can write
  // into it.
  EXPECT_TRUE(fs::is_directory(audio));
  // The channels are left out, so the file is found but cannot be read; the error must differ from
  // that of a missing sidecar.
  write_file(audio / "m.wav.meta.json", R"({"durationMs":1,"syncOffsetMs":0,"sampleRate":16000})");
  EXPECT_EQ(t.error("get_canonical_audio_meta", {{"projectId", "p"}, {"mediaId", "m"}}),
            "Failed to parse canonical audio sidecar: missing field `channels`");
}

namespace {

// A process as /proc shows it: its parent and start time (which tell it from a later
// process under the same id), or nothing once it has ended (a zombie has ended too).
struct ProcEntry {
  pid_t parent = 0;
  std::string start;
  std::string command;
};
std::optional<ProcEntry> proc_entry(pid_t pid) {
  std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command stands in parentheses and may itself contain spaces or a ")", so the last one is
  // searched for and the fields are split after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // Counted after the command, entry 0 is the state, 1 the parent and 19 the start time, so at
  // least 20 entries are needed.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  const auto open = stat.find('(');
  return ProcEntry{static_cast<pid_t>(std::stol(f[1])), f[19], stat.substr(open + 1, close - open - 1)};
}

std::map<pid_t, ProcEntry> children_of(pid_t parent) {
  std::map<pid_t, ProcEntry> out;
  std::error_code ec;
  // The error_code forms end the walk without an exception when reading /proc fails, as processes
  // may vanish during it.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    // Only names made of digits are processes; /proc has other entries as well.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Takes direct children only; a tool started by a child would not be listed.
    if (auto e = proc_entry(pid); e && e->parent == parent) out.emplace(pid, *e);
  }
  return out;
}

std::vector<fs::path> partial_files(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Files may come and go while the program runs, so errors end the walk and what was found so far
  // is returned.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".partial") out.push_back(it->path());
  return out;
}

}  // namespace

// The tools a command starts end with the program, also when it is killed outright: the
// running ffmpeg (held stopped here, so that it would otherwise stay for good) is gone
// after the kill, and its partial output no longer grows.
TEST(CanonicalAudio, AKilledProgramLeavesNoToolRunning) {
  TempDir d, home;
  const fs::path src = d / "long.flac";
  // Forty minutes of audio give the conversion enough work to be caught while it is running.
  ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i anullsrc=r=48000:cl=stereo -t 2400 -c:a flac '" + src.string() + "'"), 0);

  ToolSession session(home);
  ASSERT_EQ(session.answer(R"({"cmd":"set_current_user","args":{"userId":"u1"}})"), Json({{"ok", nullptr}}));
  // Sent without waiting for a reply, since the program is killed before it could give one.
  session.write(Json{{"cmd", "preprocess_subtitle_audio"},
                     {"args", {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}}}}
                    .dump() +
                "\n");

  // Waits (generously) for the extraction's ffmpeg to have started writing.
  std::map<pid_t, ProcEntry> tools;
  pid_t ffmpeg = 0;
  for (int i = 0; i < 60000 && ffmpeg == 0; ++i) {
    // Kept for the check after the kill, as the parent link can no longer be used once the program
    // is gone.
    tools = children_of(session.pid());
    for (const auto& [pid, e] : tools)
      if (e.command == "ffmpeg" && !partial_files(home.path()).empty()) ffmpeg = pid;
    if (ffmpeg == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(ffmpeg, 0) << "no extraction was seen running";
  // A stopped process cannot finish its work or react to a closed pipe. If it is gone later,
  // something has killed it, and it has not just come to its end.
  ASSERT_EQ(::kill(ffmpeg, SIGSTOP), 0);
  ASSERT_EQ(::kill(session.pid(), SIGKILL), 0);
  const int status = session.finish();
  // Confirms that the program died from the signal and had no chance to tidy up on a normal exit.
  EXPECT_TRUE(WIFSIGNALED(status));

  // A process counts as still running only if its start time is unchanged, so a new process under
  // the same id is not mistaken for the tool.
  auto still_running = [&] {
    std::vector<pid_t> left;
    for (const auto& [pid, e] : tools)
      if (auto now = proc_entry(pid); now && now->start == e.start) left.push_back(pid);
    return left;
  };
  std::vector<pid_t> left = still_running();
  // The end of the tools is not immediate, so up to about a minute is allowed.
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = still_running();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " tool(s) outlived the killed program";
  // Has work to do only if the check above failed; a stopped ffmpeg would otherwise remain after
  // the test.
  for (pid_t pid : left) ::kill(pid, SIGKILL);

  // What the killed extraction left stays as it is (the next extraction clears it).
  std::map<fs::path, std::uintmax_t> sizes;
  // The sizes are taken twice, half a second apart; a tool still writing would make a file grow in
  // between.
  for (const auto& p : partial_files(home.path())) sizes[p] = fs::file_size(p);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const auto& [p, size] : sizes) EXPECT_EQ(fs::file_size(p), size) << p;
}

// A canonical WAV cut short (its data ends before its header says) is never read as if
// whole: the readers refuse it as damaged, and the commands that make it make it again,
// also when the cut is within the completeness margin.
TEST(CanonicalAudio, ACutWavIsRefusedByItsReadersAndMadeAgain) {
  TestCore t;
  t.sign_in("u1");
  TempDir d;
  const fs::path src = make_speech(d);
  const Json args = {{"projectId", "p1"}, {"mediaId", "m1"}, {"filePath", src.string()}};
  const Json meta_args = {{"projectId", "p1"}, {"mediaId", "m1"}};
  // The reply, the sidecar values and the chunks of the intact file are the references for each
  // round below.
  const Json whole = t.ok("preprocess_subtitle_audio", args);
  const fs::path wav = whole["audioFilePath"].get<std::string>();
  const std::uintmax_t size = fs::file_size(wav);
  const Json meta = t.ok("get_canonical_audio_meta", meta_args);
  ASSERT_GT(meta["durationMs"].get<std::uint64_t>(), 1000u);
  const Json chunk_args = {{"projectId", "p1"}, {"mediaId", "m1"}, {"audioFilePath", wav.string()}};
  const Json chunks = t.ok("vad_chunk_audio", chunk_args);
  const std::string damaged = "Failed to read WAV file: the file is damaged";

  // Shortens the file in place and leaves its header alone, so the header promises more data than
  // there is.
  auto cut = [&](std::uintmax_t to) {
    ASSERT_EQ(sh("truncate -s " + std::to_string(to) + " '" + wav.string() + "'"), 0);
    ASSERT_EQ(fs::file_size(wav), to);
  };
  // The first cut leaves about 45 percent of the file (60000 / 133654), far below the completeness
  // limit. The second takes 1000 bytes, about 31 ms of sound, and the third a single byte, half a
  // sample, which no share of the duration would reveal.
  for (std::uintmax_t to : {std::uintmax_t{60000} * size / 133654, size - 1000, size - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(to) + " of " + std::to_string(size) + " bytes");
    cut(to);
    // All three readers are tried before anything repairs the file, so each of them meets the cut
    // itself.
    EXPECT_EQ(t.error("get_canonical_audio_meta", meta_args).rfind(damaged, 0), 0u);
    EXPECT_EQ(t.error("vad_chunk_audio", chunk_args).rfind(damaged, 0), 0u);
    auto waveform = waveform::write_waveform_from_wav(nullptr, "m1", wav, d / "w.bin", 10, 160);
    ASSERT_FALSE(waveform.ok());
    EXPECT_EQ(waveform.error().rfind(damaged, 0), 0u) << waveform.error();

    // Equality includes the digest, so the WAV made again is the same as the first.
    EXPECT_EQ(t.ok("preprocess_subtitle_audio", args), whole);
    EXPECT_EQ(fs::file_size(wav), size);
    EXPECT_EQ(t.ok("get_canonical_audio_meta", meta_args), meta);
    EXPECT_EQ(t.ok("vad_chunk_audio", chunk_args), chunks);

    // The call above has restored the file, so it is cut again for generate_waveform to find.
    cut(to);
    // Removes any stored waveform first, so that generate_waveform has to go back to the WAV.
    t.ok("delete_waveform", meta_args);
    t.ok("generate_waveform", args);
    EXPECT_EQ(fs::file_size(wav), size);
    EXPECT_EQ(t.ok("get_canonical_audio_meta", meta_args), meta);
  }
}
