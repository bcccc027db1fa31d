/*
 * Tests how detected speech becomes chunk files, first the pure steps that merge, pad and split
 * sample ranges, then the whole vad_chunk_audio command on synthesized speech. Positions are
 * sample numbers at 16 kHz, so 16 samples make a millisecond. The command tests build a recording
 * with phrases at known places and compare the JSON reply, the written files and the recording
 * with one another. They run espeak-ng, sox and sha256sum through the shell, and the memory test
 * starts the separate tool process.
 */
#include "vad/chunker.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "support/test_host.hpp"
#include "audio/wav_io.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace chunker = tessaline::vad::chunker;
using chunker::Region;
using tessaline::vad::silero::SpeechSegment;

namespace tessaline::vad::chunker {
// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// Region.
void PrintTo(const Region& r, std::ostream* os) {
  *os << "{[";
  for (auto b : r.boundaries) *os << b << ",";
  *os << "] " << r.start << ".." << r.end << "}";
}
}  // namespace tessaline::vad::chunker

TEST(MergeSegments, JoinsSegmentsLessThanThreeSecondsApart) {
  EXPECT_TRUE(chunker::merge_segments({}).empty());
  // Three seconds are 48000 samples. A gap of 47999 merges, and the end of the earlier segment,
  // 10000, is kept as a boundary where the region may later be cut.
  EXPECT_EQ(chunker::merge_segments({{1000, 10000}, {10000 + 47999, 70000}}),
            (std::vector<Region>{{{10000}, 1000, 70000}}));
  // A gap of exactly 48000 already separates the segments, so neither region gets a boundary.
  EXPECT_EQ(chunker::merge_segments({{1000, 10000}, {10000 + 48000, 70000}}),
            (std::vector<Region>{{{}, 1000, 10000}, {{}, 58000, 70000}}));
  // Touching segments merge with a boundary; a chain keeps every boundary in order.
  EXPECT_EQ(chunker::merge_segments({{0, 5000}, {5000, 9000}, {20000, 30000}, {100000, 110000}}),
            (std::vector<Region>{{{5000, 9000}, 0, 30000}, {{}, 100000, 110000}}));
}

TEST(PadRegions, WidensByThreeHundredMillisecondsWithinTheRecording) {
  // 300 ms are 4800 samples. The first start, 1024, is clamped to 0 and the last end, 208000 +
  // 4800 = 212800, to the recording's 210000; the middle region moves by the full amount on both
  // sides and its boundary stays put.
  const std::vector<Region> in = {{{}, 1024, 20000}, {{30000}, 80000, 150000}, {{}, 200000, 208000}};
  EXPECT_EQ(chunker::pad_regions(in, 210000),
            (std::vector<Region>{{{}, 0, 24800}, {{30000}, 75200, 154800}, {{}, 195200, 210000}}));
  // Here the padding reaches both ends of the recording exactly, with nothing to clamp.
  EXPECT_EQ(chunker::pad_regions({{{}, 4800, 10000}}, 14800), (std::vector<Region>{{{}, 0, 14800}}));
}

