/*
 * Checks text rendering from parameters to finished RGBA pixels: frame geometry, size limits,
 * colours, box, outline and font choice. The tests build parameters with a shared helper, change
 * the fields under test and render. Tests that pass font bytes directly do not depend on family
 * lookup, while those going through render_text resolve the family by name and share its font
 * cache. Expected numbers rest on the helper's default canvas height of 1080, where one unit of
 * font size or outline width is 12 pixels. The lookup test also needs the DejaVu Sans faces
 * installed on the host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "renderer/text_renderer.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::renderer;
using namespace tessaline::renderer::text_renderer;

namespace {

// White text without a box; the stroke fields keep their defaults, so a test that wants an outline
// sets both width and colour itself.
TextRenderParams params(std::string content, double font_size, std::uint32_t canvas_height = 1080) {
  TextRenderParams p;
  p.content = std::move(content);
  p.font_size = font_size;
  p.font_family = "DejaVu Sans";
  p.color = "#ffffff";
  p.background_color = "";
  p.font_weight = "normal";
  p.font_style = "normal";
  p.canvas_height = canvas_height;
  return p;
}

// Pixels are stored row by row, four bytes each. The caller must keep x and y inside the image, as
// nothing is checked here. Widening y first keeps the index product out of 32-bit arithmetic.
types::Rgba8 pixel(const types::RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A file that cannot be opened gives an empty vector, so a comparison with real font bytes then
// fails instead of throwing.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed render is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value; the caller then gets an empty image.
types::RgbaImage render(const TextRenderParams& p) {
  auto r = render_text(p);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : types::RgbaImage{};
}

}  // namespace

TEST(TextRenderer, GeometryOfWorkedSizes) {
  struct Row {
    const char* name;
    std::string content;
    double font_size;
    std::optional<double> stroke;
    std::optional<std::string> stroke_color;
    float px;
    std::int64_t outline;
    int rings;
    std::uint64_t width, height;  // 0: not checked
  };
  // With empty text the frame is 18 by the pixel size plus 10, and the outline is added on both
  // sides. For size 65 and outline 3: 65 * 12 = 780, 3 * 12 = 36, width 18 + 72 = 90, height 790 +
  // 72 = 862. The thin outline, 0.3 * 12 = 3.6, becomes 4.
  const Row rows[] = {
      {"empty with outline 3", "", 65, 3.0, "#000000", 780, 36, 5, 90, 862},
      {"empty without outline", "", 65, std::nullopt, std::nullopt, 780, 0, 0, 18, 790},
      {"outline width without colour keeps the margins", "", 65, 3.0, std::nullopt, 780, 36, 0, 90, 862},
      {"zero outline", "", 65, 0.0, "#000000", 780, 0, 0, 18, 790},
      {"negative outline", "", 65, -2.0, "#000000", 780, 0, 0, 18, 790},
      {"thin outline is one ring", "", 5, 0.3, "#000000", 60, 4, 1, 26, 78},
      {"thick outline is capped at six rings", "", 5, 5.0, "#000000", 60, 60, 6, 138, 190},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TextRenderParams p = params(row.content, row.font_size);
    p.stroke_width = row.stroke;
    p.stroke_color = row.stroke_color;
    TextGeometry g;
    // The built-in font is passed directly, so the expected geometry does not vary with the fonts
    // installed on the host.
    auto image = render_text_with_font(p, fallback_font(), &g);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_FLOAT_EQ(g.pixel_size, row.px);
    EXPECT_EQ(g.outline, row.outline);
    EXPECT_EQ(g.rings, row.rings);
    EXPECT_EQ(image->width, row.width);
    EXPECT_EQ(image->height, row.height);
    // Nothing is drawn for empty content and no box.
    EXPECT_TRUE(std::all_of(image->pixels.begin(), image->pixels.end(), [](std::uint8_t b) { return b == 0; }));
  }

  // A line's width grows with its text; a line feed is one more glyph on the same line.
  TextGeometry one, two;
  ASSERT_TRUE(render_text_with_font(params("ab", 5), fallback_font(), &one).ok());
  ASSERT_TRUE(render_text_with_font(params("a\nb", 5), fallback_font(), &two).ok());
  EXPECT_GT(one.line_width, 0);
  EXPECT_EQ(two.height, one.height);
  // Equality is allowed because the line feed's glyph may add no width.
  EXPECT_GE(two.line_width, one.line_width);
}

// Each refusal comes from a different source: font size, outline width and line length.
TEST(TextRenderer, SizesBeyondTheFrameLimitsAreRefused) {
  // 2000 * 12 = 24000 pixels, well past the limit in height whatever the text is.
  auto huge = render_text(params("text", 2000));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("exceeds the limit of 8192 pixels per side"), std::string::npos) << huge.error();
  // The text is empty and the font small, so the outline alone makes the frame too large.
  TextRenderParams p = params("", 5);
  p.stroke_width = 1e12;
  p.stroke_color = "#000";
  EXPECT_FALSE(render_text(p).ok());
  // At 60 pixels the height is fine; 4000 glyphs pass 8192 pixels of width as soon as each
  // advances a little over 2 pixels.
  auto long_line = render_text(params(std::string(4000, 'W'), 5));
  EXPECT_FALSE(long_line.ok());
  // Not a number as the size draws nothing rather than failing.
  auto nan = render_text(params("x", std::nan("")));
  ASSERT_TRUE(nan.ok());
  // The same height rule with a pixel size of zero: 0 + 10.
  EXPECT_EQ(nan->height, 2u * 4 + 2);
}

TEST(TextRenderer, ColoursAndBox) {
  struct Row {
    const char* text;
    types::Rgba8 rgba;
  };
  // Leading # signs are optional and may repeat. Fewer than six digits gives white, an unreadable
  // pair becomes 255 in its own channel, and alpha is read only when there are exactly eight
  // digits.
  const Row rows[] = {
      {"#ff000080", {255, 0, 0, 128}}, {"ff0000", {255, 0, 0, 255}},     {"##00ff00", {0, 255, 0, 255}},
      {"red", {255, 255, 255, 255}},   {"#12zz56", {0x12, 255, 0x56, 255}}, {"#123456789", {0x12, 0x34, 0x56, 255}},
      {"#1234567", {0x12, 0x34, 0x56, 255}}, {"#abcdefgg", {0xab, 0xcd, 0xef, 255}}, {"", {255, 255, 255, 255}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_color(row.text), row.rgba);
  }

  // Half-transparent red text: fully covered pixels have alpha 128 at most.
  TextRenderParams p = params("HI", 10);
  p.color = "#ff000080";
  types::RgbaImage red = render(p);
  std::uint8_t max_alpha = 0;
  for (std::size_t i = 0; i < red.pixels.size(); i += 4) {
    // Coverage mixes all four channels with transparent black alike.
    max_alpha = std::max(max_alpha, red.pixels[i + 3]);
    EXPECT_EQ(red.pixels[i + 1], 0);
    EXPECT_EQ(red.pixels[i + 2], 0);
    // Coverage scales red from 255 and alpha from 128, so red stays ahead: at half coverage they
    // are about 128 and 64.
    EXPECT_GE(red.pixels[i], red.pixels[i + 3]);
    if (red.pixels[i + 3] == 128) EXPECT_EQ(red.pixels[i], 255);
  }
  // Without a lower bound, an image with no text drawn would pass the loop above.
  EXPECT_GT(max_alpha, 100);
  EXPECT_LE(max_alpha, 128);

  // A short colour text draws white.
  p.color = "red";
  types::RgbaImage white = render(p);
  bool any_white = false;
  for (std::size_t i = 0; i < white.pixels.size(); i += 4)
    any_white |= white.pixels[i] == 255 && white.pixels[i + 1] == 255 && white.pixels[i + 3] == 255;
  EXPECT_TRUE(any_white);

  // Box: none for "" and "transparent"; "Transparent" is a colour text (white box).
  for (std::string box : {"", "transparent"}) {
    p.background_color = box;
    // The corner lies in the margin outside the glyphs, so it shows the box or its absence and not
    // the text.
    EXPECT_EQ(pixel(render(p), 0, 0), (types::Rgba8{0, 0, 0, 0})) << box;
  }
  p.background_color = "Transparent";
  EXPECT_EQ(pixel(render(p), 0, 0), (types::Rgba8{255, 255, 255, 255}));
  p.background_color = "#10203040";
  types::RgbaImage boxed = render(p);
  // The box colour is stored with its own alpha and unscaled channels; checking opposite corners
  // shows that it reaches the whole frame.
  EXPECT_EQ(pixel(boxed, 0, 0), (types::Rgba8{0x10, 0x20, 0x30, 0x40}));
  EXPECT_EQ(pixel(boxed, boxed.width - 1, boxed.height - 1), (types::Rgba8{0x10, 0x20, 0x30, 0x40}));
}

TEST(TextRenderer, OutlineSurroundsTheText) {
  TextRenderParams p = params("O", 20);
  types::RgbaImage plain = render(p);
  p.stroke_width = 1;
  p.stroke_color = "#0000ff";
  types::RgbaImage outlined = render(p);
  // The margins grow by the outline width (12 px at 1080) on each side.
  EXPECT_EQ(outlined.width, plain.width + 24);
  EXPECT_EQ(outlined.height, plain.height + 24);
  std::size_t blue = 0, white = 0;
  for (std::size_t i = 0; i < outlined.pixels.size(); i += 4) {
    const std::uint8_t* q = &outlined.pixels[i];
    // Pixels where white blends into blue have some red, so they count for neither colour.
    if (q[3] == 255 && q[0] == 0 && q[2] == 255) ++blue;
    if (q[3] == 255 && q[0] == 255 && q[1] == 255 && q[2] == 255) ++white;
  }
  EXPECT_GT(blue, 1000u);  // a ring of 12 px around a 240 px glyph
  EXPECT_GT(white, 1000u);
  // The text itself is drawn over the outline, at the same place as without one.
  std::size_t plain_white = 0;
  // The plain text is white on transparent, so full alpha alone identifies a fully covered pixel.
  for (std::size_t i = 0; i < plain.pixels.size(); i += 4) plain_white += plain.pixels[i + 3] == 255;
  EXPECT_EQ(white, plain_white);
}

TEST(TextRenderer, BrokenFontBytesUseTheBuiltInFont) {
  TextRenderParams p = params("Fallback", 8);
  std::vector<std::uint8_t> junk(5000, 0x5a);
  auto broken = render_text_with_font(p, junk);
  auto builtin = render_text_with_font(p, fallback_font());
  ASSERT_TRUE(broken.ok());
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ(broken->width, builtin->width);
  // Comparing inside EXPECT_TRUE keeps a failure from printing the pixel bytes.
  EXPECT_TRUE(broken->pixels == builtin->pixels);
  EXPECT_TRUE(render_text_with_font(p, {}).ok());
}

TEST(TextRenderer, SystemFontLookupAndCache) {
  auto regular = find_font_file("DejaVu Sans", false, false);
  ASSERT_TRUE(regular.has_value());
  EXPECT_NE(regular->find("DejaVuSans.ttf"), std::string::npos) << *regular;
  // The lower-case name shows that family matching ignores case.
  auto bold = find_font_file("dejavu sans", true, false);
  ASSERT_TRUE(bold.has_value());
  EXPECT_NE(bold->find("DejaVuSans-Bold"), std::string::npos) << *bold;
  auto italic = find_font_file("DejaVu Sans", false, true);
  ASSERT_TRUE(italic.has_value());
  EXPECT_NE(italic->find("Oblique"), std::string::npos) << *italic;
  // The lookup itself reports an unknown family as not found; the change to sans-serif happens
  // when rendering.
  EXPECT_FALSE(find_font_file("No Such Family 7f3a", false, false).has_value());
  auto sans = find_font_file("sans-serif", false, false);
  ASSERT_TRUE(sans.has_value());

  // An unknown family renders with sans-serif, cached under the requested key; the
  // second request with that key does no search.
  TextRenderParams p = params("Cache", 6);
  p.font_family = "No Such Family 7f3a";
  // Only differences from this count are checked, so searches by earlier tests do not matter. The
  // family must not have been rendered before in this process, or the first render would find it
  // cached and add no search.
  std::uint64_t before = font_search_count();
  types::RgbaImage first = render(p);
  EXPECT_EQ(font_search_count(), before + 1);
  types::RgbaImage second = render(p);
  EXPECT_EQ(font_search_count(), before + 1);
  EXPECT_TRUE(first.pixels == second.pixels);
  // The key is family, weight and style exactly as requested, joined by hyphens, even when another
  // family's bytes are stored under it.
  auto cached = cached_font("No Such Family 7f3a-normal-normal");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached == file_bytes(*sans));

  // Only "bold" asks for weight 700: "Bold" and "700" are separate keys with the
  // regular face; "oblique" asks for the normal style.
  p.font_family = "DejaVu Sans";
  for (const char* weight : {"Bold", "700"}) {
    p.font_weight = weight;
    render(p);
    auto bytes = cached_font(std::string("DejaVu Sans-") + weight + "-normal");
    ASSERT_TRUE(bytes) << weight;
    EXPECT_TRUE(*bytes == file_bytes(*regular)) << weight;
  }
  p.font_weight = "bold";
  render(p);
  EXPECT_TRUE(*cached_font("DejaVu Sans-bold-normal") == file_bytes(*bold));
  // The weight goes back to normal so that the next two keys differ from the regular face's key in
  // style alone.
  p.font_weight = "normal";
  p.font_style = "oblique";
  render(p);
  EXPECT_TRUE(*cached_font("DejaVu Sans-normal-oblique") == file_bytes(*regular));
  p.font_style = "italic";
  render(p);
  EXPECT_TRUE(*cached_font("DejaVu Sans-normal-italic") == file_bytes(*italic));
}
