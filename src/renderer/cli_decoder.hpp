// The command-line fallback: one frame decoded by the ffmpeg tool, run directly (no
// shell), as raw RGBA at the requested size. Thread-safe; no lock, no time limit.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::cli_decoder {

// The 13 arguments given to ffmpeg for the frame at `time` seconds.
std::vector<std::string> cli_arguments(const std::string& path, std::uint32_t width, std::uint32_t height,
                                       double time);

// Runs `ffmpeg_bin` and returns exactly width x height x 4 bytes, or the error text.
Result<types::PixelBuffer> decode_frame_cli(const std::string& ffmpeg_bin, const std::string& path,
                                                   std::uint32_t width, std::uint32_t height, double time);

}  // namespace tessaline::renderer::cli_decoder
