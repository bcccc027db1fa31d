// Audio preparation helpers shared by transcription preparation and the speech
// chunker: file digests and the per-media speech-chunk directory.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace tessaline::subtitle_engine {

// The prepared audio of one media item, as "preprocess_subtitle_audio" answers it.
struct PreprocessedAudio {
  std::string audio_file_path;        // the canonical WAV
  std::uint64_t audio_duration_ms = 0;  // the source's probed duration (not the WAV's)
  std::string audio_sha256;           // digest of the WAV's bytes, lower-case hex
  std::uint64_t audio_size_bytes = 0;   // size of the WAV
};

// Keys audioFilePath, audioDurationMs, audioSha256, audioSizeBytes, in this order.
OrderedJson to_json(const PreprocessedAudio& audio);

// Makes (or reuses) the canonical WAV of the media item from `source` (a canonical
// path) and measures it for upload. Synchronous; runs ffmpeg/ffprobe children.
Result<PreprocessedAudio> prepare_audio_for_transcription(const Host& host, const std::string& user_id,
                                                          std::string_view project_id, std::string_view media_id,
                                                          const std::string& source);

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in 64 KiB steps.
Result<std::string> sha256_file(const std::filesystem::path& path);

// artifacts / project / "subtitles" / media, created with missing parents.
Result<std::filesystem::path> subtitle_audio_dir(const Host& host, const std::string& user_id,
                                                 std::string_view project_id, std::string_view media_id);

}  // namespace tessaline::subtitle_engine
