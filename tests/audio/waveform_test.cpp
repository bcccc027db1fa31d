// Waveform files: generation with progress events, reuse, window reads and deletes.
#include "audio/waveform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <csignal>

#include "audio/reference/waveform_previous.hpp"
#include "support/test_host.hpp"
#include "audio/wav_io.hpp"
#include "audio/waveform_format.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace wf = tessaline::waveform;
namespace wff = tessaline::waveform_format;

namespace {

std::string u16le(unsigned v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string u32le(std::uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

// A canonical WAV (44-byte header) of `n` samples of the 16-bit value `value`.
void write_constant_wav(const fs::path& p, std::size_t n, std::int16_t value) {
  std::string data;
  data.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) data += u16le(static_cast<std::uint16_t>(value));
  // The RIFF size counts everything after its own 8 bytes, so it is 36 plus the data; with no
  // samples the file is just the 44-byte header.
  write_file(p, "RIFF" + u32le(static_cast<std::uint32_t>(36 + data.size())) + "WAVE" + "fmt " + u32le(16) + u16le(1) +
                    u16le(1) + u32le(16000) + u32le(32000) + u16le(2) + u16le(16) + "data" +
                    u32le(static_cast<std::uint32_t>(data.size())) + data);
}

wff::WaveformHeader header_of(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  auto h = wff::read_header(fd);
  ::close(fd);
  // A failed read is recorded but does not stop the test; the caller gets a default header, and
  // its own comparisons then run on that.
  EXPECT_TRUE(h.ok()) << h.error();
  return h ? h.value() : wff::WaveformHeader{};
}

std::vector<Event> progress_events(const TestHost& host) {
  std::vector<Event> out;
  for (auto& e : host.events())
    if (e.name == "waveform_progress") out.push_back(e);
  return out;
}

// Spells out the exact payload, key order included. The seconds are passed as text because "1.0"
// and "1" are different payloads.
std::string event(const std::string& media, const std::string& sec, const std::string& status) {
  return "{\"mediaId\":\"" + media + "\",\"readyUntilSec\":" + sec + ",\"status\":\"" + status + "\"}";
}

// Returns the bytes as a string, so an empty window is simply "". A reply of another kind is
// recorded as a failure with its text, and the test goes on.
std::string window(TestCore& t, double start, double end, const std::string& media = "m") {
  Reply r = t.call("read_waveform_window", {{"projectId", "p"}, {"mediaId", media}, {"startTime", start}, {"endTime", end}});
  EXPECT_EQ(r.kind, Reply::Kind::Bytes) << r.text;
  return std::string(r.bytes.begin(), r.bytes.end());
}

}  // namespace

TEST(WaveformFormat, BucketMsClampAndBucketBytes) {
  EXPECT_EQ(wf::effective_bucket_ms(std::nullopt), 50);
  // Sizes are clamped to 10..200 ms, and no size at all means 50.
  for (auto [in, out] : std::vector<std::pair<int, int>>{{0, 10}, {5, 10}, {10, 10}, {37, 37}, {200, 200}, {500, 200}})
    EXPECT_EQ(wf::effective_bucket_ms(static_cast<std::uint16_t>(in)), out) << in;
  // The function takes a sum of squares and a count, so 800 equal samples of x give an RMS of x.
  auto constant = [](double x) { return wf::bucket_byte(x * x * 800, 800); };
  // 3277 / 32768 is 0.10001, times 1020 is 102.006, which truncates to 102. An RMS of 0.25 reaches
  // 255 exactly, and anything louder stays there.
  EXPECT_EQ(constant(3277 / 32768.0), 102);
  EXPECT_EQ(constant(0.2), 204);
  EXPECT_EQ(constant(0.25), 255);
  EXPECT_EQ(constant(0.9), 255);
  EXPECT_EQ(constant(0.0), 0);
}

TEST(WaveformFormat, HeaderRoundTripAndValidity) {
  TempDir d;
  fs::path p = d / "w.tlwv";
  auto h = wff::encode_header(1000, 50, 20);
  write_file(p, std::string(h.begin(), h.end()));
  std::string bytes = read_file(p);
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("TLWV\x02\0\0\0", 8));
  auto back = header_of(p);
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(back.duration_ms, 1000u);
  EXPECT_EQ(back.sample_rate, 16000u);
  EXPECT_EQ(back.bucket_ms, 50);
  EXPECT_EQ(back.bucket_count, 20u);
  EXPECT_TRUE(wff::is_existing_waveform_valid(p, 50));
  // A file made with another bucket size is not reusable, even if it is otherwise intact.
  EXPECT_FALSE(wff::is_existing_waveform_valid(p, 40));
  EXPECT_FALSE(wff::is_existing_waveform_valid(d / "missing", 50));
  struct Case {
    std::string name;
    std::string bytes;
  };
  auto with = [](std::uint64_t dur, std::uint32_t count, std::uint8_t version) {
    auto h = wff::encode_header(dur, 50, count);
    // The version follows the four magic bytes, so its low byte is at index 4.
    h[4] = version;
    return std::string(h.begin(), h.end());
  };
  // Each case spoils one thing in a header that would otherwise pass. The short one has 25 bytes,
  // one less than a full header.
  for (const auto& c : std::vector<Case>{{"zero duration", with(0, 20, 2)},
                                         {"zero count", with(1000, 0, 2)},
                                         {"version 1", with(1000, 20, 1)},
                                         {"short", with(1000, 20, 2).substr(0, 25)},
                                         {"magic", "XLWV" + with(1000, 20, 2).substr(4)}}) {
    write_file(p, c.bytes);
    EXPECT_FALSE(wff::is_existing_waveform_valid(p, 50)) << c.name;
  }
}

