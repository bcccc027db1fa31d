/*
 * Checks the WAV reader and writer against files built byte by byte, so that neither side can hide
 * a mistake of the other. Small helpers turn numbers into little-endian text, wrap payloads in
 * chunks and put a RIFF header in front; each test writes the result into a temporary directory
 * and reads it back. The reader tests compare exact error texts and exact floats over many chunk
 * layouts, and also cover paths that are not regular files. The writer tests look at the raw bytes
 * first, then at what a round trip does to sample values. One test needs the ffmpeg command.
 */
#include "audio/wav_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <future>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace wav = tessaline::vad::wav_io;

namespace {

std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}
// The declared size is given apart from the payload, so a test can make a chunk that claims more
// bytes than it has.
std::string chunk(std::string_view id, std::string_view payload, std::uint32_t declared) {
  std::string c(id);
  c += le32(declared);
  c += payload;
  return c;
}
std::string chunk(std::string_view id, std::string_view payload) {
  return chunk(id, payload, static_cast<std::uint32_t>(payload.size()));
}
// The byte rate and block size are derived from the other fields: 16000 Hz, one channel and 16
// bits give 32000 and 2.
std::string fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}
// The RIFF size is left at zero, and files built this way are still expected to decode, so the
// reader must not depend on that field.
std::string riff(std::string_view body) { return "RIFF" + le32(0) + "WAVE" + std::string(body); }
std::string pcm(std::initializer_list<std::int16_t> values) {
  std::string s;
  for (auto v : values) s += le16(static_cast<std::uint16_t>(v));
  return s;
}
// Takes 24 bytes: an 8-byte chunk header and 16 of payload. With the 12-byte RIFF header and an
// 8-byte data header that makes the 44 bytes of the smallest accepted file.
const std::string kMonoFmt = chunk("fmt ", fmt_payload(1, 1, 16000, 16));

}  // namespace

TEST(ReadWavSamples, RejectsEveryMalformedFileWithItsText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string data4 = chunk("data", pcm({1, 2}));
  // Some cases also fix the order of the checks. The 44.1 kHz stereo file is wrong twice and must
  // report its channels; data before fmt fails although a good fmt follows. In the "fmt runs past
  // the end" case the 24 zero bytes read as three empty chunks, which leaves a fmt header as the
  // last 8 bytes of a 44-byte file. The huge LIST size, added to offset 44 in 32 bits, would wrap
  // round to 28 and send the reader back into the file.
  const std::vector<Case> cases = {
      {"too small", riff(kMonoFmt).substr(0, 43), "WAV file too small"},
      {"no RIFF", "RIFX" + riff(kMonoFmt + data4).substr(4), "Not a valid WAV file (missing RIFF/WAVE header)"},
      {"no WAVE", riff(kMonoFmt + data4).replace(8, 4, "AVI "), "Not a valid WAV file (missing RIFF/WAVE header)"},
      {"data before fmt", riff(data4 + kMonoFmt + std::string(20, '\0')), "WAV file missing fmt chunk"},
      {"no fmt at all", riff(chunk("LIST", std::string(40, 'x'))), "WAV file missing fmt chunk"},
      {"no data", riff(kMonoFmt + chunk("LIST", std::string(12, 'x'))), "WAV file missing data chunk"},
      {"short fmt", riff(chunk("fmt ", std::string(14, '\0')) + data4 + std::string(8, '\0')),
       "Invalid fmt chunk size"},
      {"extensible", riff(chunk("fmt ", fmt_payload(65534, 1, 16000, 16)) + data4),
       "Unsupported WAV format: 65534 (expected PCM=1)"},
      {"stereo 44.1k", riff(chunk("fmt ", fmt_payload(1, 2, 44100, 16)) + data4), "Expected mono audio, got 2 channels"},
      {"mono 44.1k", riff(chunk("fmt ", fmt_payload(1, 1, 44100, 16)) + data4),
       "Expected 16kHz sample rate, got 44100"},
      {"24-bit", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 24)) + data4), "Expected 16-bit samples, got 24-bit"},
      {"fmt runs past the end", riff(std::string(24, '\0') + chunk("fmt ", "", 16)), "Truncated fmt chunk"},
      {"huge skipped chunk", riff(kMonoFmt + chunk("LIST", "abcd", 0xFFFFFFF0u)), "WAV file missing data chunk"},
  };
  TempDir d;
  for (const auto& c : cases) {
    write_file(d / "f.wav", c.bytes);
    auto r = wav::read_wav_samples(d / "f.wav");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Failures of the system calls carry the system's own text after the prefix.
  EXPECT_EQ(wav::read_wav_samples(d / "missing.wav").error(), "Failed to read WAV file: No such file or directory");
  EXPECT_EQ(wav::read_wav_samples(d.path()).error(), "Failed to read WAV file: Is a directory");
}

