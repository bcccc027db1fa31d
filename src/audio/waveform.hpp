// Waveform files for the timeline: one loudness byte per bucket of 10-200 ms of a media
// item's canonical audio, behind the header of waveform_format.hpp, in the project's
// "waveforms" directory. Commands: generate_waveform (reuse or generate, with
// "waveform_progress" events), read_waveform_window (raw bytes of a time window, also
// while a file is being generated), delete_waveform.
//
// Generation runs on the blocking pool; the header is rewritten about once per second
// of audio with the buckets written so far, so readers can use a file before it is
// finished. No lock guards a waveform file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::waveform {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kDefaultBucketMs = 50;
inline constexpr std::uint16_t kMinBucketMs = 10;
inline constexpr std::uint16_t kMaxBucketMs = 200;
inline constexpr std::uint32_t kSamplesPerMs = 16;  // canonical audio is 16 kHz
// The largest window read_waveform_window answers, in bucket bytes (256 MiB: a month
// of audio at 10 ms buckets); a larger one is refused rather than held in memory.
inline constexpr std::uint64_t kMaxWindowBytes = std::uint64_t(256) << 20;

// Payload of "waveform_progress": keys mediaId, readyUntilSec, status, in this order.
struct WaveformProgress {
  std::string media_id;
  double ready_until_sec = 0;  // seconds of audio covered so far
  std::string status;          // "generating" or "ready"
};
OrderedJson to_json(const WaveformProgress& p);

struct GeneratedWaveform {
  std::uint64_t duration_ms = 0;
  std::uint32_t bucket_count = 0;
  fs::path path;
};

// 50 when absent; otherwise clamped to 10..200.
std::uint16_t effective_bucket_ms(std::optional<std::uint16_t> requested);

// The loudness byte of a bucket: RMS × 4 × 255 (in 32-bit float), capped at 255.
std::uint8_t bucket_byte(double sum_of_squares, std::uint32_t count);

// ".../artifacts/<project>/waveforms/<media>.tlwv"; creates the directory.
Result<fs::path> waveform_path(const Host& host, const std::string& user_id, std::string_view project_id,
                               std::string_view media_id);

// Writes the waveform of `samples` to `path` (truncating it), emitting "generating"
// events through `host` (none when `host` is null).
Result<GeneratedWaveform> write_waveform(Host* host, std::string_view media_id, std::span<const float> samples,
                                         const fs::path& path, std::uint16_t bucket_ms,
                                         std::uint32_t samples_per_bucket);

// The same for the samples of a canonical WAV, viewed block by block in a read-only
// mapping of the file (vad::wav_io::read_wav_mapped_blocks: never copied, never held
// whole); the WAV's errors are those of vad::wav_io::read_wav_samples. A WAV whose data ends
// before its header says is refused as damaged. The progress steps are made on a second
// thread, in order, while the samples are summed.
Result<GeneratedWaveform> write_waveform_from_wav(Host* host, std::string_view media_id, const fs::path& wav,
                                                  const fs::path& path, std::uint16_t bucket_ms,
                                                  std::uint32_t samples_per_bucket);

// Ensures the canonical WAV, then writes the waveform file from its samples.
Result<GeneratedWaveform> generate_waveform_inner(Host& host, const std::string& user_id, std::string_view project_id,
                                                  std::string_view media_id, const std::string& source,
                                                  const fs::path& path, std::uint16_t bucket_ms,
                                                  std::uint32_t samples_per_bucket);

// The bucket bytes of [start_sec, end_sec] of a waveform file (empty when it is missing),
// read whole; a window above kMaxWindowBytes is refused ("Failed to read waveform data:
// the window is <n> bytes, above the limit of ...").
Result<std::vector<std::uint8_t>> read_window(const fs::path& path, double start_sec, double end_sec);

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::waveform
