#include "audio/audio_preparation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>

#include "audio/audio_extraction.hpp"
#include "filesystem_layout.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"
#include "util/sha256.hpp"

namespace tessaline::subtitle_engine {

namespace fs = std::filesystem;

Result<std::string> sha256_file(const fs::path& path) {
  // Only a regular file is hashed: a FIFO would block the open, a device never end.
  auto file = file_io::open_regular(path);
  if (!file) return err("Failed to open file for hashing: " + file.error());
  // Large reads: at 64 KiB the read calls cost about a tenth of hashing a long WAV.
  constexpr std::size_t kBufferSize = 256 * 1024;
  std::vector<unsigned char> buf(kBufferSize);
  sha256::Hasher hasher;
  for (std::uint64_t at = 0;;) {
    auto n = file_io::read_at(file->fd.get(), at, buf.data(), buf.size());
    if (!n) return err("Failed to read file for hashing: " + n.error());
    if (n.value() == 0) break;
    hasher.update(buf.data(), n.value());
    at += n.value();
  }
  return hasher.finish_hex();
}

Result<fs::path> subtitle_audio_dir(const Host& host, const std::string& user_id, std::string_view project_id,
                                    std::string_view media_id) {
  if (auto p = filesystem_layout::sanitize_id(project_id, "project_id"); !p) return std::move(p).take_error();
  if (auto m = filesystem_layout::sanitize_id(media_id, "media_id"); !m) return std::move(m).take_error();
  auto project = filesystem_layout::project_artifacts_dir(host, user_id, project_id);
  if (!project) return project;
  fs::path dir = project.value() / "subtitles" / std::string(media_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("Failed to create subtitle audio dir: " + filesystem_layout::os_error(ec));
  return dir;
}

OrderedJson to_json(const PreprocessedAudio& a) {
  OrderedJson j;
  j["audioFilePath"] = a.audio_file_path;
  j["audioDurationMs"] = a.audio_duration_ms;
  j["audioSha256"] = a.audio_sha256;
  j["audioSizeBytes"] = a.audio_size_bytes;
  return j;
}

Result<PreprocessedAudio> prepare_audio_for_transcription(const Host& host, const std::string& user_id,
                                                          std::string_view project_id, std::string_view media_id,
                                                          const std::string& source) {
  auto ensured =
      audio_extraction::ensure_canonical_audio_wav_probed(host, user_id, project_id, media_id, source, true);
  if (!ensured) return std::move(ensured).take_error();
  auto wav = ensured->path;
  auto wav_text = utf8::path_text(wav);
  if (!wav_text) return err("Audio path is not valid UTF-8");
  struct stat st {};
  if (::stat(wav.c_str(), &st) != 0)
    return err(std::string("Failed to read output file metadata: ") + file_io::errno_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A fresh extraction has hashed the WAV as ffmpeg closed it (digest and size of that
  // one file); otherwise the WAV is read here.
  Result<std::string> digest = ensured->digest ? Result<std::string>(ensured->digest->sha256) : sha256_file(wav);
  if (!digest) return std::move(digest).take_error();
  if (ensured->digest) size = ensured->digest->size_bytes;
  // The duration probe that ensuring the WAV ran already answers for this source.
  auto duration = ensured->source_duration_ms ? std::move(*ensured->source_duration_ms)
                                              : audio_extraction::probe_source_audio_duration_ms(host, source);
  if (!duration) return std::move(duration).take_error();
  PreprocessedAudio out;
  out.audio_file_path = std::move(*wav_text);
  out.audio_duration_ms = duration.value();
  out.audio_sha256 = std::move(digest).value();
  out.audio_size_bytes = size;
  return out;
}

}  // namespace tessaline::subtitle_engine
