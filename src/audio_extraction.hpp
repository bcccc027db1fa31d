// Canonical audio: every media item's audio as one 16 kHz mono signed 16-bit PCM WAV
// ("<artifacts>/<project>/audio/<media>.wav") with a small JSON sidecar
// ("<media>.wav.meta.json") holding its duration and the source's audio start offset.
// Also the ffprobe probes of a source's first audio stream (codec, duration, start).
//
// Everything here is synchronous and runs on the caller's thread (the blocking pool);
// child processes are awaited. No lock is taken: ffmpeg writes to a unique temporary
// file beside the WAV that is renamed over it only when ffmpeg succeeds, and the
// sidecar is replaced atomically, so overlapping extractions of one item never leave
// a torn file (the last one to finish wins). An extraction holds an advisory lock on
// its temporary file while it runs; the item's next extraction removes the temporary
// files that nobody holds (left by a process that was killed).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "lib/result.hpp"
#include "util/process.hpp"

namespace tessaline::audio_extraction {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kCanonicalSampleRate = 16000;  // samples per second
inline constexpr std::uint32_t kCanonicalChannels = 1;
inline constexpr std::uint64_t kBytesPerMs = 32;  // 16 samples of 2 bytes per millisecond
// An extracted WAV is complete when it holds at least this share of the source's duration.
inline constexpr double kCompletenessRatio = 0.97;

struct CanonicalAudioMeta {
  std::uint64_t duration_ms = 0;     // duration of the WAV's "data" chunk, milliseconds
  double sync_offset_ms = 0.0;       // start time of the source's first audio stream, ms, >= 0
  std::uint32_t sample_rate = kCanonicalSampleRate;
  std::uint32_t channels = kCanonicalChannels;
};

// The record as the wire and the sidecar carry it: keys durationMs, syncOffsetMs,
// sampleRate, channels, in this order.
OrderedJson to_json(const CanonicalAudioMeta& meta);
// The sidecar's bytes: pretty-printed with two-space indent, no trailing newline.
std::string serialize_meta(const CanonicalAudioMeta& meta);
// Strict reading: one JSON value only, all four keys required, no key twice, unknown
// keys ignored; an array of the four values in order is accepted too. The error is
// the reader's message (without the "Failed to parse" prefix).
Result<CanonicalAudioMeta> parse_meta(std::string_view text);

// The legacy codecs whose audio is re-encoded to AAC before extraction (exact names).
bool is_legacy_codec(std::string_view codec);

// ---- ffprobe ---------------------------------------------------------------------

// The ffprobe program: the ffmpeg program's name with "ffmpeg" replaced by "ffprobe",
// beside it when such a file exists, else the bare name "ffprobe". Never fails.
std::string resolve_ffprobe_bin(const Host& host);

// The first audio stream's codec name ("" when there is none).
Result<std::string> probe_source_audio_codec(const Host& host, const std::string& source);
// The first audio stream's duration, else the container's, in milliseconds (rounded).
Result<std::uint64_t> probe_source_audio_duration_ms(const Host& host, const std::string& source);
// The first audio stream's start time in milliseconds, never negative; 0 on any failure.
double probe_source_audio_start_ms(const Host& host, const std::string& source);

// The entry list of one ffprobe run that answers all three probes above.
inline constexpr std::string_view kAllProbeEntries = "stream=codec_name,duration,start_time:format=duration";
// The three probes from that one run, each answered as its own run would answer it
// (the same values, and the same error texts for a tool that fails or writes
// something unreadable).
struct SourceAudioProbes {
  Result<std::string> codec;
  Result<std::uint64_t> duration_ms;
  double start_ms = 0.0;
};
SourceAudioProbes probe_source_audio(const Host& host, const std::string& source);

// The entry of one probe as read from ffprobe's JSON output.
struct ProbeEntries {
  bool has_stream = false;
  std::optional<std::string> stream_value;  // the first stream's value of the probe's key
  std::optional<std::string> format_duration;
};
// Reads ffprobe's output strictly; `stream_key` is the stream entry of interest. The
// error is the reader's message.
Result<ProbeEntries> parse_probe_output(std::string_view json, std::string_view stream_key);
// Decimal floating-point text as ffprobe writes numbers ("2.500000", "-0.021").
std::optional<double> parse_decimal(std::string_view text);
// Seconds to whole milliseconds, halves away from zero, saturated to the u64 range.
std::uint64_t seconds_to_ms_rounded(double seconds);

// ---- canonical WAV ---------------------------------------------------------------

// ".../artifacts/<project>/audio/<media>.wav"; creates the "audio" directory. The media
// id is checked before the project id.
Result<fs::path> canonical_audio_path(const Host& host, const std::string& user_id, std::string_view project_id,
                                      std::string_view media_id);
// The sidecar beside a WAV: its file name with ".meta.json" appended.
fs::path canonical_audio_meta_path(const fs::path& wav_path);

// A complete canonical WAV for the media item: the existing file when it is newer than
// the source, complete, and its header reads as the canonical form, else a fresh
// extraction (with the legacy re-encode when the
// codec needs it). Writes the sidecar after an extraction, and on reuse when it is
// missing or unreadable. `source` is the canonical source path.
Result<fs::path> ensure_canonical_audio_wav(const Host& host, const std::string& user_id,
                                            std::string_view project_id, std::string_view media_id,
                                            const std::string& source);

// ensure_canonical_audio_wav, also handing back the source-duration probe it ran
// (when it ran one), so that callers needing the duration need not start ffprobe again,
// and, when `want_digest` is set and the WAV was freshly extracted, the SHA-256 of the
// file ffmpeg wrote, taken as soon as ffmpeg closed it (while the process is still
// exiting). The digest is only given when it is sure to be of the WAV's present bytes;
// otherwise there is none and the caller hashes the WAV itself.
struct WavDigest {
  std::string sha256;       // 64 lower-case hex digits
  std::uint64_t size_bytes = 0;  // the size of the file that was hashed
};
struct EnsuredWav {
  fs::path path;
  std::optional<Result<std::uint64_t>> source_duration_ms;
  std::optional<WavDigest> digest;
};
Result<EnsuredWav> ensure_canonical_audio_wav_probed(const Host& host, const std::string& user_id,
                                                     std::string_view project_id, std::string_view media_id,
                                                     const std::string& source, bool want_digest = false);

// Runs ffmpeg: input → 16 kHz mono s16 WAV at `output` (overwritten). A cancelled
// run fails with ffmpeg's signal exit.
Status run_canonical_pcm_extract(const Host& host, const std::string& input, const std::string& output,
                                 process::Cancellation* cancellation = nullptr);

// The WAV's duration in ms from its "data" chunk (capped by the bytes present), found
// by walking the chunk headers; samples are not read.
Result<std::uint64_t> canonical_wav_duration_ms(const fs::path& wav_path);

// Measures the WAV, probes the source's start time and replaces the sidecar atomically.
Status write_canonical_audio_meta(const Host& host, const fs::path& wav_path, const fs::path& meta_path,
                                  const std::string& source);

// The stored sidecar of the media item ("Canonical audio sidecar not found" when none).
Result<CanonicalAudioMeta> read_canonical_audio_meta(const Host& host, const std::string& user_id,
                                                     std::string_view project_id, std::string_view media_id);

}  // namespace tessaline::audio_extraction
