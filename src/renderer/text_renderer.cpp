/*
 * Draws one line of text into a fresh RGBA image. render_text takes font bytes from the cache or,
 * on a miss, from a fontconfig search, and hands them to render_text_with_font. That lays the
 * glyphs out, measures the image, checks it against the frame limits, turns the glyphs into
 * coverage masks and paints box, outline and fill in that order. Each call opens its own FreeType
 * library and face, so threads share just the font cache, the built-in font, the search counter
 * and fontconfig, which runs under a mutex.
 */
#include "renderer/text_renderer.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "renderer/hex.hpp"
#include "util/utf8.hpp"

extern "C" const unsigned char tessaline_fallback_font[];
extern "C" const unsigned long long tessaline_fallback_font_size;

namespace tessaline::renderer::text_renderer {

namespace {

using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Family + weight + style -> font file bytes, for the life of the process.
struct FontCache {
  std::mutex mutex;
  // No entry is null, since search_font ends with the built-in bytes; a null from cached_font
  // therefore means the key is not there.
  std::unordered_map<std::string, FontBytes> fonts;
};

FontCache& font_cache() {
  static FontCache* cache = new FontCache();  // never destroyed: renders may run during exit
  return *cache;
}

std::atomic<std::uint64_t> g_searches{0};

const FontBytes& fallback_bytes() {
  static const FontBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(
      tessaline_fallback_font, tessaline_fallback_font + tessaline_fallback_font_size);
  return bytes;
}

// fontconfig is initialised once; matches are serialised (searches are rare).
std::mutex& fontconfig_mutex() {
  static std::mutex m;
  return m;
}

// Gives null for a file that is empty or cannot be opened or read. The contents are not parsed
// here; open_face decides whether they are a font.
FontBytes read_font_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return nullptr;
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// The system font for a request: the family by name, then sans-serif; else the
// built-in font.
FontBytes search_font(const std::string& family, bool bold, bool italic) {
  g_searches.fetch_add(1, std::memory_order_relaxed);
  std::optional<std::string> file = find_font_file(family, bold, italic);
  if (!file) file = find_font_file("sans-serif", bold, italic);
  // A file that was found but cannot be read leads straight to the built-in font, without another
  // try at sans-serif.
  if (file)
    if (FontBytes bytes = read_font_file(*file)) return bytes;
  return fallback_bytes();
}

struct FreeTypeLibrary {
  FT_Library lib = nullptr;
  FreeTypeLibrary() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FreeTypeLibrary() {
    if (lib) FT_Done_FreeType(lib);
  }
};

struct Face {
  // Must be released before its library, because FT_Done_FreeType also frees the faces opened from
  // it. Declaring the library first, as render_text_with_font does, gives that order.
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

// Face 0 of the bytes, when they hold a usable outline font.
bool open_face(FT_Library lib, std::span<const std::uint8_t> bytes, Face& out) {
  if (bytes.empty()) return false;
  FT_Face face = nullptr;
  // FreeType reads `bytes` in place for as long as the face lives, so the caller must keep them;
  // render_text does so through its shared_ptr.
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) return false;
  // This height is later the divisor of the pixel scale, so a face where it is zero or negative is
  // refused.
  if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0) {
    FT_Done_Face(face);
    return false;
  }
  out.face = face;
  return true;
}

// One glyph's coverage, placed relative to the line box's top-left corner.
struct GlyphMask {
  int left = 0, top = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> coverage;  // width * height, row-major
};

// Rasterises the glyph's outline scaled by `scale` (pixels per font unit) with its
// origin at (x, baseline) in line-box pixels (fractional positions kept).
bool rasterise(FT_Face face, FT_UInt glyph, float scale, double x, double baseline, GlyphMask& out) {
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  // A space has no outline points and ends here: it gets no mask, but its advance has already
  // moved the pen.
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return false;
  // Whole pixels go into the mask's position and the rest into the outline shift: x = 12.3 gives
  // ix = 12 and a shift of 19, in 1/64 pixel.
  double ix = std::floor(x), iy = std::floor(baseline);
  FT_Matrix m;
  // Rendered outlines are in 1/64 pixel and the matrix is 16.16 fixed point, hence both factors.
  // At scale 0.01 the entry is 41943, which takes 1000 font units to 640, that is 10 pixels.
  m.xx = m.yy = static_cast<FT_Fixed>(std::llround(double(scale) * 64.0 * 65536.0));
  m.xy = m.yx = 0;
  FT_Outline_Transform(&slot->outline, &m);
  // FreeType's y axis points up: moving the glyph down the image is a negative shift.
  FT_Outline_Translate(&slot->outline, static_cast<FT_Pos>(std::lround((x - ix) * 64.0)),
                       static_cast<FT_Pos>(-std::lround((baseline - iy) * 64.0)));
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
  out.left = static_cast<int>(ix) + slot->bitmap_left;
  out.top = static_cast<int>(iy) - slot->bitmap_top;
  out.width = static_cast<int>(bm.width);
  out.height = static_cast<int>(bm.rows);
  out.coverage.resize(std::size_t(out.width) * out.height);
  for (int row = 0; row < out.height; ++row) {
    const unsigned char* src = bm.pitch >= 0 ? bm.buffer + std::ptrdiff_t(row) * bm.pitch
                                             : bm.buffer + std::ptrdiff_t(out.height - 1 - row) * -bm.pitch;
    std::copy(src, src + out.width, out.coverage.begin() + std::ptrdiff_t(row) * out.width);
  }
  return true;
}

// Draws the line with its line box's top-left at (ox, oy): every covered pixel is
// mixed with the colour by the coverage, all four channels alike.
void draw_line(types::RgbaImage& image, const std::vector<GlyphMask>& glyphs, int ox, int oy, Rgba colour) {
  const float col[4] = {float(colour.r), float(colour.g), float(colour.b), float(colour.a)};
  const int W = static_cast<int>(image.width), H = static_cast<int>(image.height);
  for (const GlyphMask& g : glyphs) {
    int x0 = ox + g.left, y0 = oy + g.top;
    int i0 = std::max(0, -x0), i1 = std::min(g.width, W - x0);
    if (i0 >= i1) continue;
    int j0 = std::max(0, -y0), j1 = std::min(g.height, H - y0);
    for (int j = j0; j < j1; ++j) {
      const std::uint8_t* cov = g.coverage.data() + std::size_t(j) * g.width;
      std::uint8_t* row = image.pixels.data() + (std::size_t(y0 + j) * W + x0) * 4;
      for (int i = i0; i < i1; ++i) {
        unsigned v = cov[i];
        if (!v) continue;
        std::uint8_t* p = row + std::size_t(i) * 4;
        if (v == 255) {
          for (int ch = 0; ch < 4; ++ch) p[ch] = static_cast<std::uint8_t>(col[ch]);
          continue;
        }
        // Example: coverage 51 gives c = 0.2, so a channel of 100 under a colour of 255 becomes 80
        // + 51 = 131. The cast drops fractions.
        float c = float(v) / 255.0f, keep = 1.0f - c;
        for (int ch = 0; ch < 4; ++ch) {
          float n = float(p[ch]) * keep + col[ch] * c;
          p[ch] = static_cast<std::uint8_t>(std::clamp(n, 0.0f, 255.0f));
        }
      }
    }
  }
}

Error size_error(double w, double h) {
  char text[160];
  std::snprintf(text, sizeof text, "Text size %.0fx%.0f exceeds the limit of %u pixels per side and %llu pixels", w, h,
                types::kMaxFrameSide, static_cast<unsigned long long>(types::kMaxFramePixels));
  return err(text);
}

}  // namespace

