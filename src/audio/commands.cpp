/*
 * Answers commands about canonical audio and local source files by turning arguments into calls to
 * the extraction, preparation and file helpers, then wrapping the results as replies. Helpers here
 * return a Result, which the handlers pass through unwrap to get the plain value a reply is built
 * from. Paths from the caller are canonicalised before the file system is touched, either in the
 * handler or inside the helper it calls. No state is kept between commands.
 */
#include "audio/commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "audio/audio_extraction.hpp"
#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "audio/audio_preparation.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::audio {

namespace fs = std::filesystem;

OrderedJson to_json(const LocalFileInfo& info) {
  OrderedJson j;
  j["size"] = info.size;
  j["lastModified"] = info.last_modified;
  return j;
}

Result<LocalFileInfo> local_file_info(std::string_view path) {
  auto canonical = filesystem_layout::canonicalize_source_path(path);
  if (!canonical) return std::move(canonical).take_error();
  struct stat st {};
  // Only metadata is read, so the file's size does not affect the cost and the command can call
  // this without the blocking pool.
  if (::stat(canonical->c_str(), &st) != 0)
    return err(std::string("Failed to read file metadata: ") + file_io::errno_text(errno));
  LocalFileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.last_modified = file_io::modified_ms(st);
  return info;
}

Result<std::vector<std::uint8_t>> local_file_bytes(std::string_view path, std::uint64_t max_bytes) {
  auto canonical = filesystem_layout::canonicalize_source_path(path);
  if (!canonical) return std::move(canonical).take_error();
  // The size is checked before anything is read; a file that grows meanwhile is read
  // up to one byte past the limit, then refused.
  auto file = file_io::open_regular(*canonical);
  if (!file) return err("Failed to read file bytes: " + file.error());
  auto bytes = file_io::read_whole_bytes(*file, max_bytes);
  if (!bytes) return err("Failed to read file bytes: " + bytes.error());
  return bytes;
}

void register_commands(CommandRegistry& r) {
  r.add("get_canonical_audio_meta", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
    // The user id is fetched before the blocking work starts. The lambda captures these locals by
    // reference, which relies on ctx.blocking returning only once the work is done, as its result
    // is used right after.
    std::string user = ctx.user_id();
    auto meta = ctx.blocking("Canonical audio meta", [&] {
      return unwrap(audio_extraction::read_canonical_audio_meta(ctx.host(), user, project, media));
    });
    return Reply::json(audio_extraction::to_json(meta));
  });

  r.add("preprocess_subtitle_audio", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
    auto file = ctx.args().path("filePath");
    std::string user = ctx.user_id();
    // Preparation expects a canonical path, so it is resolved here first. The UTF-8 check then
    // applies to the resolved path, which can differ from the argument, for example through a
    // symbolic link.
    fs::path canonical = unwrap(filesystem_layout::canonicalize_source_path(file));
    auto source = utf8::path_text(canonical);
    if (!source) throw CommandError("File path is not valid UTF-8");
    auto audio = ctx.blocking("Preprocessing", [&] {
      return unwrap(subtitle_engine::prepare_audio_for_transcription(ctx.host(), user, project, media, *source));
    });
    return Reply::json(subtitle_engine::to_json(audio));
  });

  r.add("compute_media_fingerprint", [](CommandContext& ctx) {
    auto file = ctx.args().path("filePath");
    fs::path canonical = unwrap(filesystem_layout::canonicalize_source_path(file));
    // Hashes the source file's own bytes, unlike audioSha256 above, which covers the extracted
    // WAV. Renaming the file keeps the fingerprint; remuxing it changes it.
    auto digest = ctx.blocking("Fingerprint", [&] { return unwrap(subtitle_engine::sha256_file(canonical)); });
    OrderedJson j;
    j["fingerprint"] = digest;
    return Reply::json(j);
  });

  r.add("get_local_file_info", [](CommandContext& ctx) {
    auto path = ctx.args().path("path");
    return Reply::json(to_json(unwrap(local_file_info(path))));
  });

  r.add("get_local_file_bytes", [](CommandContext& ctx) {
    auto path = ctx.args().path("path");
    // The file can be large: read it on the blocking pool, off the command workers.
    auto bytes = ctx.blocking("Local file bytes", [&] { return unwrap(local_file_bytes(path)); });
    return Reply::byte_array(bytes);
  });
}

}  // namespace tessaline::audio