// The limit is 180 s, or 2880000 samples, and a region of just that length stays whole. The
// boundary used for a cut vanishes from the lists, while the others go to the part that contains
// them.
TEST(SplitRegion, CutsLongRegionsAtAPauseNearTheMiddleElseAt180Seconds) {
  struct Case {
    const char* name;
    Region in;
    std::vector<Region> expected;
  };
  const std::size_t s = 1000;  // regions need not start at 0
  // For a region of 3000000 samples the middle lies at 1500000. Boundaries at 1400000 and 1600000
  // are equally far from it, so the first is taken; 1550000 beats 1400000 although the list is out
  // of order. Boundaries exactly 576000 samples from either end do not qualify, which leaves the
  // hard cut. With 7000000 samples and no boundary, the cuts fall at 2880000 and 5760000.
  const std::vector<Case> cases = {
      {"exactly 180 s", {{}, s, s + 2880000}, {{{}, s, s + 2880000}}},
      {"one sample over, hard cut", {{}, s, s + 2880001}, {{{}, s, s + 2880000}, {{}, s + 2880000, s + 2880001}}},
      {"no boundary inside the edges",
       {{s + 100, s + 576000, s + 3000000 - 576000}, s, s + 3000000},
       {{{s + 100, s + 576000, s + 3000000 - 576000}, s, s + 2880000}, {{}, s + 2880000, s + 3000000}}},
      {"equally near boundaries: the first wins",
       {{s + 1400000, s + 1600000}, s, s + 3000000},
       {{{}, s, s + 1400000}, {{s + 1600000}, s + 1400000, s + 3000000}}},
      {"nearest boundary wins",
       {{s + 700000, s + 1550000, s + 1400000}, s, s + 3000000},
       {{{s + 700000, s + 1400000}, s, s + 1550000}, {{}, s + 1550000, s + 3000000}}},
      {"recursive hard cuts",
       {{}, 0, 7000000},
       {{{}, 0, 2880000}, {{}, 2880000, 5760000}, {{}, 5760000, 7000000}}},
  };
  for (const auto& c : cases) {
    auto out = chunker::split_region(c.in);
    EXPECT_EQ(out, c.expected) << c.name;
    for (const auto& r : out) EXPECT_LE(r.end - r.start, chunker::kMaxChunkSamples) << c.name;
  }
}

TEST(SamplesToMs, TruncatesTheFloatingPointValue) {
  // 16016 samples are 1001 ms by integer division, but 1.001 s has no exact binary form and its
  // product with 1000 lands just below 1001, so truncation gives 1000. Integer arithmetic would
  // break this expectation.
  EXPECT_EQ(chunker::samples_to_ms(16016), 1000u);
  EXPECT_EQ(chunker::samples_to_ms(511), 31u);
  EXPECT_EQ(chunker::samples_to_ms(15), 0u);
  EXPECT_EQ(chunker::samples_to_ms(2880000), 180000u);
}

namespace {

// Quotes a path for the shell so that spaces survive; the path itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// silence 5 s, phrase, silence 5 s, phrase, silence 5 s, as canonical audio.
struct SpeechFixture {
  TempDir dir;
  // The initializer uses dir, so dir has to stay declared before it.
  fs::path wav = dir / "speech.wav";
  std::size_t first_start = 0, first_length = 0, second_start = 0, second_length = 0;

  SpeechFixture() {
    // sox alone (ffmpeg's start-up costs half a second per run).
    const auto canon = [&](const fs::path& in, const fs::path& out) {
      // -D turns dithering off, so that sox adds no noise of its own when it writes 16-bit
      // samples.
      return sh("sox -D " + q(in) + " -r 16000 -c 1 -b 16 " + q(out));
    };
    if (sh("espeak-ng -w " + q(dir / "a.wav") + " 'The quick brown fox jumps over the lazy dog.'") != 0 ||
        sh("espeak-ng -w " + q(dir / "b.wav") + " 'Subtitles make every video easier to follow.'") != 0 ||
        canon(dir / "a.wav", dir / "a16.wav") != 0 || canon(dir / "b.wav", dir / "b16.wav") != 0 ||
        sh("sox -n -r 16000 -c 1 -b 16 " + q(dir / "silence.wav") + " trim 0 5") != 0 ||
        sh("sox " + q(dir / "silence.wav") + " " + q(dir / "a16.wav") + " " + q(dir / "silence.wav") + " " +
           q(dir / "b16.wav") + " " + q(dir / "silence.wav") + " " + q(wav)) != 0) {
      // An ASSERT cannot be used in a constructor, so the failure is recorded and the lengths stay
      // 0 for the tests to notice.
      ADD_FAILURE() << "fixture generation failed";
      return;
    }
    // The phrase lengths depend on the synthesizer, so they are measured. Only the silences are
    // fixed: 5 s are 80000 samples, which puts the second phrase 80000 samples after the end of
    // the first.
    first_length = vad::wav_io::read_wav_samples(dir / "a16.wav")->size();
    second_length = vad::wav_io::read_wav_samples(dir / "b16.wav")->size();
    first_start = 80000;
    second_start = first_start + first_length + 80000;
  }
};

// The first and last sample of a phrase that is audible (espeak pads its output).
std::pair<std::size_t, std::size_t> audible(const std::vector<float>& s, std::size_t start, std::size_t length) {
  // These starting values are crossed on purpose: if no sample exceeds the threshold, first ends
  // up greater than last.
  std::size_t first = start + length, last = start;
  for (std::size_t i = start; i < start + length; ++i) {
    if (std::abs(s[i]) > 0.02f) {
      first = std::min(first, i);
      last = i;
    }
  }
  return {first, last};
}

Json chunk_args(const fs::path& wav, const std::string& media = "media-1") {
  return {{"projectId", "project-1"}, {"mediaId", media}, {"audioFilePath", wav.string()}};
}

}  // namespace