Rgba parse_color(std::string_view text) {
  std::size_t start = text.find_first_not_of('#');
  std::string_view s = start == std::string_view::npos ? std::string_view() : text.substr(start);
  // Short forms are not expanded: "#000" leaves three bytes and comes out white.
  if (s.size() < 6) return Rgba{255, 255, 255, 255};
  return Rgba{hex_pair(s, 0, 255), hex_pair(s, 2, 255), hex_pair(s, 4, 255),
              s.size() == 8 ? hex_pair(s, 6, 255) : std::uint8_t(255)};
}

std::span<const std::uint8_t> fallback_font() {
  return {tessaline_fallback_font, static_cast<std::size_t>(tessaline_fallback_font_size)};
}

std::optional<std::string> find_font_file(const std::string& family, bool bold, bool italic) {
  std::lock_guard<std::mutex> lock(fontconfig_mutex());
  static const bool ready = FcInit() == FcTrue;
  if (!ready) return std::nullopt;
  // The match for the generic name carries a real family's name, so the name check below would
  // reject it and is skipped.
  bool generic = family == "sans-serif";

  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;

  // fontconfig always answers its best guess: the family exists only when the match
  // carries its name.
  bool found = generic;
  FcChar8* name = nullptr;
  // A font can list several family names, so they are compared in turn, ignoring case, until one
  // fits.
  for (int i = 0; !found && FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    found = FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family.c_str())) == 0;
  std::optional<std::string> file;
  FcChar8* path = nullptr;
  if (found && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
    file = reinterpret_cast<const char*>(path);
  // `name` and `path` point into the match, so it is freed only after the path has been copied to
  // `file`.
  FcPatternDestroy(match);
  return file;
}

