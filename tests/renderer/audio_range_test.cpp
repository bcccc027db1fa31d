// Decoded sound of local files a range at a time (decode_audio_range): every audio
// format the import takes, made with ffmpeg at test time from one signal (silence,
// then a tone from 2.0 s on), decoded at the page's rate and placed on the media clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "renderer/audio_range.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace ar = tessaline::audio_range;

namespace {

constexpr double kOnset = 2.0;      // s: where the fixtures' tone begins
constexpr double kAmplitude = 0.5;  // the tone's peak
constexpr double kLength = 4.0;     // s

// Silence, then a 440 Hz tone from kOnset on, `channels` channels at `rate`.
std::string tone_source(int channels, int rate) {
  std::string one = "if(gte(t\\,2)\\,0.5*sin(2*PI*440*t)\\,0)";
  std::string exprs = one;
  for (int c = 1; c < channels; ++c) exprs += "|" + one;
  return "-f lavfi -i \"aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) + ":d=4\"";
}

fs::path make(const TempDir& d, const std::string& name, const std::string& args) {
  fs::path p = d / name;
  EXPECT_EQ(sh("ffmpeg -v error -nostdin -y " + args + " '" + p.string() + "'"), 0) << name;
  return p;
}

struct Format {
  std::string name;
  std::string args;
  std::uint32_t channels;  // what the answer holds
};

// One fixture of every kind, made once for the suite.
struct AudioRange : ::testing::Test {
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string stereo = tone_source(2, 44100);
    formats_ = {
        {"tone.wav", stereo + " -c:a pcm_s16le", 2},
        {"tone.flac", stereo + " -c:a flac", 2},
        {"tone.mp3", stereo + " -c:a libmp3lame -b:a 192k", 2},
        {"tone.m4a", stereo + " -c:a aac -b:a 160k", 2},
        {"tone.ogg", stereo + " -c:a libvorbis -q:a 5", 2},
        {"tone.opus", tone_source(2, 48000) + " -c:a libopus -b:a 128k", 2},
        {"mono.wav", tone_source(1, 16000) + " -c:a pcm_s16le", 1},
        {"surround.flac", tone_source(6, 48000) + " -c:a flac", 2},
        // The sound of a video: the tone in an MP4 beside a picture.
        {"clip.mp4", "-f lavfi -i testsrc=size=160x120:rate=25:duration=4 " + stereo +
                         " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest", 2},
    };
    for (const auto& f : formats_) make(*dir_, f.name, f.args);
  }
  static void TearDownTestSuite() {
    ar::close_idle_decoders();
    delete dir_;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  static TempDir* dir_;
  static std::vector<Format> formats_;
};

TempDir* AudioRange::dir_ = nullptr;
std::vector<Format> AudioRange::formats_;

// Index of the first frame louder than half the tone's peak, in any channel.
std::ptrdiff_t first_loud(const ar::DecodedRange& r) {
  for (std::size_t i = 0; i < r.frames(); ++i)
    for (const auto& ch : r.samples)
      if (std::fabs(ch[i]) > kAmplitude / 2) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
}

}  // namespace

TEST_F(AudioRange, SeekIntoTheMiddleStartsAtTheMatchingMediaTimeInEveryFormat) {
  for (const auto& f : formats_) {
    SCOPED_TRACE(f.name);
    ar::close_idle_decoders();  // each format from a fresh decoder, sought into the middle
    auto r = ar::decode_range(path(f.name), 1.5, 2.5, 48000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sample_rate, 48000u);
    EXPECT_EQ(r->channels, f.channels);
    EXPECT_DOUBLE_EQ(r->start_time, 1.5);
    ASSERT_EQ(r->frames(), 48000u);
    EXPECT_FALSE(r->end_of_stream);
    // The tone begins 0.5 s into the range, within a few milliseconds (the lossy
    // codecs smear a sudden onset a little; a codec delay left in would be 20-50 ms).
    const double onset = double(first_loud(*r)) / 48000 + r->start_time;
    EXPECT_NEAR(onset, kOnset, 0.004) << "onset at " << onset;
    // Quiet before it, the tone's level after it.
    for (const auto& ch : r->samples) {
      EXPECT_LT(rms(ch, 0, 20000), 0.01);
      EXPECT_GT(rms(ch, 28000, 48000), 0.2);
    }
  }
}

