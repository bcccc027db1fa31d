// Audio preparation helpers shared by transcription preparation and the speech
// chunker: file digests and the per-media speech-chunk directory.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/result.hpp"

namespace tessaline::subtitle_engine {

// SHA-256 of a file's bytes as 64 lower-case hex digits, read in 64 KiB steps.
Result<std::string> sha256_file(const std::filesystem::path& path);

// artifacts / project / "subtitles" / media, created with missing parents.
Result<std::filesystem::path> subtitle_audio_dir(const Host& host, const std::string& user_id,
                                                 std::string_view project_id, std::string_view media_id);

}  // namespace tessaline::subtitle_engine
