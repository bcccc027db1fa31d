// The updater: the update manifest on the hosted backend, minisign signatures
// checked with libsodium, and the atomic replacement of the running executable
// (the package is the executable itself, with the front-end and the web-process
// extension embedded).
//
// Manifest (JSON): {"version", "notes", "pub_date", "platforms": {"linux-x86_64":
// {"signature", "url"}}}; "signature" is the Base64 text of a minisign signature
// file, the configured key the Base64 text of a minisign public-key file.
//
// Thread safety: free functions; no shared state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Verifies `data` against a minisign signature (Base64 of the signature file) and
// public key (Base64 of the key file): the key ids must match, the signature is
// Ed25519 over the data ("Ed") or over its BLAKE2b-512 ("ED"), and the global
// signature covers the signature and the trusted comment.
Status verify_signature(std::string_view data, std::string_view signature_b64, std::string_view pubkey_b64);

// An executable this machine can run: ELF, 64-bit, little-endian, x86-64.
Status check_executable(std::string_view data);

// Replaces `exe` with `data` atomically (a new file beside it, renamed over it);
// when the folder is not writable nothing is changed.
Status replace_executable(const std::filesystem::path& exe, std::string_view data);

// Transfers over libcurl. `allow_http` admits plain http (test builds, loopback).
struct Fetcher {
  bool allow_http = false;
  Result<std::string> get_text(const std::string& url) const;
  // Body bytes to `path`; `on_start(content_length or 0)` once, `on_chunk(n)` per chunk.
  Status download(const std::string& url, const std::filesystem::path& path,
                  const std::function<void(std::uint64_t)>& on_start,
                  const std::function<void(std::uint64_t)>& on_chunk) const;
};

}  // namespace tessaline::shell::updater