TEST(VadChunkAudio, WritesOnePaddedChunkPerPhrase) {
  SpeechFixture f;
  ASSERT_GT(f.first_length, 16000u);
  TestCore t;
  t.sign_in();
  Reply raw = t.call("vad_chunk_audio", chunk_args(f.wav));
  ASSERT_FALSE(raw.is_error()) << raw.error_message();
  // The order of keys is checked on the raw text, because parsing into Json sorts them.
  EXPECT_EQ(raw.text.rfind("{\"chunks\":[{\"index\":0,\"filePath\":", 0), 0u) << raw.text;
  EXPECT_NE(raw.text.find("\"totalSpeechDurationMs\":"), std::string::npos);
  Json r = Json::parse(raw.text);
  auto recording = vad::wav_io::read_wav_samples(f.wav);
  ASSERT_TRUE(recording.ok());
  const std::size_t total = recording->size();

  ASSERT_EQ(r["chunks"].size(), 2u) << r.dump();
  const std::pair<std::size_t, std::size_t> phrases[] = {audible(*recording, f.first_start, f.first_length),
                                                         audible(*recording, f.second_start, f.second_length)};
  std::uint64_t speech_ms = 0;
  const fs::path expected_dir = t.host.data_dir() / "users" / "user-1" / "artifacts" / "project-1" / "subtitles" / "media-1";
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& c = r["chunks"][i];
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(c["index"], i);
    const fs::path path = c["filePath"].get<std::string>();
    EXPECT_EQ(path, expected_dir / ("chunk_" + std::to_string(i) + ".wav"));
    auto samples = vad::wav_io::read_wav_samples(path);  // 16 kHz mono 16-bit, or this fails
    ASSERT_TRUE(samples.ok()) << samples.error();
    const std::size_t n = samples->size();
    // A 44-byte header followed by two bytes per sample: 16000 samples make a file of 32044 bytes.
    EXPECT_EQ(c["sizeBytes"], 44 + 2 * n);
    EXPECT_EQ(fs::file_size(path), 44 + 2 * n);
    // sha256sum prints the 64 hex digits first, then the file name, which is cut off.
    EXPECT_EQ(c["sha256"], sh_output("sha256sum " + q(path)).substr(0, 64));
    EXPECT_EQ(c["durationMs"], chunker::samples_to_ms(n));

    // The chunk covers its phrase, with at most the padding and a window of slack around it.
    const std::size_t start = c["startOffsetMs"].get<std::size_t>() * 16;
    // The chunk must enclose the audible part of its phrase. It may begin at most 4800 + 1024
    // samples (364 ms) before it and end at most 4800 + 5120 + 512 samples (652 ms) after it.
    const auto [first, last] = phrases[i];
    EXPECT_LE(start, first);
    EXPECT_GE(start + n, last);
    EXPECT_GE(start + 4800 + 2 * 512, first) << "too much silence before the phrase";
    EXPECT_LE(start + n, last + 4800 + 10 * 512 + 512) << "too much silence after the phrase";
    // The chunk's samples are the recording's (re-scaled by 32767 / 32768).
    for (std::size_t k = 0; k < n; k += 997) {
      // Every 997th sample is enough to expose a shifted chunk, and the step shares no factor with
      // the 512-sample window. The tolerance is two steps of 16-bit audio, which covers the
      // re-scaling and rounding.
      ASSERT_NEAR((*samples)[k], (*recording)[start + k], 2.0 / 32768) << k;
    }
    speech_ms += c["durationMs"].get<std::uint64_t>();
  }
  EXPECT_EQ(r["originalDurationMs"], chunker::samples_to_ms(total));
  EXPECT_EQ(r["totalSpeechDurationMs"], speech_ms);
  // Both figures have to add up exactly, although each chunk's duration was truncated to whole
  // milliseconds before it was summed.
  EXPECT_EQ(r["totalSpeechDurationMs"].get<std::uint64_t>() + r["totalSilenceRemovedMs"].get<std::uint64_t>(),
            r["originalDurationMs"].get<std::uint64_t>());
}