std::shared_ptr<const std::vector<std::uint8_t>> cached_font(const std::string& key) {
  FontCache& cache = font_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.fonts.find(key);
  return it == cache.fonts.end() ? nullptr : it->second;
}

std::uint64_t font_search_count() { return g_searches.load(std::memory_order_relaxed); }

Result<types::RgbaImage> render_text(const TextRenderParams& params) {
  std::string key = params.font_family + "-" + params.font_weight + "-" + params.font_style;
  FontBytes bytes = cached_font(key);
  // Threads that miss the same key at once each search and store, the last one winning; each goes
  // on with the bytes it found.
  if (!bytes) {
    bytes = search_font(params.font_family, params.font_weight == "bold", params.font_style == "italic");
    FontCache& cache = font_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.fonts[key] = bytes;
  }
  return render_text_with_font(params, *bytes);
}

Result<types::RgbaImage> render_text_with_font(const TextRenderParams& params, std::span<const std::uint8_t> font,
                                               TextGeometry* geometry) {
  FreeTypeLibrary ft;
  if (!ft.lib) return err("Failed to start the font rasteriser");
  Face face;
  if (!open_face(ft.lib, font, face) && !open_face(ft.lib, fallback_font(), face))
    return err("Failed to read the built-in font");
  FT_Face f = face.face;

  TextGeometry g;
  double height_unit = params.canvas_height / 90.0;
  // Example: size 4 on a canvas 1080 high gives 4 * 12 = 48 pixels. With ascender 1900 and
  // descender -500 the scale is then 48 / 2400 = 0.02.
  g.pixel_size = static_cast<float>(params.font_size * height_unit);
  // A size of 0 still yields an image without glyphs: 18 by 10 pixels when there is no outline.
  if (!std::isfinite(g.pixel_size) || g.pixel_size < 0) g.pixel_size = 0;
  const float ascender = f->ascender, descender = f->descender;
  const float scale = g.pixel_size / (ascender - descender);

  // Layout: glyphs left to right by advance and kerning, one line (a line feed is a
  // glyph like any other).
  // Bytes that are not UTF-8 each draw as U+FFFD.
  const std::u32string chars = utf8::decode(params.content);
  std::vector<FT_UInt> glyphs(chars.size());
  std::vector<float> pen(chars.size());
  bool kerning = FT_HAS_KERNING(f);
  float caret = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    glyphs[i] = FT_Get_Char_Index(f, chars[i]);
    if (i > 0 && kerning) {
      FT_Vector k{0, 0};
      // Kerning moves the caret before the glyph's pen is stored. At scale 0.02, an advance of
      // 1200 and a kerning of -100 put the second glyph at 24 - 2 = 22.
      if (FT_Get_Kerning(f, glyphs[i - 1], glyphs[i], FT_KERNING_UNSCALED, &k) == 0) caret += scale * float(k.x);
    }
    pen[i] = caret;
    FT_Fixed advance = 0;
    if (FT_Get_Advance(f, glyphs[i], FT_LOAD_NO_SCALE, &advance) != 0) advance = 0;
    caret += scale * float(advance);
  }
  g.line_width = caret;

  double outline = 0;
  if (params.stroke_width && *params.stroke_width > 0) outline = std::ceil(height_unit * *params.stroke_width);
  {
    // Refuse sizes beyond the frame limits before any integer conversion.
    double w = std::ceil(double(g.line_width) + 2 * (outline + 8)) + 2;
    double h = std::ceil(double(g.pixel_size) + 2 * (outline + 4)) + 2;
    // Written as a negated test so that NaN is refused too. The 2 pixels of slack leave borderline
    // sizes to the exact check below.
    if (!(w <= types::kMaxFrameSide + 2.0 && h <= types::kMaxFrameSide + 2.0)) {
      if (geometry) *geometry = g;
      return size_error(w, h);
    }
  }
  g.outline = static_cast<std::int64_t>(outline);
  const float e = static_cast<float>(g.outline);
  // Left and right get the outline plus 8 pixels each, top and bottom the outline plus 4, and 2
  // are spare. A line width of 100.4, size 48 and outline 3 give 125 by 64.
  double width = std::ceil(double(g.line_width + 2.0f * (e + 8.0f))) + 2;
  double height = std::ceil(double(g.pixel_size + 2.0f * (e + 4.0f))) + 2;
  // On refusal `geometry` still receives the layout, with width and height left at 0.
  if (!(width <= types::kMaxFrameSide && height <= types::kMaxFrameSide &&
        width * height <= double(types::kMaxFramePixels))) {
    if (geometry) *geometry = g;
    return size_error(width, height);
  }
  g.width = static_cast<std::uint64_t>(width);
  g.height = static_cast<std::uint64_t>(height);
  // Without a colour no outline is drawn, though its width has already enlarged the image.
  bool draw_outline = g.outline >= 1 && params.stroke_color.has_value();
  // One ring per started 8 pixels of outline, at most 6: 3 gives 1, 20 gives 3, 100 gives 6.
  g.rings = draw_outline ? static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>((g.outline + 7) / 8, 1), 6)) : 0;
  if (geometry) *geometry = g;

  types::RgbaImage image{static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height),
                         types::PixelBuffer(g.width * g.height * 4)};
  std::memset(image.pixels.data(), 0, image.pixels.size());
  // "transparent" must be caught here, as parse_color would give it alpha 255.
  if (!params.background_color.empty() && params.background_color != "transparent") {
    Rgba box = parse_color(params.background_color);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      image.pixels[i] = box.r;
      image.pixels[i + 1] = box.g;
      image.pixels[i + 2] = box.b;
      image.pixels[i + 3] = box.a;
    }
  }

  std::vector<GlyphMask> masks;
  if (g.pixel_size > 0) {
    masks.reserve(chars.size());
    // The line box starts at row 0, so the baseline lies one scaled ascender below it: 0.02 * 1900
    // = 38.
    double baseline = double(scale * ascender);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      GlyphMask mask;
      if (rasterise(f, glyphs[i], scale, pen[i], baseline, mask)) masks.push_back(std::move(mask));
    }
  }

  const int ox = static_cast<int>(g.outline + 8), oy = static_cast<int>(g.outline + 4);
  if (draw_outline) {
    Rgba stroke = parse_color(*params.stroke_color);
    const int n = g.rings;
    // The same masks are stamped in 16 directions, 22.5 degrees apart, at each radius; outline 20
    // with 3 rings uses radii 6.67, 13.33 and 20. The inner rings fill the space between the
    // glyphs and the outermost copies.
    for (int ring = 1; ring <= n; ++ring) {
      double r = double(e) * ring / n;
      for (int k = 0; k < 16; ++k) {
        double a = k * 2.0 * std::numbers::pi / 16.0;
        draw_line(image, masks, ox + static_cast<int>(std::round(r * std::cos(a))),
                  oy + static_cast<int>(std::round(r * std::sin(a))), stroke);
      }
    }
  }
  // Drawn last so that the fill covers the outline copies lying over the glyphs.
  draw_line(image, masks, ox, oy, parse_color(params.color));
  return image;
}

}  // namespace tessaline::renderer::text_renderer
