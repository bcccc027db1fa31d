// The compositor: composes preview frames from a scene of layers (videos, still
// images, text, rectangles) over a colour, blurred or transparent background. It
// shares the process's frame decoder (one decode session and frame cache for single
// frames and composed previews) and holds the image cache.
//
// Canvas: 8-bit RGBA of the scene's size, straight alpha, starting transparent black.
// Layer files pass the source-path rule given at construction (absolute, canonical, a
// regular file) before they are decoded, so nothing but local files is ever opened.
// Sizes are bounded: a canvas, a resized layer or a text image beyond 8192 pixels per
// side or 16,777,216 pixels fails the composition with an error text.
//
// Thread safety: compose_frame may run on several threads at once; each call has its
// own canvas and frame memo. The decoder, the image loader and the font cache lock
// for themselves.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "util/result.hpp"
#include "renderer/decoder.hpp"
#include "renderer/image_loader.hpp"
#include "renderer/scene.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::compositor {

// The path a layer names, checked and made canonical (or the rule's error text).
using PathRule = std::function<Result<std::string>(std::string_view)>;

// Frames decoded during one composition, by (file, frame number), so a frame needed by
// the blur pass and the layer pass is decoded once. Failures are not kept.
using FrameMemo = std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const types::RgbaImage>>;

// The frame number of a memo key: source time * fps, halves away from zero,
// negative (and NaN) as 0.
std::uint64_t memo_frame_number(double source_time, double fps);

// Colour of the background ("color" backgrounds): leading "#" removed; fewer than 6
// bytes is opaque black; red, green, blue from the first three hex pairs (an
// unreadable pair gives 0); always opaque.
types::Rgba8 parse_css_color(std::string_view text);

// Colour of a rectangle, or nothing to draw: "#rrggbb", "#rrggbbaa", "rgb(...)",
// "rgba(...)", "transparent" (any case) and the empty text.
std::optional<types::Rgba8> parse_rect_color(std::string_view text);

// Source-over blend of `image` onto `canvas` with its top-left corner at (x, y);
// opacity is clamped to [0, 1].
void alpha_overlay(types::RgbaImage& canvas, const types::RgbaImage& image, std::int64_t x, std::int64_t y,
                   double opacity);

// Resized copies of pictures made during one composition, by (picture, width,
// height); every picture in it must outlive the cache.
using ResizedCache =
    std::map<std::tuple<const types::RgbaImage*, std::uint32_t, std::uint32_t>, std::shared_ptr<const types::RgbaImage>>;

// Places a picture by a transform: fitted into the canvas keeping its aspect ratio,
// scaled, centred plus the position offset. Fails only when the resized picture would
// exceed the size limits.
Status overlay_with_transform(types::RgbaImage& canvas, const types::RgbaImage& image,
                              const types::TransformDesc& transform, std::uint32_t width, std::uint32_t height,
                              double opacity, ResizedCache* resized = nullptr);

// Fills a rectangle (canvas pixels from the top-left corner) with a colour text.
void overlay_rect(types::RgbaImage& canvas, const types::RectDesc& rect, std::string_view color, double opacity);

// Resizes with a triangle (linear) filter, all four channels alike.
Result<types::RgbaImage> resize_triangle(const types::RgbaImage& image, std::uint32_t width, std::uint32_t height);

// Gaussian blur (standard deviation `sigma` pixels, all four channels alike) of
// `image`, writing only the window of `out.width` x `out.height` pixels whose top-left
// corner lies at (x0, y0) of the blurred image. Edges are extended.
void gaussian_blur_window(const types::RgbaImage& image, float sigma, std::uint32_t x0, std::uint32_t y0,
                          types::RgbaImage& out);

class Compositor {
 public:
  // `path_rule` checks every layer path before it is opened; without one, paths are
  // used as given.
  Compositor(std::shared_ptr<decoder::Decoder> decoder, std::shared_ptr<image_loader::ImageLoader> images,
             PathRule path_rule = nullptr)
      : decoder_(std::move(decoder)), images_(std::move(images)), path_rule_(std::move(path_rule)) {}

  // The canvas of the scene at timeline time `time` (seconds), or an error text.
  Result<types::RgbaImage> compose_frame(const types::SceneDescription& scene, double time);

  // A frame through the memo: a hit shares the memo's frame; a miss decodes and keeps
  // the frame on success.
  Result<std::shared_ptr<const types::RgbaImage>> decode_cached(FrameMemo& memo, const std::string& path,
                                                                double source_time, double fps, std::uint32_t width,
                                                                std::uint32_t height, bool force_cli);

  // A still image through the cache. Errors: "Failed to load image <path>: <cause>".
  Result<std::shared_ptr<const types::RgbaImage>> load_image(const std::string& path);

  // Empties the decoder's frame cache and session, then the image cache.
  void clear_caches();

  decoder::Decoder& decoder() { return *decoder_; }
  image_loader::ImageLoader& images() { return *images_; }

 private:
  Result<std::string> checked_path(const std::string& path) const;
  void blur_background(FrameMemo& memo, ResizedCache& resized, const types::SceneDescription& scene, double time,
                       float sigma, types::RgbaImage& canvas);

  std::shared_ptr<decoder::Decoder> decoder_;
  std::shared_ptr<image_loader::ImageLoader> images_;
  PathRule path_rule_;
};

}  // namespace tessaline::renderer::compositor
