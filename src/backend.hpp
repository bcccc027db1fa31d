// The remote-service proxy: the front-end's JSON requests, multipart uploads of audio
// files and downloads go through these commands. They are generic (the caller gives
// the address, method, body and token with every call), keep no state between calls
// and take no lock. Every call makes its own HTTP client.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/host.hpp"
#include "lib/ipc.hpp"
#include "lib/result.hpp"

namespace tessaline {
class CommandRegistry;
}

namespace tessaline::backend {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kDefaultTimeoutSeconds = 90;
inline constexpr std::string_view kUploadsDirName = "backend-uploads";
inline constexpr std::string_view kFallbackFileName = "upload.bin";
// The largest body fetch_remote_file_bytes answers (256 MiB): the answer is a JSON array
// of numbers, about 3.6 characters per byte, held whole on both sides of the channel.
inline constexpr std::uint64_t kMaxRemoteFileBytes = std::uint64_t(256) << 20;

struct BackendFormFilePayload {
  std::string field_name;
  std::string file_name;
  std::optional<std::string> mime_type;
  std::string file_path;
  bool delete_after_upload = false;
};

struct BackendFormPayload {
  std::map<std::string, std::string> fields;
  BackendFormFilePayload file;
};

// Readers of the `payload` argument (an object, or an array of the field values in
// order); throw ArgError with the reason.
BackendFormPayload read_form_payload(const Json& v);
BackendFormFilePayload read_form_file_payload(const Json& v);

// The final path component of `name` ("/" separated; trailing "/" and "." ignored)
// with every character other than ASCII letters, digits, "_", "-" and "." replaced by
// one "_"; "upload.bin" when nothing is left.
std::string sanitize_upload_file_name(std::string_view name);

// The error text of a failed response: the body's string member "error", else
// "Backend request failed with status <code>".
std::string parse_error_response(std::string_view body, std::uint16_t status);

// baseUrl without its trailing "/" followed by path.
std::string join_url(std::string_view base_url, std::string_view path);

// Checks a content type ("type/subtype" with optional "; name=value" parameters);
// the error says what is wrong.
Status validate_mime_type(std::string_view text);

// "<cache>/backend-uploads", created with missing parents.
Result<fs::path> uploads_dir(const Host& host);

// Whether `path` names an entry inside the uploads directory (canonical paths of the
// containing directories compared, so links and ".." do not lead out).
Result<bool> lies_in_uploads_dir(const Host& host, const fs::path& path);

void register_commands(CommandRegistry& registry);

}  // namespace tessaline::backend
