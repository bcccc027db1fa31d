// The rendering commands of the native side that are not player commands: image
// information and thumbnails, opening external links, video probing, single-frame
// decoding and composed previews; and AppState, the renderer objects built at
// start-up. Every command here runs on the async worker that serves the call,
// except the probes, which run on the blocking pool.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core.hpp"
#include "util/result.hpp"
#include "renderer/compositor.hpp"
#include "renderer/decoder.hpp"
#include "renderer/types.hpp"

namespace tessaline::commands {

// The renderer objects built at start-up, shared for the life of the process.
struct AppState {
  std::shared_ptr<renderer::decoder::Decoder> decoder;
  std::shared_ptr<renderer::compositor::Compositor> compositor;
};

// The source-path rule as text: absolute, canonical, an existing regular file, and a
// canonical path that is valid UTF-8 ("Source path is not valid UTF-8").
Result<std::string> resolve_source_path_string(std::string_view path);

// Pixel size of a still image.
struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes a still image (canonical path) to RGBA.
Result<renderer::types::RgbaImage> decode_image_from_path(const std::string& canonical_path);

// JPEG thumbnail of exactly width x height (a zero side counts as 1), alpha dropped.
Result<std::vector<std::uint8_t>> make_image_thumbnail(const std::string& canonical_path, std::uint32_t width,
                                                       std::uint32_t height);

// The links handed to the system's opener (external_url::is_openable).
bool is_supported_external_url(std::string_view url);

// Encodes packed RGB or RGBA pixels as a JPEG of the given quality.
Result<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                              int channels, int quality);

// Builds the renderer objects (frame cache, decoder, image loader, compositor, in this
// order), puts AppState under management and registers the rendering commands in `r`.
void install(Core& core, CommandRegistry& r);

}  // namespace tessaline::commands