TEST(WriteWaveform, BucketsDurationsAndProgressSteps) {
  TempDir d;
  struct Case {
    std::size_t samples;
    std::uint16_t bucket_ms;
    std::uint64_t duration_ms;
    std::uint32_t buckets;
    std::vector<std::string> generating;  // readyUntilSec of each "generating" event
  };
  // At 50 ms a bucket holds 800 samples, so 1000 samples fill one and leave 200 for a second, and
  // 62.5 ms is cut to 62. At 30 ms a bucket holds 480: 49600 samples give 103 full buckets and a
  // partial one, and the first bucket end at or past one second is the 34th, at 1.02 s.
  const std::vector<Case> cases = {
      {16000, 50, 1000, 20, {"1.0"}},
      {1000, 50, 62, 2, {}},
      {0, 50, 0, 0, {}},
      {49600, 30, 3100, 104, {"1.02", "2.04", "3.06"}},
  };
  for (const auto& c : cases) {
    TestHost host;
    std::vector<float> samples(c.samples, 0.1f);
    fs::path p = d / "w.tlwv";
    // At 16 kHz a millisecond is 16 samples, which ties the two bucket arguments together.
    auto r = wf::write_waveform(&host, "m", samples, p, c.bucket_ms, 16u * c.bucket_ms);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->duration_ms, c.duration_ms) << c.samples;
    EXPECT_EQ(r->bucket_count, c.buckets) << c.samples;
    // The file is a 26-byte header followed by one byte per bucket.
    EXPECT_EQ(fs::file_size(p), 26u + c.buckets);
    auto h = header_of(p);
    EXPECT_EQ(h.duration_ms, c.duration_ms);
    EXPECT_EQ(h.bucket_count, c.buckets);
    EXPECT_EQ(h.bucket_ms, c.bucket_ms);
    std::vector<std::string> got;
    // Compares the number as JSON prints it, so its text form is checked too.
    for (auto& e : progress_events(host)) got.push_back(Json::parse(e.payload)["readyUntilSec"].dump());
    EXPECT_EQ(got, c.generating) << c.samples;
  }
}