TEST(VadChunkAudio, SilenceAndTinyFilesAnswerNoChunks) {
  TempDir d;
  ASSERT_TRUE(vad::wav_io::write_wav_chunk(d / "silence.wav", std::vector<float>(16000 * 4, 0.0f)).ok());
  // One sample short of a 512-sample window, and 511 / 16 truncates to 31 ms.
  ASSERT_TRUE(vad::wav_io::write_wav_chunk(d / "tiny.wav", std::vector<float>(511, 0.25f)).ok());
  TestCore t;
  t.sign_in();
  Json silent = t.ok("vad_chunk_audio", chunk_args(d / "silence.wav"));
  // Json sorts its keys when dumped, so this order differs from that of the raw reply compared
  // below for the tiny file.
  EXPECT_EQ(silent.dump(),
            R"({"chunks":[],"originalDurationMs":4000,"totalSilenceRemovedMs":4000,"totalSpeechDurationMs":0})");
  // The ids are checked first, also when nothing would be written.
  struct Case {
    std::string project, media, error;
  };
  // The first case has both ids wrong and expects the complaint about the project, which pins down
  // which id is checked first.
  for (const Case& c : {Case{"bad/id", "", "project_id contains unsupported characters"},
                        Case{"project-1", "", "media_id cannot be empty"}, Case{"", "m", "project_id cannot be empty"}}) {
    EXPECT_EQ(t.error("vad_chunk_audio",
                      {{"projectId", c.project}, {"mediaId", c.media}, {"audioFilePath", (d / "silence.wav").string()}}),
              c.error);
  }
  Reply tiny = t.call("vad_chunk_audio", chunk_args(d / "tiny.wav"));
  EXPECT_EQ(tiny.text, R"({"chunks":[],"totalSpeechDurationMs":0,"totalSilenceRemovedMs":31,"originalDurationMs":31})");
  // Neither the silent nor the tiny recording may leave an empty artifact directory behind.
  EXPECT_FALSE(fs::exists(t.host.data_dir() / "users" / "user-1" / "artifacts" / "project-1"));
}

TEST(VadChunkAudio, ReportsErrorsInOrder) {
  SpeechFixture f;
  TestCore t;
  // The arguments are valid here, so only the missing sign-in can be the cause. Keep this call
  // ahead of sign_in.
  EXPECT_EQ(t.error("vad_chunk_audio", chunk_args(f.wav)), "No user is currently authenticated. Please log in.");
  t.sign_in();
  EXPECT_EQ(t.error("vad_chunk_audio", {{"projectId", "p"}, {"mediaId", "m"}}),
            "invalid args `audioFilePath` for command `vad_chunk_audio`: command vad_chunk_audio missing required key "
            "audioFilePath");
  EXPECT_EQ(t.error("vad_chunk_audio", chunk_args(f.dir / "missing.wav")),
            "Failed to read WAV file: No such file or directory");
  // A FIFO would block the call for good: refused before anything is read.
  ASSERT_EQ(::mkfifo((f.dir / "fifo.wav").c_str(), 0600), 0);
  EXPECT_EQ(t.error("vad_chunk_audio", chunk_args(f.dir / "fifo.wav")), "Failed to read WAV file: Not a regular file");
  // The file is longer than a 44-byte header, so it is refused for its content and not for being
  // short.
  write_file(f.dir / "text.wav", std::string(100, 'x'));
  EXPECT_EQ(t.error("vad_chunk_audio", chunk_args(f.dir / "text.wav")), "Not a valid WAV file (missing RIFF/WAVE header)");
  EXPECT_EQ(t.error("vad_chunk_audio", chunk_args(f.wav, "media/1")), "media_id contains unsupported characters");
}