TEST_F(AudioRange, ConsecutiveRangesJoinSampleForSampleWithoutSeeking) {
  for (const auto& f : formats_) {
    SCOPED_TRACE(f.name);
    ar::close_idle_decoders();
    auto whole = ar::decode_range(path(f.name), 0.25, 3.25, 48000);
    ASSERT_TRUE(whole) << whole.error();
    ar::close_idle_decoders();
    const auto opens = ar::counters().opens.load();
    const auto seeks = ar::counters().seeks.load();
    std::vector<std::vector<float>> joined(whole->channels);
    double at = 0.25;
    for (int i = 0; i < 6; ++i) {
      auto part = ar::decode_range(path(f.name), at, at + 0.5, 48000);
      ASSERT_TRUE(part) << part.error();
      EXPECT_DOUBLE_EQ(part->start_time, at);
      for (std::size_t c = 0; c < joined.size(); ++c)
        joined[c].insert(joined[c].end(), part->samples[c].begin(), part->samples[c].end());
      at = part->start_time + double(part->frames()) / part->sample_rate;
    }
    // One decoder, sought once (to the first start), went on from range to range.
    EXPECT_EQ(ar::counters().opens.load() - opens, 1u);
    EXPECT_LE(ar::counters().seeks.load() - seeks, 1u);
    EXPECT_EQ(joined, whole->samples);
  }
}

TEST_F(AudioRange, TheStreamsEndIsFlagged) {
  const fs::path wav = path("tone.wav");
  struct Case {
    double start, end;
    std::size_t frames;
    bool ended;
    double start_time;
  };
  const Case cases[] = {
      {3.0, 3.5, 24000, false, 3.0},  // inside
      {3.5, 5.0, 24000, true, 3.5},   // over the end: what there is, and the end
      {5.0, 6.0, 0, true, 6.0},       // past the end: nothing, and the end
      {2.0, 2.0, 0, false, 2.0},      // an empty range
      {-1.0, 0.5, 24000, false, 0.0}, // before the start: from the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto r = ar::decode_range(wav, c.start, c.end, 48000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->frames(), c.frames);
    EXPECT_EQ(r->end_of_stream, c.ended);
    EXPECT_DOUBLE_EQ(r->start_time, c.start_time);
  }
  // A range longer than a call answers is cut.
  auto r = ar::decode_range(wav, 0, 1e9, 8000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->frames(), 32000u);
  EXPECT_TRUE(r->end_of_stream);
}

TEST_F(AudioRange, TheCommandAnswersHeaderAndPlanarSamples) {
  TestCore t;  // nobody signed in: none is needed
  Reply r = t.call("decode_audio_range", {{"path", path("tone.flac").string()}, {"startTime", 1.0}, {"endTime", 3.0}});
  ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.text;
  ASSERT_GE(r.bytes.size(), ar::kHeaderBytes);
  std::uint32_t head[4];
  double start = 0;
  std::memcpy(head, r.bytes.data(), 16);
  std::memcpy(&start, r.bytes.data() + 16, 8);
  // Without a rate asked for, the stream's own.
  EXPECT_EQ(head[0], 44100u);
  EXPECT_EQ(head[1], 2u);
  EXPECT_EQ(head[2], 88200u);
  EXPECT_EQ(head[3], 0u);
  EXPECT_DOUBLE_EQ(start, 1.0);
  ASSERT_EQ(r.bytes.size(), ar::kHeaderBytes + 2 * 88200 * sizeof(float));
  // Channel 1 follows all of channel 0: both hold the tone from 2.0 s (frame 44100) on.
  std::vector<float> right(88200);
  std::memcpy(right.data(), r.bytes.data() + ar::kHeaderBytes + 88200 * sizeof(float), right.size() * sizeof(float));
  EXPECT_LT(rms(right, 0, 44000), 0.01);
  EXPECT_GT(rms(right, 44200, 88200), 0.3);
}

