// The preferences store: "preferences.json" in the application-data directory, an
// opaque string-to-string map shared by every user of this system account.
//
// Every command reads the file afresh and writes it back whole (atomically) when it
// changes something. A damaged file (also one that is not UTF-8) is copied byte for byte
// to a backup of its own ("preferences.corrupt-<unix seconds>.json", a suffix added when
// a backup of that second exists) and rewritten with the leading object that could
// still be read, else as an empty store; one line on standard error says so. PREFERENCES_LOCK serialises the three
// commands; a holder that ends by an exception leaves it unusable
// ("Failed to acquire preferences lock"). Each command also holds a lock on the
// application-data directory (file_io::lock_directory) from its read to its write, so
// that other processes on the same data folder lose none of their updates. The
// functions below take no lock.
#pragma once
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/result.hpp"
#include "lib/sync.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::preferences {

namespace fs = std::filesystem;

using Store = std::map<std::string, std::string>;

// The largest preferences file (256 MiB): a larger file is refused when read (as a
// FIFO or a device at its path is, without waiting on it), a larger store when written.
inline constexpr std::size_t kMaxPreferencesBytes = std::size_t(256) << 20;

// App data / "preferences.json"; creates the application-data directory.
// Errors: "Failed to get app data dir: ", "Failed to create app data dir: ".
Result<fs::path> get_preferences_file_path(const Host& host);

// The store at `path`: empty when the file is missing, empty or blank; repairs a damaged
// file (backup, then rewrite), content that is not UTF-8 included. Errors:
// "Failed to read preferences: " + the system's text, and those of the two functions
// below.
Result<Store> read_preferences(const fs::path& path);

// Writes `bytes` to a new backup next to `path` ("preferences.corrupt-<unix seconds>.json",
// or "...-<seconds>-2.json" and on when that name is taken: a backup is never replaced)
// and answers its path. Errors: "Failed to get time for backup: ",
// "Failed to back up corrupted preferences to <backup path>: ".
Result<fs::path> backup_corrupted_preferences(const fs::path& path, std::string_view bytes);

// Writes the store compactly and atomically. Errors: "Failed to serialize preferences: ",
// "Failed to write temporary preferences: ", "Failed to finalize preferences write: ".
Status write_preferences(const fs::path& path, const Store& store);

extern PoisonableLock PREFERENCES_LOCK;

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::preferences