// Reading the WAV block by block into the buckets gives the same file and events as
// the float samples held whole: speech made at test time, long enough to cross the
// reader's block boundaries inside buckets, with full-scale samples at both ends.
TEST(WriteWaveform, FromTheWavFileMatchesTheSamplesHeldWhole) {
  TempDir d;
  fs::path speech = d / "speech.wav", wav = d / "canonical.wav";
  ASSERT_EQ(sh("espeak-ng -w '" + speech.string() + "' 'Waveforms are drawn from the loudness of every bucket of audio.'"), 0);
  // About 20 s: the phrase repeated, at full scale for a stretch (clipping included).
  ASSERT_EQ(sh("ffmpeg -v error -y -stream_loop 4 -i '" + speech.string() +
               "' -af \"volume=volume=40:enable='between(t,2,3)'\" -ar 16000 -ac 1 -c:a pcm_s16le '" + wav.string() +
               "'"),
            0);
  auto samples = vad::wav_io::read_wav_samples(wav);
  ASSERT_TRUE(samples.ok()) << samples.error();
  ASSERT_GT(samples->size(), 1u << 18);  // one block boundary at least, inside a bucket at every size
  // Only the sample -32768 decodes to exactly -1, so finding one proves that the gain really drove
  // the speech to full scale.
  EXPECT_NE(std::count(samples->begin(), samples->end(), -1.0f), 0) << "no full-scale sample";

  // These sizes give 160, 592, 800 and 3200 samples per bucket; 37 ms does not divide a second, so
  // its steps drift past whole seconds.
  for (std::uint16_t bucket_ms : {10, 37, 50, 200}) {
    SCOPED_TRACE(bucket_ms);
    TestHost whole_host, streamed_host;
    auto whole = wf::write_waveform(&whole_host, "m", *samples, d / "whole.tlwv", bucket_ms, 16u * bucket_ms);
    auto streamed = wf::write_waveform_from_wav(&streamed_host, "m", wav, d / "streamed.tlwv", bucket_ms, 16u * bucket_ms);
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_TRUE(streamed.ok()) << streamed.error();
    EXPECT_EQ(streamed->duration_ms, whole->duration_ms);
    EXPECT_EQ(streamed->bucket_count, whole->bucket_count);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(read_file(d / "streamed.tlwv") == read_file(d / "whole.tlwv"));
    ASSERT_EQ(progress_events(streamed_host).size(), progress_events(whole_host).size());
    for (std::size_t i = 0; i < progress_events(whole_host).size(); ++i)
      EXPECT_EQ(progress_events(streamed_host)[i].payload, progress_events(whole_host)[i].payload);
  }

  // A file that is no WAV fails with the reader's error before any waveform file exists.
  write_file(d / "text.wav", std::string(100, 'x'));
  // Also shows that a null host is accepted on this path.
  auto bad = wf::write_waveform_from_wav(nullptr, "m", d / "text.wav", d / "never.tlwv", 50, 800);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), vad::wav_io::read_wav_samples(d / "text.wav").error());
  EXPECT_FALSE(fs::exists(d / "never.tlwv"));
}

namespace {

// One generation's outcome: the answer or error, the file's bytes and the events.
struct Outcome {
  std::string answer;
  // Stays empty when the run left no file.
  std::string file;
  std::vector<std::string> events;
};

// Runs one generator with a fresh host and no earlier output, so two outcomes can be compared
// field by field. Both runs must be given the same output path, because the path is part of the
// answer.
template <class Generate>
Outcome outcome_of(const fs::path& out, Generate&& generate) {
  TestHost host;
  // Otherwise a run that fails early would appear to have written the previous run's file.
  fs::remove(out);
  Result<wf::GeneratedWaveform> r = generate(&host);
  Outcome o;
  o.answer = r ? std::to_string(r->duration_ms) + " ms, " + std::to_string(r->bucket_count) + " buckets, " +
                     r->path.string()
               : "error: " + r.error();
  if (fs::exists(out)) o.file = read_file(out);
  // Takes events of every name, so an extra event of another kind would also count as a
  // difference.
  for (auto& e : host.events()) o.events.push_back(e.name + " " + e.payload);
  return o;
}

void expect_same(const Outcome& now, const Outcome& before) {
  EXPECT_EQ(now.answer, before.answer);
  EXPECT_TRUE(now.file == before.file) << "file of " << now.file.size() << " bytes against " << before.file.size();
  EXPECT_EQ(now.events, before.events);
}

}  // namespace

