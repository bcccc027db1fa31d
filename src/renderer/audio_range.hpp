// The sound of a local media file as decoded PCM, one time range at a time, for the
// page's audio mixer (decode_audio_range). The page's own decoders cannot be relied
// on for every format the import accepts, so the media module decodes with the FFmpeg
// libraries (any container and codec they know) and answers planar 32-bit float
// samples at the rate the page's audio engine runs at, as raw bytes.
//
// Media time is the file's own clock with the file's start at 0, as the player counts
// it: a range [start, end) holds the output frames whose index n satisfies
// round(start x rate) <= n < round(end x rate), frame n lying at n / rate seconds.
//
// Decoders stay open between calls in a small pool (at most kMaxIdleDecoders idle,
// the least recently used closed first): a call that starts where an earlier call on
// the same file ended goes on with that decoder, sample for sample, so consecutive
// ranges join without a gap, an overlap or a second decoding; any other start seeks.
// A file whose size or modification time changed is opened afresh.
//
// Answer layout, little-endian: u32 sample rate, u32 channel count (1 for a mono
// stream, else 2: more channels are mixed down to stereo), u32 frame count, u32 flags
// (bit 0: the stream ends with these frames), f64 media time of the first frame (s);
// then the frame count's samples of channel 0, then those of channel 1. With no frame,
// the time is where the next range goes on.
//
// Thread safety: the functions below may be called from any thread at once; a decoder
// serves one call at a time (two calls on one file at once use two decoders).
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "util/result.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::audio_range {

namespace fs = std::filesystem;

inline constexpr std::size_t kHeaderBytes = 24;
inline constexpr std::uint32_t kEndOfStreamFlag = 1;
// The longest range one call answers (s): a longer one is cut to it.
inline constexpr double kMaxRangeSeconds = 30.0;
// The output rates a page's audio engine can be asked for (Hz).
inline constexpr std::uint32_t kMinSampleRate = 3000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;
inline constexpr std::size_t kMaxIdleDecoders = 8;

struct DecodedRange {
  std::uint32_t sample_rate = 0;            // Hz
  std::uint32_t channels = 0;               // 1 or 2
  double start_time = 0.0;                  // s, media time of the first frame
  bool end_of_stream = false;
  std::vector<std::vector<float>> samples;  // one list per channel, all of one length

  std::size_t frames() const { return samples.empty() ? 0 : samples.front().size(); }
};

// The answer's bytes (layout above).
std::vector<std::uint8_t> encode(const DecodedRange& range);

// Decodes [start_time, end_time) (s) of the file's main audio stream at `sample_rate`
// (absent: the stream's own rate). `path` must be canonical (the command checks it).
// Failures: "Failed to open audio: " or "Failed to decode audio: " and the cause.
Result<DecodedRange> decode_range(const fs::path& path, double start_time, double end_time,
                                  std::optional<std::uint32_t> sample_rate = std::nullopt);

// Closes every idle decoder.
void close_idle_decoders();

// Process-wide counters (tests and diagnostics read them).
struct Counters {
  std::atomic<std::uint64_t> opens{0};  // decoders opened
  std::atomic<std::uint64_t> seeks{0};  // demuxer seeks
};
Counters& counters();

// Registers "decode_audio_range" (part of the media module).
void register_commands(CommandRegistry& r);

}  // namespace tessaline::audio_range