TEST_F(AudioRange, RefusesWhatItCannotDecode) {
  TestCore t;
  TempDir d;
  const fs::path picture = make(d, "still.png", "-f lavfi -i color=red:size=32x32 -frames:v 1");
  const fs::path silent = make(d, "silent.mp4", "-f lavfi -i testsrc=size=64x48:rate=5:duration=1 -c:v libx264 -pix_fmt yuv420p");
  const fs::path text = d / "notes.mp3";
  write_file(text, "not a sound at all, only words in a file named like one");
  auto args = [](const fs::path& p, Json more = Json::object()) {
    Json a = {{"path", p.string()}, {"startTime", 0}, {"endTime", 1}};
    a.update(more);
    return a;
  };
  const std::string no_stream = "Failed to open audio: the file has no audio stream";
  EXPECT_EQ(t.error("decode_audio_range", args(picture)), no_stream);
  EXPECT_EQ(t.error("decode_audio_range", args(silent)), no_stream);
  EXPECT_EQ(t.error("decode_audio_range", args(text)).rfind("Failed to open audio: ", 0), 0u);
  EXPECT_EQ(t.error("decode_audio_range", args(path("tone.wav"), {{"sampleRate", 100}})),
            "Failed to decode audio: unsupported sample rate 100");
  // A path that is not a local file fails as the other local-file commands do.
  for (const std::string& p : {std::string("relative.mp3"), (d / "missing.mp3").string(), d.path().string()})
    EXPECT_EQ(t.error("decode_audio_range", args(p)), t.error("get_local_file_info", {{"path", p}})) << p;
}

TEST_F(AudioRange, AFileChangedOnDiskIsDecodedAfresh) {
  TempDir d;
  const fs::path p = d / "take.wav";
  ASSERT_EQ(sh("cp '" + path("tone.wav").string() + "' '" + p.string() + "'"), 0);
  auto loud = ar::decode_range(p, 2.5, 3.0, 48000);
  ASSERT_TRUE(loud) << loud.error();
  EXPECT_GT(rms(loud->samples[0], 0, loud->frames()), 0.3);
  // Another take under the same name: silence, and shorter.
  make(d, "take.wav", "-f lavfi -i anullsrc=r=44100:cl=stereo -t 3.5 -c:a pcm_s16le");
  auto quiet = ar::decode_range(p, 3.0, 3.5, 48000);
  ASSERT_TRUE(quiet) << quiet.error();
  ASSERT_GT(quiet->frames(), 0u);
  EXPECT_LT(rms(quiet->samples[0], 0, quiet->frames()), 0.001);
}

TEST_F(AudioRange, CallsOnOneFileAtOnceEachGetTheirOwnRange) {
  // Lossless at its own rate: every decoder gives the same samples wherever it came from.
  const fs::path flac = path("tone.flac");
  auto reference = ar::decode_range(flac, 1.9, 2.4, 44100);
  ASSERT_TRUE(reference) << reference.error();
  std::vector<std::thread> threads;
  std::vector<int> right(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto r = ar::decode_range(flac, 1.9, 2.4, 44100);
        if (r && r->start_time == 1.9 && r->samples == reference->samples) ++right[i];
        auto other = ar::decode_range(flac, 0.5 * i, 0.5 * i + 0.5, 44100);
        if (other && other->frames() == 22050) ++right[i];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(right, std::vector<int>(4, 10));
}