// The generator against the one it replaced (tests/audio/reference), on audio made at
// test time: speech, and four minutes of a tone under noise, long enough
// for many batches of progress steps; every bucket size kind (dividing a second or not).
TEST(WriteWaveform, SameFilesEventsAndErrorsAsThePreviousGenerator) {
  TempDir d;
  fs::path speech = d / "speech.wav", wav = d / "speech16k.wav", tone = d / "tone.wav";
  ASSERT_EQ(sh("espeak-ng -w '" + speech.string() + "' 'The quick brown fox jumps over the lazy dog, twice.'"), 0);
  ASSERT_EQ(sh("ffmpeg -v error -y -i '" + speech.string() + "' -ar 16000 -ac 1 -c:a pcm_s16le '" + wav.string() + "'"), 0);
  // The length is not a whole number of seconds, so some sizes end in a partial bucket: 241300 ms
  // at 200 ms is 1206.5 buckets.
  ASSERT_EQ(sh("ffmpeg -v error -y -f lavfi -i 'sine=frequency=300:sample_rate=16000:duration=241.3' -f lavfi -i "
               "'anoisesrc=color=pink:sample_rate=16000:duration=241.3:amplitude=0.3' -filter_complex amix=inputs=2 "
               "-ac 1 -c:a pcm_s16le '" + tone.string() + "'"),
            0);
  const fs::path out = d / "w.tlwv";
  for (const fs::path& input : {wav, tone}) {
    // 30 and 37 ms do not divide a second, so their steps fall at uneven times; the other sizes
    // do.
    for (std::uint16_t bucket_ms : {10, 30, 37, 50, 200}) {
      SCOPED_TRACE(input.filename().string() + " at " + std::to_string(bucket_ms) + " ms");
      const std::uint32_t per = 16u * bucket_ms;
      auto now = outcome_of(out, [&](Host* h) { return wf::write_waveform_from_wav(h, "m-1", input, out, bucket_ms, per); });
      auto before = outcome_of(out, [&](Host* h) {
        return waveform_previous::write_waveform_from_wav(h, "m-1", input, out, bucket_ms, per);
      });
      expect_same(now, before);
      // Two equal but bare headers would pass the comparison, so at least one bucket is required.
      ASSERT_GT(now.file.size(), 26u);
      // The float samples held whole, too.
      auto samples = vad::wav_io::read_wav_samples(input);
      ASSERT_TRUE(samples.ok());
      expect_same(outcome_of(out, [&](Host* h) { return wf::write_waveform(h, "m-1", *samples, out, bucket_ms, per); }),
                  outcome_of(out, [&](Host* h) {
                    return waveform_previous::write_waveform(h, "m-1", *samples, out, bucket_ms, per);
                  }));
    }
  }

  // Errors: a WAV that is none, and a file-size limit that stops the writes part way
  // (inside a batch of progress steps, and before the first step): the same error, the
  // same bytes left behind and the same events up to there.
  write_file(d / "text.wav", std::string(100, 'x'));
  expect_same(outcome_of(out, [&](Host* h) { return wf::write_waveform_from_wav(h, "m", d / "text.wav", out, 50, 800); }),
              outcome_of(out, [&](Host* h) {
                return waveform_previous::write_waveform_from_wav(h, "m", d / "text.wav", out, 50, 800);
              }));
  // By default this signal ends the process when a write passes the size limit. Ignored, it lets
  // the write fail with an error that the generator can return.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // At 50 ms a progress step is 20 bytes after the 26-byte header. The limit of 773 holds 37 steps
  // and 7 bytes of the next, 1000 holds 48 steps and 14 bytes, and 46 holds exactly one step, so
  // the second one fails at its first byte.
  for (rlim_t limit : {rlim_t{1000}, rlim_t{26 + 20 * 37 + 7}, rlim_t{26 + 20}}) {
    SCOPED_TRACE("file size limit " + std::to_string(limit));
    rlimit capped = old_limit;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be put back
    // without privileges.
    capped.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &capped), 0);
    auto now = outcome_of(out, [&](Host* h) { return wf::write_waveform_from_wav(h, "m", tone, out, 50, 800); });
    auto before =
        outcome_of(out, [&](Host* h) { return waveform_previous::write_waveform_from_wav(h, "m", tone, out, 50, 800); });
    // The limit covers the whole process, so it is lifted before the checks, which may print to a
    // file.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    expect_same(now, before);
    // Shows that the limit was really hit, since two successful runs would also compare equal.
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(now.answer.rfind("error: Failed to write bucket: ", 0), 0u) << now.answer;
  }
  std::signal(SIGXFSZ, old_handler);
}

