// Relink validation: before the front-end points a media item at a replacement file
// it asks whether the file can be read and what it holds ("video" or "audio"). The
// probe opens its own libavformat input; nothing is shared, no lock is taken.
// Error texts carry a code in front: "unreadable_source: ", "probe_failed: ",
// "unsupported_media_kind: ".
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/ipc.hpp"
#include "util/result.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::media_probe {

namespace fs = std::filesystem;

enum class RelinkMediaKind { Video, Audio };

const char* to_string(RelinkMediaKind kind);  // "video" / "audio"

struct RelinkCandidate {
  std::string source_path;         // canonical absolute path (links resolved)
  std::uint64_t size = 0;          // bytes
  std::uint64_t last_modified = 0; // ms since the Unix epoch; 0 when unknown or before it
  RelinkMediaKind media_kind = RelinkMediaKind::Audio;
};

// Keys sourcePath, size, lastModified, mediaKind, in this order.
OrderedJson to_json(const RelinkCandidate& c);

// Opens the file read-only and reads at most one byte.
Status read_source_file(const fs::path& path);

// Video when the file holds a video stream (other than attached cover art) and the
// container or that video has a positive duration; else Audio when it has an audio
// stream; else an "unsupported_media_kind: " error. "probe_failed: " when libavformat
// cannot open the file or read its stream information.
Result<RelinkMediaKind> probe_relink_media_kind(const fs::path& path);

// The whole validation of a candidate path (canonicalised first).
Result<RelinkCandidate> validate_relink_candidate(std::string_view path);

// Registers "validate_relink_candidate" (part of the media module, with libavformat).
void register_commands(CommandRegistry& r);

}  // namespace tessaline::media_probe
