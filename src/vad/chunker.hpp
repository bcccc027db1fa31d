// Speech chunking for upload: speech segments become regions (segments less than
// 3 s apart merged, widened by 300 ms each side, regions over 180 s split at a pause
// near their middle), and each region is written as "chunk_<i>.wav" in the media
// item's speech-chunk directory. The region functions are pure; vad_chunk_audio_inner
// is the body of the "vad_chunk_audio" command and takes no lock of its own (the
// detector holds the session lock while it runs).
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "lib/result.hpp"
#include "vad/silero.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::vad::chunker {

inline constexpr std::size_t kMinSpeechSamples = 4000;        // 250 ms
inline constexpr std::size_t kMinSilenceSamples = 4800;       // 300 ms
inline constexpr float kSpeechThreshold = 0.5f;
inline constexpr std::size_t kMergeGapSamples = 48000;        // 3 s: closer segments share a region
inline constexpr std::size_t kPadSamples = 4800;              // 300 ms added on each side
inline constexpr std::size_t kMaxChunkSamples = 2880000;      // 180 s
inline constexpr std::size_t kSplitEdgeSamples = 576000;      // 36 s: no cut this close to a region's edge

// A stretch of audio to become one or more chunks (sample offsets, end exclusive).
struct Region {
  std::vector<std::size_t> boundaries;  // where a merged segment ended: preferred cut points
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct AudioChunkInfo {
  std::uint64_t index = 0;
  std::string file_path;
  std::string sha256;
  std::uint64_t duration_ms = 0;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t size_bytes = 0;  // 44 + 2 x samples
};

struct VadChunkResult {
  std::vector<AudioChunkInfo> chunks;
  std::uint64_t total_speech_duration_ms = 0;
  std::uint64_t total_silence_removed_ms = 0;
  std::uint64_t original_duration_ms = 0;
};

// Wire form: keys in the record's order.
OrderedJson to_json(const AudioChunkInfo& chunk);
OrderedJson to_json(const VadChunkResult& result);

// Milliseconds of a sample count at 16 kHz: count / 16000.0 * 1000.0, truncated.
std::uint64_t samples_to_ms(std::size_t samples);

std::vector<Region> merge_segments(const std::vector<silero::SpeechSegment>& segments);
std::vector<Region> pad_regions(std::vector<Region> regions, std::size_t total_samples);
std::vector<Region> split_region(const Region& region);

// The command body: checks the ids, reads the WAV, detects speech, writes the chunks
// and answers the result. `user_id` is the signed-in user.
Result<VadChunkResult> vad_chunk_audio_inner(const Host& host, const std::string& user_id,
                                             std::string_view project_id, std::string_view media_id,
                                             const std::filesystem::path& audio_file_path);

}  // namespace tessaline::vad::chunker
