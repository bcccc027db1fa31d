/*
 * Vets one candidate file step by step and stops at the first failure. The path is canonicalised,
 * one byte is read, libavformat inspects the streams, and stat supplies size and modification
 * time. Each later step works on the canonical path, not on the text received. The command handler
 * at the end runs this chain and sends the result as JSON.
 */
#include "renderer/media_probe.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "renderer/ffmpeg_util.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace tessaline::media_probe {

namespace {

using renderer::ffmpeg::error_text;
using file_io::modified_ms;

}  // namespace

const char* to_string(RelinkMediaKind kind) { return kind == RelinkMediaKind::Video ? "video" : "audio"; }

OrderedJson to_json(const RelinkCandidate& c) {
  OrderedJson j;
  j["sourcePath"] = c.source_path;
  j["size"] = c.size;
  j["lastModified"] = c.last_modified;
  j["mediaKind"] = to_string(c.media_kind);
  return j;
}

// Only an error fails the check: neither the byte's value nor the number of bytes read is looked
// at.
Status read_source_file(const fs::path& path) {
  auto file = file_io::open_regular(path);
  if (!file) return err("unreadable_source: Failed to open source file for reading: " + file.error());
  unsigned char byte = 0;
  if (auto got = file_io::read_at(file->fd.get(), 0, &byte, 1); !got)
    return err("unreadable_source: Failed to read source file for validation: " + got.error());
  return ok();
}

Result<RelinkMediaKind> probe_relink_media_kind(const fs::path& path) {
  auto text = utf8::path_text(path);
  if (!text) return err("probe_failed: Path is not valid UTF-8");

  AVFormatContext* ctx = nullptr;
  int rc = avformat_open_input(&ctx, text->c_str(), nullptr, nullptr);
  if (rc < 0) return err("probe_failed: Failed to open " + *text + ": " + error_text(rc));
  struct Closer {
    AVFormatContext** ctx;
    // Runs on every return below, so the error paths need no cleanup of their own. A failed
    // avformat_open_input frees its context itself, which is why the closer is set up only after
    // that check.
    ~Closer() { avformat_close_input(ctx); }
  } closer{&ctx};
  rc = avformat_find_stream_info(ctx, nullptr);
  if (rc < 0) return err("probe_failed: Failed to open " + *text + ": " + error_text(rc));

  bool has_video = false, has_audio = false;
  double video_seconds = 0.0;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream* s = ctx->streams[i];
    if (!s->codecpar) continue;
    switch (s->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // Cover art (an attached picture) is a still image stored with the audio, not a
        // video track: an MP3 or M4A with artwork is audio.
        if (s->disposition & AV_DISPOSITION_ATTACHED_PIC) break;
        has_video = true;
        // An unset duration is AV_NOPTS_VALUE, a negative number, so it fails this test too; the
        // denominator check keeps the division defined. For example, 180000 units of 1/90000 give
        // 2 seconds.
        if (s->duration >= 1 && s->time_base.den >= 1) {
          double secs = static_cast<double>(s->duration) * static_cast<double>(s->time_base.num) /
                        static_cast<double>(s->time_base.den);
          video_seconds = std::max(video_seconds, secs);
        }
        break;
      case AVMEDIA_TYPE_AUDIO: has_audio = true; break;
      default: break;
    }
  }
  // The container's duration is in microseconds and, like a stream's, negative when unset.
  bool container_has_duration = ctx->duration >= 1 && static_cast<double>(ctx->duration) / 1000000.0 > 0;
  // A video stream without any duration does not count: with an audio stream beside it the file is
  // Audio, alone it is unsupported.
  bool playable_video = has_video && (container_has_duration || video_seconds > 0);
  if (playable_video) return RelinkMediaKind::Video;
  if (has_audio) return RelinkMediaKind::Audio;
  return err("unsupported_media_kind: Source must contain a playable video or audio stream");
}

Result<RelinkCandidate> validate_relink_candidate(std::string_view path) {
  auto canonical = filesystem_layout::canonicalize_source_path(path);
  if (!canonical) return err("unreadable_source: " + canonical.error());
  // Reading comes before probing so that a file that cannot be opened is reported as
  // unreadable_source rather than probe_failed.
  if (auto r = read_source_file(canonical.value()); !r) return std::move(r).take_error();
  auto kind = probe_relink_media_kind(canonical.value());
  if (!kind) return std::move(kind).take_error();
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0)
    return err(std::string("unreadable_source: Failed to read source file metadata: ") + file_io::errno_text(errno));
  auto text = utf8::path_text(canonical.value());
  if (!text) return err("unreadable_source: Source path is not valid UTF-8");
  RelinkCandidate c;
  c.source_path = std::move(*text);
  c.size = static_cast<std::uint64_t>(st.st_size);
  c.last_modified = modified_ms(st);
  c.media_kind = kind.value();
  return c;
}

void register_commands(CommandRegistry& r) {
  r.add("validate_relink_candidate", [](CommandContext& ctx) {
    auto path = ctx.args().path("path");
    return Reply::json(to_json(unwrap(validate_relink_candidate(path))));
  });
}

}  // namespace tessaline::media_probe