TEST(GenerateWaveform, GeneratesWithEventsThenReusesAndRegeneratesForAnotherBucketSize) {
  TestCore t;
  t.sign_in("u");
  TempDir d;
  fs::path src = d / "tone.wav";
  write_constant_wav(src, 16000, 3277);  // 1 s at amplitude 0.1
  Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}};
  Json path = t.ok("generate_waveform", args);
  fs::path file = t.host.data_dir() / "users/u/artifacts/p/waveforms/m.tlwv";
  ASSERT_EQ(path, file.string());
  std::string bytes = read_file(file);
  ASSERT_EQ(bytes.size(), 26u + 20u);
  // Each bucket is the constant tone at 3277 / 32768, which maps to 102.
  EXPECT_EQ(bytes.substr(26), std::string(20, char(102)));
  auto h = header_of(file);
  EXPECT_EQ(h.duration_ms, 1000u);
  EXPECT_EQ(h.bucket_count, 20u);
  auto events = progress_events(t.host);
  // The generator reports its step at one second, then the command adds the final "ready".
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, event("m", "1.0", "generating"));
  EXPECT_EQ(events[1].payload, event("m", "1.0", "ready"));

  t.host.clear_events();
  // An unchanged write time, together with the missing "generating" event, shows that the second
  // call reused the file.
  auto mtime = fs::last_write_time(file);
  EXPECT_EQ(t.ok("generate_waveform", args), path);
  events = progress_events(t.host);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, event("m", "1.0", "ready"));
  EXPECT_EQ(fs::last_write_time(file), mtime);

  t.host.clear_events();
  // The stored file has 50 ms buckets, so asking for 40 makes it unusable and it is built again:
  // 1000 / 40 = 25 buckets.
  args["bucketMs"] = 40;
  t.ok("generate_waveform", args);
  EXPECT_EQ(header_of(file).bucket_ms, 40);
  EXPECT_EQ(header_of(file).bucket_count, 25u);
  EXPECT_EQ(progress_events(t.host).size(), 2u);
}

// A link at the waveform file's path is replaced by the new file, never written
// through: what it points to outside the data folder stays as it was (or is never
// made), and the other stored waveforms are untouched.
TEST(GenerateWaveform, ALinkAtTheWaveformPathIsReplacedNotWrittenThrough) {
  TempDir d, outside;
  fs::path src = d / "tone.wav";
  write_constant_wav(src, 16000, 3277);
  struct Case {
    std::string what;
    bool target_exists;
  };
  for (const Case& c : {Case{"a link to a file outside the data folder", true},
                        Case{"a dangling link to a path outside the data folder", false}}) {
    SCOPED_TRACE(c.what);
    // A new core for each case, so no waveform from the first can be reused in the second.
    TestCore t;
    t.sign_in("u");
    const fs::path file = t.host.data_dir() / "users/u/artifacts/p/waveforms/m.tlwv";
    fs::create_directories(file.parent_path());
    // Each case has its own target name; otherwise the file from the first would make the second
    // link point at something real.
    const fs::path target = outside / ("victim-" + std::to_string(c.target_exists));
    if (c.target_exists) write_file(target, "precious bytes");
    fs::create_symlink(target, file);

    Json path = t.ok("generate_waveform", {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}});
    EXPECT_EQ(path, file.string());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(header_of(file).bucket_count, 20u);
    if (c.target_exists) {
      EXPECT_EQ(read_file(target), "precious bytes");
    } else {
      // symlink_status does not follow links, so a link left at the target would be noticed as
      // well.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    }
    // Only the waveform is left in its directory: no temporary stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(GenerateWaveform, EmptyAudioGivesABareHeaderAndIsRebuiltNextTime) {
  TestCore t;
  t.sign_in("u");
  TempDir d;
  fs::path src = d / "empty.wav";
  // No samples: the WAV is only its 44-byte header.
  write_constant_wav(src, 0, 0);
  Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}};
  t.ok("generate_waveform", args);
  fs::path file = t.host.data_dir() / "users/u/artifacts/p/waveforms/m.tlwv";
  EXPECT_EQ(fs::file_size(file), 26u);
  auto events = progress_events(t.host);
  ASSERT_EQ(events.size(), 1u);
  // With no bucket there is no "generating" step, but "ready" is still sent, at zero seconds.
  EXPECT_EQ(events[0].payload, event("m", "0.0", "ready"));
  // The zero duration and count make the file invalid for reuse, so the next call generates again.
  EXPECT_FALSE(wff::is_existing_waveform_valid(file, 50));
}