TEST(ReadWavSamples, DecodesSamplesAcrossChunkLayouts) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> samples;
  };
  // Samples are divided by 32768, a power of two, so the floats are exact and can be compared with
  // ==. That makes -32768 exactly -1, while 32767 stays just below 1. The streaming case declares
  // the largest 32-bit size but holds five bytes, which make two samples and one ignored byte.
  const std::vector<Case> cases = {
      {"44-byte file with empty data", riff(kMonoFmt + chunk("data", "")), {}},
      {"extremes", riff(kMonoFmt + chunk("data", pcm({-32768, 32767, 0, 1, -1}))),
       {-1.0f, 32767.0f / 32768.0f, 0.0f, 1.0f / 32768.0f, -1.0f / 32768.0f}},
      {"streaming size, odd tail byte ignored", riff(kMonoFmt + chunk("data", pcm({100, -200}) + "z", 0xFFFFFFFFu)),
       {100.0f / 32768.0f, -200.0f / 32768.0f}},
      {"LIST with odd size and pad byte before data",
       riff(kMonoFmt + chunk("LIST", "abc") + std::string(1, '\0') + chunk("data", pcm({7}))), {7.0f / 32768.0f}},
      {"fmt longer than 16 bytes", riff(chunk("fmt ", fmt_payload(1, 1, 16000, 16) + le16(0)) + chunk("data", pcm({3}))),
       {3.0f / 32768.0f}},
      {"a later fmt replaces the first",
       riff(chunk("fmt ", fmt_payload(1, 2, 8000, 8)) + kMonoFmt + chunk("data", pcm({5}))), {5.0f / 32768.0f}},
      {"chunks after data are never read", riff(kMonoFmt + chunk("data", pcm({9})) + "garbage"), {9.0f / 32768.0f}},
  };
  TempDir d;
  for (const auto& c : cases) {
    write_file(d / "f.wav", c.bytes);
    auto r = wav::read_wav_samples(d / "f.wav");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.samples) << c.name;
  }
}

// A FIFO, a pipe or a device would block the reader (or feed it forever): only regular
// files are read, and the others are refused before anything is read from them.
TEST(ReadWavSamples, RefusesFilesThatAreNotRegularWithoutBlocking) {
  TempDir d;
  ASSERT_EQ(mkfifo((d / "fifo.wav").c_str(), 0600), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The FIFO has no writer and the pipe's write end stays open, so reading either would wait;
  // /dev/zero would never end.
  const std::vector<fs::path> paths = {d / "fifo.wav", "/proc/self/fd/" + std::to_string(pipe_fds[0]), "/dev/null",
                                       "/dev/zero"};
  for (const auto& p : paths) {
    // Runs on another thread so that a blocked reader becomes a failed test rather than a hung
    // one.
    auto pending = std::async(std::launch::async, [&] { return wav::read_wav_samples(p); });
    if (pending.wait_for(std::chrono::seconds(60 * kSlowTree)) != std::future_status::ready) {
      // Unblock the reader so that the test can end.
      int w = ::open((d / "fifo.wav").c_str(), O_WRONLY | O_NONBLOCK);
      // Opening and closing a write end releases a reader stuck on the FIFO. The open fails when
      // nobody has it open for reading, hence the check.
      if (w >= 0) ::close(w);
      ::close(pipe_fds[1]);
      // The task refers to the loop's path, so it must end before the test returns.
      pending.wait();
      FAIL() << p << " blocked the reader";
    }
    auto r = pending.get();
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), "Failed to read WAV file: Not a regular file") << p;
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ReadWavSamples, ReadsFfmpegCanonicalAudioWithItsListChunk) {
  TempDir d;
  // ffmpeg's default muxer writes a LIST/INFO chunk, so the data does not start at byte 44.
  ASSERT_EQ(sh("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=1:sample_rate=16000 "
               "-ar 16000 -ac 1 -c:a pcm_s16le '" + (d / "a.wav").string() + "'"),
            0);
  const std::string bytes = read_file(d / "a.wav");
  // Offset 36 follows the 12-byte RIFF header and a 24-byte fmt chunk. Finding "data" there would
  // mean the file no longer exercises chunk skipping.
  ASSERT_NE(bytes.substr(36, 4), "data");
  auto r = wav::read_wav_samples(d / "a.wav");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 16000u);
  // Skips the 4-byte id and the 4-byte size to reach the first sample.
  const std::size_t data = bytes.find("data") + 8;
  for (std::size_t i : {0u, 1u, 4000u, 15999u}) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + data + 2 * i, 2);
    EXPECT_EQ((*r)[i], v / 32768.0f) << i;
  }
}

