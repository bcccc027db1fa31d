// Per-user JSON document storage: project records, media metadata (one object per
// project keyed by media id), the folder list and word-timing artifacts, plus the move
// of the legacy single-tree layout into the signed-in user's tree.
//
// Documents are opaque JSON values. They are stored compactly with the members of
// every object sorted byte-wise by name, written atomically (a temporary of each
// write's own, fsync, rename, fsync of the directory) and read back with the same
// content. Reading refuses nesting deeper than kMaxJsonDepth; a member name given twice
// keeps its last value.
//
// The storage commands (the table in storage.cpp) are serialised by STORAGE_LOCK. A
// command that ends by an unexpected exception while holding it leaves the lock
// unusable for the rest of the process ("Failed to acquire storage lock"). The commands that read, change and write
// back a document of the user's storage folder (the media-metadata maps, the folder
// list) also hold the folder lock of filesystem_layout::lock_storage_folder meanwhile,
// so that other processes on the same data folder lose none of their updates. The
// functions below take no lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "util/result.hpp"
#include "lib/sync.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::storage {

namespace fs = std::filesystem;

// Deepest nesting of arrays and objects accepted when a JSON text is read or stored.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The largest stored document, as text (256 MiB). Larger ones are refused when saved
// and when read; a stored file that is not a regular file (a FIFO, a device, a
// directory) is refused when read, without waiting on it.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t(256) << 20;

// Parses exactly one JSON value (JSON white space around it allowed). The error is the
// reader's message with its line and column. Thread-safe, no I/O.
Result<Json> parse_json(std::string_view text);

// The stored-document text of `value`: compact, members sorted byte-wise at every level,
// no trailing newline. Fails for strings that are not UTF-8, for nesting deeper than
// kMaxJsonDepth and for text above kMaxDocumentBytes (such a document could not be
// read back). The error is the cause only.
Result<std::string> serialize_json(const Json& value);

// True for empty text and text made only of Unicode white space.
bool is_blank(std::string_view utf8_text);

// Serialises `value` and writes it atomically to `path` (the directory must exist).
// Errors: "Failed to serialize JSON: ", "Failed to write temporary file: ",
// "Failed to finalize write: ", each followed by the cause.
Status write_json_atomic(const fs::path& path, const Json& value);

// The document at `path`: nothing when the file is missing (or its status can't be
// read), empty or blank. Errors: "Failed to read file: " (also for content that is not
// UTF-8, for a directory, a FIFO or a device, for a file above kMaxDocumentBytes and
// for a name too long for the file system),
// "Failed to parse JSON: ", each followed by the cause.
Result<std::optional<Json>> read_json_file(const fs::path& path);

// Paths of the documents; each checks its ids ("project_id", "job_id") and creates the
// directory on the way.
Result<fs::path> get_project_file_path(const Host& host, const std::string& user_id, std::string_view project_id);
Result<fs::path> get_media_metadata_file_path(const Host& host, const std::string& user_id,
                                              std::string_view project_id);
Result<fs::path> get_word_timing_file_path(const Host& host, const std::string& user_id, std::string_view project_id,
                                           std::string_view job_id);

// A project's media metadata: media id to value, in byte-wise media-id order.
using MediaMetadataMap = Json::object_t;

// The map the media-metadata commands work on. A damaged document (not a JSON object,
// not JSON, not UTF-8, above kMaxDocumentBytes) would block every media command of its
// project for good: it is renamed aside, byte for byte, to "<project id>.corrupt-<unix
// seconds>.json" (a suffix "-2", "-3"... when that name is taken), one line on
// standard error says so, and the map starts empty. A file that cannot be read at all
// (no access, not a regular file) is an error, as before. Call with the storage-folder
// lock held.
Result<MediaMetadataMap> read_or_repair_media_metadata_map(const fs::path& path);

// Moves every entry of `source` whose name is free in `destination` there, each with one
// rename (never copied, never merged). Entries whose names are taken stay in `source`.
// A missing source is no error. Errors: "Failed to create destination dir: ",
// "Failed to read source dir: ", "Failed to read dir entry: " and
// "Failed to move \"<from>\" to \"<to>\": ", each followed by the cause.
Status move_dir_contents(const fs::path& source, const fs::path& destination);

// Serialises the storage commands of every user.
extern PoisonableLock STORAGE_LOCK;

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::storage
