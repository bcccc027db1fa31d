// The updater: the update manifest on the hosted backend, minisign signatures
// checked with libsodium, and the atomic replacement of the running executable
// (the package is the executable itself, with the front-end and the web-process
// extension embedded).
//
// Manifest (JSON): {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"signature", "url"}}}; "signature" is the Base64 text of a minisign signature
// file, the configured key the Base64 text of a minisign public-key file.
//
// The release step signs each package with a trusted comment that names its version
// beside the file name ("timestamp:<unix time>\tfile:<name>\tversion:<version>",
// packaging/sign-update.sh). The comment is covered by the signature, so a package
// installs only under the version it was signed as: that version must equal the
// manifest's and be newer than the running one (no replay of an older package under
// a new label, no downgrade).
//
// A package streams to an unnamed file in the cache folder and is checked and
// copied from there, so memory stays bounded whatever its size.
//
// Thread safety: free functions and value types; no shared state beyond the
// cancellation flag a caller hands in.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ipc.hpp"
#include "lib/result.hpp"

namespace tessaline::shell::updater {

inline constexpr std::string_view kPlatform = "linux-x86_64";

// Semantic versions ("1.3.10", "v1.4.0-beta.2"): negative, zero or positive as a
// is older, equal or newer than b. Unparsable versions are errors.
Result<int> compare_versions(std::string_view a, std::string_view b);

struct Update {
  std::string version, current_version, date, body;
  std::string url, signature;
};

// The update a manifest offers over `current`, or nothing when it is not newer.
Result<std::optional<Update>> read_manifest(const Json& manifest, std::string_view current);

// The "version:" field of a trusted comment (fields separated by tabs), or an error
// when it has none.
Result<std::string> declared_version(std::string_view trusted_comment);

// Verifies `data` against a minisign signature (Base64 of the signature file) and
// public key (Base64 of the key file): the key ids must match, the signature is
// Ed25519 over the data ("Ed") or over its BLAKE2b-512 ("ED"), and the global
// signature covers the signature and the trusted comment. On success the trusted
// comment is stored in `trusted_comment` when given.
Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64,
                        std::string* trusted_comment = nullptr);
// The same for the first `size` bytes of the open file `fd`, read in chunks ("ED");
// a legacy "Ed" signature needs the whole message at once and reads it through a
// read-only mapping of the file (page cache, not the process's own memory).
Status verify_signature_file(int fd, std::uint64_t size, std::string_view signature_b64,
                             std::string_view pubkey_b64, std::string* trusted_comment = nullptr);

// An executable this machine can run: a whole ELF header (64-bit, little-endian,
// current version, x86-64, executable or position-independent) and program headers
// that lie inside the file, with at least one loadable segment, each inside it.
Status check_executable(std::string_view data);
Status check_executable_file(int fd, std::uint64_t size);

// Replaces `exe` with `data` (or the first `size` bytes of `fd`) atomically: a new
// file beside it, synced, renamed over it; when the folder is not writable nothing
// is changed.
Status replace_executable(const std::filesystem::path& exe, std::string_view data);
Status replace_executable_from_file(const std::filesystem::path& exe, int fd, std::uint64_t size);

// How transfers run. `allow_http` admits plain http (test builds, loopback); a
// transfer that receives nothing for `stall_timeout` fails; one whose `cancel` flag
// is set ends within about a second.
struct Transport {
  bool allow_http = false;
  std::chrono::seconds stall_timeout{30};
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Transfers over libcurl.
struct Fetcher {
  Transport transport;
  Result<std::string> get_text(const std::string& url) const;
  // Body bytes to the open file `fd` (from its current offset); `on_start(content
  // length or 0)` once, `on_chunk(n)` per chunk. The number of bytes written.
  Result<std::uint64_t> download(const std::string& url, int fd, const std::function<void(std::uint64_t)>& on_start,
                                 const std::function<void(std::uint64_t)>& on_chunk) const;
};

// Progress of an install, as the page hears of it.
struct InstallProgress {
  std::function<void(std::uint64_t content_length)> started;
  std::function<void(std::uint64_t chunk)> chunk;
  std::function<void()> finished;
};

// Downloads `update` into an unnamed file in `work_dir`, checks the signature
// against `pubkey_b64`, the version the signature declares (equal to the update's,
// newer than `update.current_version`) and the executable, then replaces `exe`.
// Nothing is written beside `exe` before every check has passed.
Status download_and_install(const Update& update, std::string_view pubkey_b64, const std::filesystem::path& work_dir,
                            const std::filesystem::path& exe, const Fetcher& fetcher,
                            const InstallProgress& progress);

}  // namespace tessaline::shell::updater
