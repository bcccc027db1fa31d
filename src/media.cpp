/*
 * Registers the commands that describe, read, fingerprint and prepare local media files, with the
 * file helpers that two of them use. Handlers extract their arguments first, and a path given by
 * the caller is canonicalized before the file is examined. Apart from the plain metadata query,
 * the main work goes through ctx.blocking and the handler builds its JSON reply from the result.
 */
#include "media.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "audio_extraction.hpp"
#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "subtitle_engine/audio_preparation.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::media {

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
  if (::stat(canonical->c_str(), &st) != 0)
    return err(std::string("Failed to read file metadata: ") + std::strerror(errno));
  LocalFileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds combine into milliseconds: 5 s and 250000000 ns give 5000 + 250 =
  // 5250. A time before 1970 has negative seconds, which would wrap to a huge unsigned value, so
  // the field then keeps its default.
  if (st.st_mtim.tv_sec >= 0)
    info.last_modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return info;
}

Result<std::vector<std::uint8_t>> local_file_bytes(std::string_view path, std::uint64_t max_bytes) {
  auto canonical = filesystem_layout::canonicalize_source_path(path);
  if (!canonical) return std::move(canonical).take_error();
  auto fail = [](const std::string& cause) { return err("Failed to read file bytes: " + cause); };
  // The size is checked before anything is read; a file that grows meanwhile is read
  // up to one byte past the limit, then refused.
  auto file = file_io::open_regular(*canonical);
  if (!file) return fail(file.error());
  const std::uint64_t size = file->size();
  // Refused before the buffer is allocated; a size of exactly max_bytes passes.
  if (size > max_bytes)
    return fail("the file is " + std::to_string(size) + " bytes, above the limit of " +
                file_io::describe_limit(max_bytes));
  // The extra byte reveals growth: for a size of 10 the read asks for 11, so a result of 10 or
  // less only needs trimming, while 11 means the file is now longer than its reported size.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  auto got = file_io::read_at(file->fd.get(), 0, bytes.data(), bytes.size());
  if (!got) return fail(got.error());
  if (got.value() > size) {
    // Starts at the bytes already held, so each probe continues where the previous read ended.
    std::uint64_t total = got.value();
    std::uint8_t probe[65536];
    for (;;) {
      auto more = file_io::read_at(file->fd.get(), total, probe, sizeof probe);
      if (!more) return fail(more.error());
      if (more.value() == 0) break;
      total += more.value();
      // Checked before the probe is appended: with a limit of 100 and 91 bytes held, a probe of 20
      // makes 111 and the call fails without growing the buffer.
      if (total > max_bytes) return fail("the file grew past the limit of " + file_io::describe_limit(max_bytes));
      bytes.insert(bytes.end(), probe, probe + more.value());
    }
  } else {
    bytes.resize(static_cast<std::size_t>(got.value()));
  }
  return bytes;
}

void register_commands(CommandRegistry& r) {
  r.add("get_canonical_audio_meta", [](CommandContext& ctx) {
    auto project = ctx.args().required<std::string>("projectId");
    auto media = ctx.args().required<std::string>("mediaId");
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
    fs::path canonical = unwrap(filesystem_layout::canonicalize_source_path(file));
    // The preparation takes the path as text, so a canonical path with no UTF-8 form is rejected
    // before the blocking job starts.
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
    // A vector selects the overload that takes a span and writes the number array straight to
    // text, so the reply does not depend on these bytes after the handler returns.
    return Reply::byte_array(bytes);
  });
}

}  // namespace tessaline::media
