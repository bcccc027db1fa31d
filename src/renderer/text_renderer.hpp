// Text layers as small RGBA images: one line of text in a system font of the
// requested family, weight and style, with an optional outline and an optional filled
// box behind it. Fonts are found with fontconfig (the family by name, then the generic
// sans-serif family) and drawn with FreeType (face 0, advances and kerning); a copy of
// DejaVu Sans built into the program is the fallback.
//
// Font files are kept in one process-wide cache keyed by family, weight and style
// ("Arial-bold-normal"), never cleared, so the font search runs once per key. Its
// mutex is held only for the look-up and the insertion, never during the search.
// Any number of threads may render at once.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::text_renderer {

struct TextRenderParams {
  std::string content;
  double font_size = 0;  // in 1/90 of the canvas height
  std::string font_family;
  std::string color;
  std::string background_color;
  std::string font_weight;  // "bold" selects weight 700, anything else 400
  std::string font_style;   // "italic" selects the italic style, anything else normal
  std::optional<std::string> stroke_color;
  std::optional<double> stroke_width;  // in 1/90 of the canvas height
  std::uint32_t canvas_height = 0;
};

using Rgba = types::Rgba8;

// Text colours: leading "#" removed; fewer than 6 bytes left is opaque white; red,
// green and blue from the first three hex pairs (an unreadable pair gives 255); alpha
// from the fourth pair when exactly 8 bytes are left, else 255.
Rgba parse_color(std::string_view text);

// The size of the text image and the outline, before anything is drawn.
struct TextGeometry {
  float pixel_size = 0;    // font_size * canvas_height / 90
  float line_width = 0;    // advances and kerning of the whole line
  std::int64_t outline = 0;  // outline width in whole pixels (0: none)
  int rings = 0;             // outline rings drawn (0 without an outline colour)
  std::uint64_t width = 0;   // image size
  std::uint64_t height = 0;
};

// The text block as an image (straight alpha; untouched pixels transparent black).
// Fails only when the image would exceed the renderer's frame limits.
Result<types::RgbaImage> render_text(const TextRenderParams& params);

// The same with the given font file bytes (face 0; bytes that do not parse as a font
// are replaced by the built-in font). `geometry`, when given, receives the layout.
Result<types::RgbaImage> render_text_with_font(const TextRenderParams& params, std::span<const std::uint8_t> font,
                                               TextGeometry* geometry = nullptr);

// The built-in fallback font (DejaVu Sans).
std::span<const std::uint8_t> fallback_font();

// The font file that the system's font service offers for a family, weight and style
// (nullopt when the family is not installed). "sans-serif" and the other generic
// names are taken as whatever the service maps them to.
std::optional<std::string> find_font_file(const std::string& family, bool bold, bool italic);

// The bytes cached under a key, and how many font searches have run in this process.
std::shared_ptr<const std::vector<std::uint8_t>> cached_font(const std::string& key);
std::uint64_t font_search_count();

}  // namespace tessaline::renderer::text_renderer
