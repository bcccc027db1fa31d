// Commands of the audio path and of local source files:
//   get_canonical_audio_meta, preprocess_subtitle_audio, compute_media_fingerprint
//   (canonical audio and transcription preparation, on the blocking pool), and
//   get_local_file_info, get_local_file_bytes (one path each, no signed-in user
//   needed). The relink probe, validate_relink_candidate, needs libavformat and is a
//   command of the media module (renderer/media_probe.hpp).
#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::audio {

struct LocalFileInfo {
  std::uint64_t size = 0;           // bytes
  std::uint64_t last_modified = 0;  // ms since the Unix epoch; 0 when unknown or before it
};

// Keys size, lastModified, in this order.
OrderedJson to_json(const LocalFileInfo& info);

// Size and modification time of a source path (canonicalised first).
Result<LocalFileInfo> local_file_info(std::string_view path);
// The largest file get_local_file_bytes answers (256 MiB): the answer is a JSON array
// of numbers, about 3.6 characters per byte, held whole on both sides of the channel.
inline constexpr std::uint64_t kMaxLocalFileBytes = std::uint64_t(256) << 20;

// The whole content of a source path (canonicalised first); a regular file of at most
// `max_bytes`, else "Failed to read file bytes: the file is <n> bytes, above the limit
// of <limit>".
Result<std::vector<std::uint8_t>> local_file_bytes(std::string_view path, std::uint64_t max_bytes = kMaxLocalFileBytes);

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::audio
