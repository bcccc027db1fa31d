/*
 * Gets one video frame as raw RGBA bytes by building an ffmpeg argument list, running the tool and
 * reading its standard output, which counts as a frame only when its length is exact.
 */
#include "renderer/cli_decoder.hpp"

#include <cmath>
#include <cstdio>

#include "renderer/frame_cache.hpp"
#include "renderer/types.hpp"
#include "util/process.hpp"
#include "util/utf8.hpp"

namespace tessaline::renderer::cli_decoder {

std::vector<std::string> cli_arguments(const std::string& path, std::uint32_t width, std::uint32_t height,
                                       double time) {
  char seconds[64];
  // NaN and negative times become 0; a time of 1.5 is written as 1.500000.
  std::snprintf(seconds, sizeof seconds, "%.6f", std::isnan(time) ? 0.0 : std::max(time, 0.0));
  // -ss stands before -i so that ffmpeg seeks in the input instead of decoding and discarding
  // everything before the time.
  return {"-ss",     seconds, "-i",      path,   "-frames:v", "1",     "-s",
          std::to_string(width) + "x" + std::to_string(height), "-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"};
}

Result<types::PixelBuffer> decode_frame_cli(const std::string& ffmpeg_bin, const std::string& path,
                                                   std::uint32_t width, std::uint32_t height, double time) {
  std::uint64_t expected = frame_cache::frame_bytes(width, height);
  if (expected == 0) return err("Invalid target frame size");
  if (!types::frame_size_allowed(width, height)) return err(types::frame_size_limit_error("Frame", width, height));

  auto run = process::run(ffmpeg_bin, cli_arguments(path, width, height, time));
  if (!run) return err("Failed to run ffmpeg CLI: " + run.error());
  if (!run->success()) return err("ffmpeg CLI decode failed: " + utf8::lossy(run->err));
  // A successful exit can still bring too few bytes, for instance when the time lies past the end;
  // 2x2 needs 16.
  if (run->out.size() != expected)
    return err("CLI frame size mismatch: got " + std::to_string(run->out.size()) + " expected " +
               std::to_string(expected) + " (" + std::to_string(width) + "x" + std::to_string(height) + "x4)");
  return types::PixelBuffer(run->out.begin(), run->out.end());
}

}  // namespace tessaline::renderer::cli_decoder