TEST(GenerateWaveform, Errors) {
  TestCore t;
  TempDir d;
  fs::path src = d / "tone.wav";
  write_constant_wav(src, 100, 1);
  Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}};
  // The arguments are good here, so only the missing sign-in can be the cause.
  EXPECT_EQ(t.error("generate_waveform", args), "No user is currently authenticated. Please log in.");
  t.sign_in("u");
  // All three arguments are bad, and the project id must be reported. The next calls mend one
  // argument at a time, which fixes the order: project, media, then source path.
  EXPECT_EQ(t.error("generate_waveform", {{"projectId", "p."}, {"mediaId", "m."}, {"filePath", "x"}}),
            "project_id contains unsupported characters");
  EXPECT_EQ(t.error("generate_waveform", {{"projectId", "p"}, {"mediaId", "m."}, {"filePath", "x"}}),
            "media_id contains unsupported characters");
  EXPECT_EQ(t.error("generate_waveform", {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", "x"}}),
            "Source path must be absolute");
  // The byte 0xFF cannot occur in UTF-8. The file is a real copy of a good WAV, so its name is the
  // only thing wrong with it.
  fs::path bad = d.path() / std::string("bad\xFF.wav");
  fs::copy_file(src, bad);
  EXPECT_EQ(t.error("generate_waveform", {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", bad.string()}}),
            "File path is not valid UTF-8");
  write_file(d / "text.wav", "not audio at all");
  // Only the prefix is compared, because the rest is ffmpeg's own message.
  EXPECT_EQ(t.error("generate_waveform", {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", (d / "text.wav").string()}})
                .rfind("ffmpeg exited with error: ", 0),
            0u);
  // None of the failed calls may have announced any progress.
  EXPECT_TRUE(progress_events(t.host).empty());
}

namespace {
// A host whose data directory's name is not UTF-8.
class NonUtf8Host : public TestHost {
 public:
  // The directory is placed under the host's own root, and the bad byte becomes part of every
  // waveform path built from it.
  Result<fs::path> app_data_dir() const override { return root() / std::string("data\xFF"); }
};
}  // namespace

TEST(GenerateWaveform, ANonUtf8WaveformPathIsAnErrorNotAnEmptyAnswer) {
  NonUtf8Host host;
  Core core(host);
  core.call("set_current_user", Json{{"userId", "u"}});
  TempDir d;
  fs::path src = d / "tone.wav";
  write_constant_wav(src, 100, 1);
  // The source path is valid, so the error must come from the output path, which cannot be
  // returned as JSON text.
  Reply r = core.call("generate_waveform", Json{{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}});
  ASSERT_TRUE(r.is_error()) << r.text;
  EXPECT_EQ(r.error_message(), "Waveform path is not valid UTF-8");
}

TEST(ReadWaveformWindow, WindowsMissingFilesAndBrokenHeaders) {
  TestCore t;
  t.sign_in("u");
  fs::path dir = t.host.data_dir() / "users/u/artifacts/p/waveforms";
  // A missing file is an empty answer, not an error, and the call still creates the directory.
  EXPECT_EQ(window(t, 0, 10), "");  // no file yet
  EXPECT_TRUE(fs::is_directory(dir));

  std::string buckets;
  // Bucket i holds the value i, so the answer shows which buckets were read.
  for (int i = 0; i < 20; ++i) buckets.push_back(static_cast<char>(i));
  auto h = wff::encode_header(1000, 50, 20);
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()) + buckets);
  // Equal start and end still give one bucket. In doubles 0.3 / 0.05 falls just under 6, so the
  // expected bucket 5 fits a start rounded down and an end rounded up.
  EXPECT_EQ(window(t, 0.3, 0.3), std::string(1, char(5)));
  // A negative start counts as 0, and 0.1 s at 50 ms covers two buckets. Ends past the audio are
  // cut to the last bucket.
  EXPECT_EQ(window(t, -5, 0.1), buckets.substr(0, 2));
  EXPECT_EQ(window(t, 0.9, 99), buckets.substr(18));
  EXPECT_EQ(window(t, 0, 1e12), buckets);
  // A start past the end of the audio, or an end before the start, gives nothing; a NaN start
  // counts as 0.
  EXPECT_EQ(window(t, 2, 3), "");
  EXPECT_EQ(window(t, 0.5, 0.2), "");
  EXPECT_EQ(window(t, std::nan(""), 0.1), buckets.substr(0, 2));

  // Count 0 (a generation before its first progress step): the bytes present count.
  h = wff::encode_header(0, 50, 0);
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()) + buckets.substr(0, 7));
  EXPECT_EQ(window(t, 0, 10), buckets.substr(0, 7));
  // A header count beyond the bytes present answers what one read delivers.
  h = wff::encode_header(0, 50, 20);
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()) + buckets.substr(0, 7));
  // The start at 0.1 s skips two buckets, which leaves five of the seven present.
  EXPECT_EQ(window(t, 0.1, 10), buckets.substr(2, 5));
  // A bucket size of 0 has no time axis: nothing to answer.
  h = wff::encode_header(1000, 0, 20);
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()) + buckets);
  EXPECT_EQ(window(t, 0, 10), "");

  // 20 bytes is less than the 26-byte header, so reading it fails before any field is looked at.
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()).substr(0, 20));
  EXPECT_EQ(t.error("read_waveform_window", {{"projectId", "p"}, {"mediaId", "m"}, {"startTime", 0}, {"endTime", 1}})
                .rfind("Failed to read header: ", 0),
            0u);
  // At 34 bytes the file is long enough for a header, so only the magic can be refused.
  write_file(dir / "m.tlwv", "RIFF" + std::string(30, '\0'));
  EXPECT_EQ(t.error("read_waveform_window", {{"projectId", "p"}, {"mediaId", "m"}, {"startTime", 0}, {"endTime", 1}}),
            "Invalid waveform file magic");
}

