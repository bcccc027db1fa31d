/*
 * Computes a file's digest in fixed-size chunks and prepares the directory that holds one media
 * item's subtitle audio. The two functions share no state, and each hands a failure back as an
 * error result.
 */
#include "subtitle_engine/audio_preparation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filesystem_layout.hpp"
#include "util/sha256.hpp"

namespace tessaline::subtitle_engine {

namespace fs = std::filesystem;

Result<std::string> sha256_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(std::string("Failed to open file for hashing: ") + std::strerror(errno));
  constexpr std::size_t kBufferSize = 65536;
  std::vector<unsigned char> buf(kBufferSize);
  sha256::Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    // errno is copied before close, which may overwrite it.
    if (n < 0) {
      // An interrupted read is a failure too: the digest must cover every byte once.
      int e = errno;
      ::close(fd);
      return err(std::string("Failed to read file for hashing: ") + std::strerror(e));
    }
    // A read may return fewer bytes than the buffer holds, so only the first n are hashed; the
    // rest may be left over from an earlier round.
    hasher.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return hasher.finish_hex();
}

Result<fs::path> subtitle_audio_dir(const Host& host, const std::string& user_id, std::string_view project_id,
                                    std::string_view media_id) {
  // Both ids are checked before either is used in a path, and the first refusal is returned as it
  // is.
  if (auto p = filesystem_layout::sanitize_id(project_id, "project_id"); !p) return std::move(p).take_error();
  if (auto m = filesystem_layout::sanitize_id(media_id, "media_id"); !m) return std::move(m).take_error();
  auto project = filesystem_layout::project_artifacts_dir(host, user_id, project_id);
  if (!project) return project;
  fs::path dir = project.value() / "subtitles" / std::string(media_id);
  std::error_code ec;
  // A directory that already exists sets no error, so repeated calls for the same media succeed.
  fs::create_directories(dir, ec);
  if (ec) return err("Failed to create subtitle audio dir: " + filesystem_layout::os_error(ec));
  return dir;
}

}  // namespace tessaline::subtitle_engine