TEST(WriteWavChunk, WritesTheHeaderAndClampsScaledSamples) {
  TempDir d;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> in = {1.5f, -1.0f, 0.5f, 0.00002f, -2.0f, nan, -0.5f, 1.0f};
  // Samples are clamped to -1..1, scaled by 32767 and truncated toward zero: 0.5 gives 16383.5 and
  // so 16383, and 0.00002 gives 0.66 and so 0. The lowest value written is therefore -32767, not
  // -32768, and NaN becomes 0.
  const std::vector<std::int16_t> expected = {32767, -32767, 16383, 0, -32767, 0, -16383, 32767};
  ASSERT_TRUE(wav::write_wav_chunk(d / "c.wav", in).ok());
  const std::string bytes = read_file(d / "c.wav");
  ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
  const std::string header = "RIFF" + le32(36 + 2 * 8) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) + le32(16000) +
                             le32(32000) + le16(2) + le16(16) + "data" + le32(2 * 8);
  EXPECT_EQ(bytes.substr(0, 44), header);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, expected[i]) << i;
  }
}

TEST(WriteWavChunk, EmptyListGivesA44ByteFileAndOverwritesLongerOnes) {
  TempDir d;
  ASSERT_TRUE(wav::write_wav_chunk(d / "c.wav", std::vector<float>(1000, 0.1f)).ok());
  // The second file is shorter, so any bytes left over from the first would show in the size.
  ASSERT_TRUE(wav::write_wav_chunk(d / "c.wav", {}).ok());
  const std::string bytes = read_file(d / "c.wav");
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(bytes.substr(4, 4), le32(36));
  EXPECT_EQ(bytes.substr(40, 4), le32(0));
  auto r = wav::read_wav_samples(d / "c.wav");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The writer does not create missing parent directories.
  EXPECT_EQ(wav::write_wav_chunk(d / "no" / "dir.wav", {}).error(),
            "Failed to write WAV chunk: No such file or directory");
}

TEST(WriteWavChunk, RoundTripScalesBy32767Over32768) {
  TempDir d;
  const std::vector<std::int16_t> in = {32767, -32768, 1, -1, 16384, -12345};
  // Reading divides by 32768 but writing multiplies by 32767 and truncates, so values move toward
  // zero: 16384 becomes 0.5, then 16383.5, then 16383, and 1 becomes 0.
  const std::vector<std::int16_t> out = {32766, -32767, 0, 0, 16383, -12344};
  std::string data;
  for (auto v : in) data += le16(static_cast<std::uint16_t>(v));
  write_file(d / "in.wav", riff(kMonoFmt + chunk("data", data)));
  auto samples = wav::read_wav_samples(d / "in.wav");
  ASSERT_TRUE(samples.ok());
  ASSERT_TRUE(wav::write_wav_chunk(d / "out.wav", *samples).ok());
  const std::string bytes = read_file(d / "out.wav");
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, out[i]) << i;
  }
}

TEST(ReadWavSamples, DecodesRecordingsLongerThanOneReadBlock) {
  TempDir d;
  std::vector<float> in(600001);
  // A ramp through all 65536 sample values, repeated, so a sample lost or doubled at a block
  // boundary shifts what follows it. The odd length also leaves a last block that is not full.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(static_cast<int>(i % 65536) - 32768) / 32768.0f;
  ASSERT_TRUE(wav::write_wav_chunk(d / "long.wav", in).ok());
  auto r = wav::read_wav_samples(d / "long.wav");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Repeats the writer's scaling and truncation to get the stored value.
    const auto written = static_cast<std::int16_t>(std::max(in[i], -1.0f) * 32767.0f);
    ASSERT_EQ((*r)[i], written / 32768.0f) << i;
  }
}