TEST(VadChunkAudio, RerunOverwritesFromIndexZeroAndLeavesHigherIndexes) {
  SpeechFixture f;
  TestCore t;
  t.sign_in();
  const fs::path dir = t.host.data_dir() / "users" / "user-1" / "artifacts" / "project-1" / "subtitles" / "media-1";
  fs::create_directories(dir);
  // 1 MiB is about 32 s of 16-bit samples, far more than a short phrase needs, so old bytes left
  // behind the new chunk would show in the file size.
  write_file(dir / "chunk_0.wav", std::string(1 << 20, 'x'));
  // The run writes only indexes 0 and 1, so this file must come through untouched.
  write_file(dir / "chunk_7.wav", "stale");
  Json r = t.ok("vad_chunk_audio", chunk_args(f.wav));
  ASSERT_EQ(r["chunks"].size(), 2u);
  EXPECT_EQ(fs::file_size(dir / "chunk_0.wav"), r["chunks"][0]["sizeBytes"].get<std::uint64_t>());
  EXPECT_EQ(read_file(dir / "chunk_7.wav"), "stale");
}

TEST(VadChunkAudio, ConcurrentCallsShareOneSessionAndAgree) {
  SpeechFixture f;
  TestCore t;
  t.sign_in();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 3; ++i) {
    // Shared with the callback, so that the promise outlives this iteration of the loop.
    auto promise = std::make_shared<std::promise<Reply>>();
    replies.push_back(promise->get_future());
    // Each call gets its own media id and thus its own output directory; otherwise the three would
    // overwrite each other's chunks.
    t.core.invoke("vad_chunk_audio", chunk_args(f.wav, "media-" + std::to_string(i)),
                  [promise](Reply r) { promise->set_value(std::move(r)); });
  }
  std::vector<Json> results;
  for (auto& r : replies) {
    Reply reply = r.get();
    ASSERT_FALSE(reply.is_error()) << reply.error_message();
    results.push_back(Json::parse(reply.text));
  }
  for (int i = 1; i < 3; ++i) {
    ASSERT_EQ(results[i]["chunks"].size(), results[0]["chunks"].size());
    for (std::size_t c = 0; c < results[0]["chunks"].size(); ++c) {
      // Hashes and offsets are compared rather than whole replies, since the file paths differ by
      // media id.
      EXPECT_EQ(results[i]["chunks"][c]["sha256"], results[0]["chunks"][c]["sha256"]);
      EXPECT_EQ(results[i]["chunks"][c]["startOffsetMs"], results[0]["chunks"][c]["startOffsetMs"]);
    }
  }
  // Calls that arrive together before a session exists must not each build one.
  EXPECT_EQ(vad::silero::session_build_count(), 1u);
}

// Given the recording in blocks of any size, the detector finds what it finds in the
// whole recording at once.
TEST(StreamingDetector, FindsTheSameSegmentsWhateverTheBlocks) {
  SpeechFixture f;
  auto samples = vad::wav_io::read_wav_samples(f.wav);
  ASSERT_TRUE(samples.ok()) << samples.error();
  auto whole = vad::silero::detect_speech_segments(*samples, chunker::kMinSpeechSamples, chunker::kMinSilenceSamples,
                                                   chunker::kSpeechThreshold);
  ASSERT_TRUE(whole.ok()) << whole.error();
  // Guards the comparison below, which would also pass if both ways found nothing.
  ASSERT_EQ(whole->size(), 2u);
  const std::span<const float> all(*samples);
  // The sizes straddle the 512-sample window: single samples, one below, equal, one above, an odd
  // size spanning several windows, and 262144 samples, about 16 s at once. Samples left over from
  // one block must carry into the next.
  for (std::size_t block : {1u, 100u, 511u, 512u, 513u, 4103u, 1u << 18}) {
    // Every block size gets a new detector, as it keeps state between blocks. The order is start,
    // feed until the recording is used up, then finish, which hands over the segments.
    vad::silero::StreamingDetector d(chunker::kMinSpeechSamples, chunker::kMinSilenceSamples, chunker::kSpeechThreshold);
    ASSERT_TRUE(d.start().ok());
    for (std::size_t at = 0; at < all.size(); at += block)
      ASSERT_TRUE(d.feed(all.subspan(at, std::min(block, all.size() - at))).ok());
    EXPECT_EQ(d.finish(), *whole) << "blocks of " << block;
  }
}