TEST(ReadWaveformWindow, HeaderClaimingMoreBucketsThanTheFileHoldsReadsOnlyThoseBytes) {
  TestCore t;
  t.sign_in("u");
  fs::path dir = t.host.data_dir() / "users/u/artifacts/p/waveforms";
  fs::create_directories(dir);
  // 86 bytes: a damaged header that claims 4,294,967,295 buckets, then 60 bucket bytes.
  auto h = wff::encode_header(3000, 50, 0xFFFFFFFFu);
  std::string buckets;
  for (int i = 0; i < 60; ++i) buckets.push_back(static_cast<char>(i));
  write_file(dir / "m.tlwv", std::string(h.begin(), h.end()) + buckets);
  ASSERT_EQ(fs::file_size(dir / "m.tlwv"), 86u);

  // ru_maxrss is a peak that does not fall, so its growth shows the largest memory used in
  // between. A buffer sized from the header's count would take about 4 GiB; the bound allows 32
  // MiB.
  struct rusage before {}, after {};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(window(t, 0, 1e9), buckets);
  // One second at 50 ms is bucket 20. The next window starts at bucket 100, past the 60 present,
  // so it is empty.
  EXPECT_EQ(window(t, 1.0, 1e12), buckets.substr(20));
  EXPECT_EQ(window(t, 5, 1e9), "");
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak resident size grew (KiB)";
}

// A window is read whole (one read call stops at about 2 GiB) up to the window limit,
// and a larger one is refused, not cut short without a word. The files are sparse.
TEST(ReadWaveformWindow, WholeWindowsUpToTheLimitLargerOnesRefused) {
  TestCore t;
  t.sign_in("u");
  fs::path file = t.host.data_dir() / "users/u/artifacts/p/waveforms/m.tlwv";
  fs::create_directories(file.parent_path());
  struct Case {
    std::uint64_t buckets;  // in the file and in the window
    bool answered;
  };
  // The sizes are 16 MiB, one byte over the limit, and 3 GiB, which is more than one read call
  // delivers but still fits the 32-bit count.
  for (const Case& c : {Case{16u << 20, true}, Case{wf::kMaxWindowBytes + 1, false}, Case{std::uint64_t(3) << 30, false}}) {
    SCOPED_TRACE(c.buckets);
    auto h = wff::encode_header(1000, 10, static_cast<std::uint32_t>(c.buckets));
    write_file(file, std::string(h.begin(), h.end()) + "\x07");
    // Extending the file adds zeros without storing them. The single byte 7 written before stays
    // the first bucket, so the answer shows where the window began.
    fs::resize_file(file, wff::kHeaderSize + c.buckets);
    Reply r = t.call("read_waveform_window", {{"projectId", "p"}, {"mediaId", "m"}, {"startTime", 0}, {"endTime", 1e9}});
    if (c.answered) {
      ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.text;
      EXPECT_EQ(r.bytes.size(), c.buckets);
      EXPECT_EQ(r.bytes.front(), 7);
    } else {
      // The limit is written out as a number, so changing kMaxWindowBytes also fails this test
      // until the text agrees.
      EXPECT_EQ(r.error_message(), "Failed to read waveform data: the window is " + std::to_string(c.buckets) +
                                       " bytes, above the limit of 268435456 bytes (256 MiB)");
    }
  }
}

