// The per-user directory tree under the application-data directory, the id rule
// for names that become paths, the source-path rule, atomic JSON writes and the
// layout record. The directory functions create the directory they answer (with
// missing parents); project_artifacts_dir creates only its parents. No locks.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "util/result.hpp"
#include "util/file_io.hpp"
#include "util/ids.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::filesystem_layout {

namespace fs = std::filesystem;

// The id rule (util/ids.hpp), part of the layout: every id below is checked with it.
using ids::sanitize_id;

// The canonical form of an absolute path to an existing regular file.
Result<fs::path> canonicalize_source_path(std::string_view path);

Result<fs::path> app_data_dir(const Host& host);
Result<fs::path> user_root_dir(const Host& host, const std::string& user_id);
Result<fs::path> storage_root_dir(const Host& host, const std::string& user_id);
Result<fs::path> projects_dir(const Host& host, const std::string& user_id);
Result<fs::path> media_metadata_dir(const Host& host, const std::string& user_id);
Result<fs::path> artifacts_root_dir(const Host& host, const std::string& user_id);
Result<fs::path> project_artifacts_dir(const Host& host, const std::string& user_id, std::string_view project_id);
Result<fs::path> project_waveforms_dir(const Host& host, const std::string& user_id, std::string_view project_id);
Result<fs::path> project_word_timings_dir(const Host& host, const std::string& user_id,
                                          std::string_view project_id);

// Longest wait for a folder lock that another process holds (its holders keep it for one
// read-modify-write of a small document, well under a second).
inline constexpr std::chrono::seconds kFolderLockWait{30};

// Locks the user's storage directory (creating it) against other processes for one
// read-modify-write of a document kept there or below: the media-metadata maps, the
// folder list, "layout.json". Another thread of this process that takes it waits too.
// Errors: those of storage_root_dir; "Failed to lock storage folder: " + cause.
Result<file_io::DirectoryLock> lock_storage_folder(const Host& host, const std::string& user_id);

// Creates the user's storage and artifact roots, writes "layout.json" (under the
// storage-folder lock) and removes the legacy app data / "media" directory.
Status ensure_layout_internal(const Host& host, const std::string& user_id);

// The exact bytes of "layout.json".
inline constexpr std::string_view kLayoutJson =
    R"({"artifactDirectories":["waveforms","thumbnails","proxies","render"],"layoutVersion":2})";

// Replaces `target` with `bytes` in one step (file_io::replace_file, synced): the
// bytes go to a temporary file of this write's own beside the target
// ("<name>.<random>.tmp", created exclusively, so never through an existing file or
// link), are flushed to disk and renamed over the target, and the directory is flushed
// so that the rename survives a power loss. Concurrent writers each rename a whole
// file: the last rename wins, a reader sees the old or the new content. A failed write
// removes its temporary; temporaries of the same target that no writer holds any more
// (left by a killed process) are removed first. Errors: "Failed to write temporary
// file: " + the system's text while the temporary is made and written, "Failed to
// finalize write: " + the system's text for the rename and the directory flush.
Status write_atomic(const fs::path& target, std::string_view bytes);

// Milliseconds since the Unix epoch of a file's modification time (0 when unknown or
// before the epoch), from stat() following links.
std::uint64_t modified_ms(const fs::path& p);

// The system's text for an error code ("No such file or directory").
std::string os_error(const std::error_code& ec);

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::filesystem_layout