// The peak memory of a tool process chunking a recording is the same for ten minutes as
// for 23 seconds: the samples are read a block at a time, never held whole (ten
// minutes of samples are 37 MB of floats).
TEST(VadChunkAudio, MemoryDoesNotGrowWithTheRecording) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes under the address sanitizer hold its quarantine of freed memory";
#endif
  TempDir d;
  ASSERT_EQ(sh("espeak-ng -w " + q(d / "phrase.wav") + " 'Subtitles make every video easier to follow.'"), 0);
  ASSERT_EQ(sh("sox -D " + q(d / "phrase.wav") + " -r 16000 -c 1 -b 16 " + q(d / "p16.wav")), 0);
  ASSERT_EQ(sh("sox -n -r 16000 -c 1 -b 16 " + q(d / "silence.wav") + " trim 0 20"), 0);
  ASSERT_EQ(sh("sox " + q(d / "silence.wav") + " " + q(d / "p16.wav") + " " + q(d / "unit.wav")), 0);
  // "repeat 24" appends 24 copies to the original, giving 25 phrases. The 20 s of silence between
  // them is well over the 3 s merging gap, so 25 chunks are expected.
  ASSERT_EQ(sh("sox " + q(d / "unit.wav") + " " + q(d / "long.wav") + " repeat 24"), 0);

  // Runs a tool session that chunks `wav`; answers the number of chunks and the peak
  // resident size in KiB.
  auto run = [&](const fs::path& wav) -> std::pair<std::size_t, long> {
    // The session reads one command per line and answers in the same order, so signing in has to
    // come first.
    write_file(d / "in.jsonl", R"({"cmd":"set_current_user","args":{"userId":"u"}})" "\n" +
                                   Json({{"cmd", "vad_chunk_audio"}, {"args", chunk_args(wav)}}).dump() + "\n");
    pid_t pid = fork();
    if (pid == 0) {
      int in = ::open((d / "in.jsonl").c_str(), O_RDONLY);
      // Both runs use the same directory, so the previous answers have to be truncated.
      int out = ::open((d / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
      const std::string tool = invoke_tool_path().string();
      ::execl(tool.c_str(), tool.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // wait4 fills in the usage of this one child, so the espeak-ng and sox processes run earlier
    // do not count towards the peak.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string out = read_file(d / "out.jsonl");
    // The first line answers the sign-in; the chunking answer starts after its newline.
    const Json answer = Json::parse(out.substr(out.find('\n') + 1));
    EXPECT_TRUE(answer.contains("ok")) << out.substr(0, 300);
    // An error answer counts as zero chunks, so the expectations below fail instead of an
    // exception ending the test.
    return {answer.contains("ok") ? answer["ok"]["chunks"].size() : 0, usage.ru_maxrss};
  };
  const auto [short_chunks, short_kib] = run(d / "unit.wav");
  const auto [long_chunks, long_kib] = run(d / "long.wav");
  EXPECT_EQ(short_chunks, 1u);
  EXPECT_EQ(long_chunks, 25u);
  // 12 MiB leaves room for ordinary variation, yet even the 16-bit samples of the long recording,
  // about 18 MB, would exceed it if held whole.
  EXPECT_LT(long_kib - short_kib, 12 * 1024) << "peak " << short_kib << " KiB for 23 s, " << long_kib << " KiB for 10 min";
}