TEST(ReadWaveformWindow, NameTooLongIsAnErrorNotAMissingFile) {
  TestCore t;
  t.sign_in("u");
  // 300 characters exceed the 255 bytes that common Linux file systems allow for a name. The id
  // passes the character check, so the error comes from the file system and must not be taken for
  // a missing file.
  const Json ids = {{"projectId", "p"}, {"mediaId", std::string(300, 'm')}};
  Json window_args = ids;
  window_args["startTime"] = 0;
  window_args["endTime"] = 1;
  EXPECT_EQ(t.error("read_waveform_window", window_args), "Failed to open waveform file: File name too long");
  EXPECT_EQ(t.error("delete_waveform", ids), "Failed to delete waveform file: File name too long");
}

TEST(ReadWaveformWindow, ReadsWhatIsWrittenWhileGenerating) {
  TestCore t;
  t.sign_in("u");
  TempDir d;
  fs::path src = d / "long.wav";
  write_constant_wav(src, 16000 * 120, 3277);  // two minutes
  Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", src.string()}, {"bucketMs", 10}};
  // Shared between the two threads, so it has to be atomic.
  std::atomic<bool> done{false};
  std::thread gen([&] {
    t.ok("generate_waveform", args);
    done = true;
  });
  // The event is sent after the first step is in the file, so the windows read from here on cannot
  // be empty.
  ASSERT_TRUE(t.host.wait_for_event("waveform_progress"));
  // Every window read during generation answers a prefix of what the final file holds.
  std::vector<std::string> partial;
  while (!done) partial.push_back(window(t, 0, 1000));
  gen.join();
  std::string final_bytes = window(t, 0, 1000);
  // 120 s at 10 ms gives 12000 buckets.
  EXPECT_EQ(final_bytes.size(), 12000u);
  for (auto& p : partial) {
    // Compares only as many bytes as the partial window had; one longer than the final file would
    // not match either.
    EXPECT_EQ(final_bytes.compare(0, p.size(), p), 0);
    EXPECT_GT(p.size(), 0u);
  }
}

TEST(ReadWaveformWindow, ThroughTheInvokeToolAsBase64Bytes) {
  TempDir home;
  auto h = wff::encode_header(1000, 50, 3);
  // The tool finds its data under XDG_DATA_HOME, in a folder named after the application, so the
  // file is put there by hand.
  fs::path file = home / "data/com.tessaline.desktop/users/u/artifacts/p/waveforms/m.tlwv";
  write_file(file, std::string(h.begin(), h.end()) + "abc");
  // One command per line, handled in order: the user has to be set before the reads, which look in
  // that user's folder. The second read names a waveform that does not exist.
  write_file(home / "in.jsonl",
             "{\"cmd\":\"set_current_user\",\"args\":{\"userId\":\"u\"}}\n"
             "{\"cmd\":\"read_waveform_window\",\"args\":{\"projectId\":\"p\",\"mediaId\":\"m\",\"startTime\":0,"
             "\"endTime\":0.1}}\n"
             "{\"cmd\":\"read_waveform_window\",\"args\":{\"projectId\":\"p\",\"mediaId\":\"none\",\"startTime\":0,"
             "\"endTime\":1}}\n");
  std::string out = sh_output("XDG_DATA_HOME='" + (home / "data").string() + "' XDG_CACHE_HOME='" +
                              (home / "cache").string() + "' '" + invoke_tool_path().string() + "' < '" +
                              (home / "in.jsonl").string() + "'");
  // 0.1 s at 50 ms covers two of the three buckets, and "ab" in base64 is YWI=.
  EXPECT_NE(out.find("{\"bytes\":\"YWI=\"}\n"), std::string::npos) << out;  // "ab"
  EXPECT_NE(out.find("{\"bytes\":\"\"}\n"), std::string::npos) << out;
}

TEST(DeleteWaveform, RemovesTheFileAndIgnoresAMissingOne) {
  TestCore t;
  t.sign_in("u");
  Json args = {{"projectId", "p"}, {"mediaId", "m"}};
  // Nothing has been generated yet, so this deletes a missing file and must still succeed with
  // null.
  EXPECT_TRUE(t.ok("delete_waveform", args).is_null());
  fs::path file = t.host.data_dir() / "users/u/artifacts/p/waveforms/m.tlwv";
  // Four bytes are no valid waveform; deleting must not depend on the content.
  write_file(file, "TLWV");
  EXPECT_TRUE(t.ok("delete_waveform", args).is_null());
  EXPECT_FALSE(fs::exists(file));
  // An empty id is refused, unlike a valid id that has no file.
  EXPECT_EQ(t.error("delete_waveform", {{"projectId", "p"}, {"mediaId", ""}}), "media_id cannot be empty");
}
