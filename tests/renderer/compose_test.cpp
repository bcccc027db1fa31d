/*
 * Checks how a scene description becomes a picture, from colour texts and single blended pixels up
 * to whole frames from the render_frame command. Small builders make the JSON of scenes and
 * layers, the fixture turns it into a canvas through read_scene and compose_frame, and pixels are
 * then compared by position. Where a test goes through the command, the JPEG reply is decoded
 * first and compared with a small tolerance, since JPEG is lossy. The shared videos and the green
 * image are generated once, before the first Compose test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <numeric>

#include "renderer/commands.hpp"
#include "media_fixtures.hpp"
#include "renderer/compositor.hpp"
#include "renderer/frame_cache.hpp"
#include "renderer/scene.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
using namespace tessaline::renderer;
using namespace tessaline::renderer::compositor;
namespace fx = tessaline::testing::fixtures;
using types::Rgba8;
using types::RgbaImage;

namespace {

RgbaImage solid(std::uint32_t w, std::uint32_t h, Rgba8 c) {
  // The width is widened before multiplying, so the byte count is not computed in 32 bits.
  RgbaImage img{w, h, types::PixelBuffer(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.r;
    img.pixels[i + 1] = c.g;
    img.pixels[i + 2] = c.b;
    img.pixels[i + 3] = c.a;
  }
  return img;
}

// Pixels lie row by row, four bytes each, so (20, 20) in a picture 41 wide starts at byte (20 * 41
// + 20) * 4 = 3360. The caller must keep x and y inside the picture.
Rgba8 at(const RgbaImage& img, std::int64_t x, std::int64_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + std::size_t(x)) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Each channel is held to the tolerance on its own, alpha included, so small errors in several
// channels do not add up.
bool near(Rgba8 a, Rgba8 b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance &&
         std::abs(a.a - b.a) <= tolerance;
}

std::string show(Rgba8 c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
         std::to_string(c.a) + ")";
}

// Holds three bytes per pixel with no padding between rows. JPEG carries no alpha, so at() fills
// in 255 to let the result be compared with canvas colours.
struct Jpeg {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgba8 at(int x, int y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2], 255};
  }
};

// The command's reply is a JSON array of byte values, which is gathered into a buffer before
// TurboJPEG can read it.
Jpeg decode_jpeg(const Json& bytes_json) {
  std::vector<std::uint8_t> bytes;
  for (const auto& b : bytes_json) bytes.push_back(b.get<std::uint8_t>());
  Jpeg out;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &out.width, &out.height, &subsamp, &colorspace), 0);
  // The header must be read before this, as its width and height give the buffer size. The pitch
  // of 0 passed below means rows packed tightly, which is the layout Jpeg::at() counts on.
  out.rgb.resize(std::size_t(out.width) * out.height * 3);
  EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  return out;
}

// The position is the offset of the layer's centre from the canvas centre, so zero in both
// directions centres it.
const Json kCentred = {{"scale", 1}, {"position", {{"x", 0}, {"y", 0}}}, {"rotate", 0}};

Json transform(double scale, double x, double y) {
  return {{"scale", scale}, {"position", {{"x", x}, {"y", y}}}, {"rotate", 0}};
}

// The layer is on the timeline from offset to offset + duration; with both trims at 0 nothing is
// cut from the source.
Json video_layer(const std::string& path, double offset, double duration, Json t = kCentred, double opacity = 1) {
  return {{"type", "video"},  {"mediaId", "m"}, {"filePath", path},      {"duration", duration},
          {"timeOffset", offset}, {"trimStart", 0}, {"trimEnd", 0}, {"transform", t},
          {"opacity", opacity}};
}

// Starting at 0 and lasting 100 s, the picture is visible at every time these tests render.
Json image_layer(const std::string& path, Json t = kCentred, double opacity = 1) {
  return {{"type", "image"}, {"filePath", path}, {"duration", 100}, {"timeOffset", 0},
          {"trimStart", 0},  {"trimEnd", 0},     {"transform", t},  {"opacity", opacity}};
}

// Text is timed by "startTime", where video and image layers use "timeOffset". The opaque blue box
// behind the letters lets a test find alpha 255 without having to hit a glyph.
Json text_layer(const std::string& content, double start, double duration) {
  return {{"type", "text"},        {"content", content},  {"fontSize", 20},        {"fontFamily", "DejaVu Sans"},
          {"color", "#ffffff"},    {"backgroundColor", "#0000ff"}, {"textAlign", "center"}, {"fontWeight", "bold"},
          {"fontStyle", "normal"}, {"startTime", start},  {"duration", duration},  {"transform", kCentred},
          {"opacity", 1}};
}

// A rectangle has no transform: x and y are canvas pixels counted from the top left corner.
Json rect_layer(double x, double y, double w, double h, const std::string& color, double opacity = 1) {
  return {{"type", "rect"},  {"rect", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}},
          {"color", color},  {"startTime", 0},
          {"duration", 100}, {"opacity", opacity}};
}

Json scene(std::uint32_t w, std::uint32_t h, Json background, Json layers = Json::array()) {
  return {{"width", w}, {"height", h}, {"fps", 25}, {"duration", 30}, {"background", background}, {"layers", layers}};
}

Json colour_bg(const std::string& c) { return {{"type", "color"}, {"color", c}}; }
Json blur_bg(double sigma) { return {{"type", "blur"}, {"blurIntensity", sigma}}; }

// Media shared by the tests: a red and a 640x480 test video, a green image.
class Compose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    red_video_ = (*dir_ / "red.mp4").string();
    // Lossless coding (qp 0) with full colour resolution (yuv444p) keeps the red nearly exact, so
    // tests can expect (254, 0, 0) within 2. At 20 s the clip outlasts the layers that show it.
    fx::ffmpeg("-f lavfi -i color=c=red:s=64x36:d=20:r=25 -c:v libx264 -pix_fmt yuv444p -qp 0 '" + red_video_ + "'");
    vga_video_ = (*dir_ / "vga.mp4").string();
    fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=640x480:rate=25 -c:v libx264 -pix_fmt yuv420p '" + vga_video_ +
               "'");
    green_ = (*dir_ / "green.png").string();
    ASSERT_EQ(sh("convert -size 100x50 xc:#00ff00 '" + green_ + "'"), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Members are initialised in the order they are declared, so decoder_ and images_ must stay
  // declared before compositor_, which is built from them. GoogleTest makes a new fixture object
  // for each test, so each one starts with empty caches.
  Compose()
      : decoder_(std::make_shared<decoder::Decoder>(std::make_shared<frame_cache::FrameCache>())),
        images_(std::make_shared<image_loader::ImageLoader>()),
        compositor_(decoder_, images_, commands::resolve_source_path_string) {}

  // A failure is recorded but does not stop the test; the caller then gets an image without
  // pixels.
  RgbaImage compose(const Json& s, double t) {
    auto canvas = compositor_.compose_frame(types::read_scene(s), t);
    EXPECT_TRUE(canvas.ok()) << (canvas.ok() ? "" : canvas.error());
    return canvas.ok() ? std::move(canvas).value() : RgbaImage{};
  }
  // The counterpart of compose(): here success is the failure, and the error text is handed back
  // for comparison.
  std::string compose_error(const Json& s, double t) {
    auto canvas = compositor_.compose_frame(types::read_scene(s), t);
    EXPECT_FALSE(canvas.ok());
    return canvas.ok() ? "" : canvas.error();
  }

  static TempDir* dir_;
  static std::string red_video_, vga_video_, green_;
  std::shared_ptr<decoder::Decoder> decoder_;
  std::shared_ptr<image_loader::ImageLoader> images_;
  Compositor compositor_;
};
TempDir* Compose::dir_ = nullptr;
std::string Compose::red_video_, Compose::vga_video_, Compose::green_;

}  // namespace

// Two parsers with different rules are covered. The background parser answers with an opaque
// colour for each text here: alpha digits are dropped, an unreadable pair counts as 0 (#zz8040
// gives 0, 128, 64) and other forms give black. The rectangle parser can also answer with no
// colour.
TEST(ComposeColours, BackgroundAndRectangleColourTexts) {
  struct Bg {
    const char* text;
    Rgba8 rgba;
  };
  for (const Bg& row : {Bg{"#abc", {0, 0, 0, 255}}, Bg{"##00ff00", {0, 255, 0, 255}},
                        Bg{"#00ff0080", {0, 255, 0, 255}}, Bg{"#zz8040", {0, 0x80, 0x40, 255}},
                        Bg{"rgb(1,2,3)", {0, 0, 0, 255}}, Bg{"", {0, 0, 0, 255}}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_css_color(row.text), row.rgba);
  }

  struct Fill {
    const char* text;
    std::optional<Rgba8> rgba;
  };
  // Channels are cut to whole numbers and held to 0..255: 10.9 gives 10, 300 gives 255, -5 gives
  // 0. Alpha is rounded instead: 0.5 * 255 = 127.5 gives 128 and 0.25 * 255 = 63.75 gives 64; an
  // unreadable alpha counts as opaque. Nothing is returned for an alpha of 0, for a text of the
  // wrong shape, or for hex digits numbering other than six or eight.
  const Fill fills[] = {
      {"RGBA(255, 0, 0, 0.5)", Rgba8{255, 0, 0, 128}},
      {"rgb(300,-5,abc)", Rgba8{255, 0, 0, 255}},
      {"rgba(10.9, 20, 30)", Rgba8{10, 20, 30, 255}},
      {"rgb(1, 2, 3, 0.25)", Rgba8{1, 2, 3, 64}},
      {"rgba(1,2,3,x)", Rgba8{1, 2, 3, 255}},
      {"rgba(1,2,3,7)", Rgba8{1, 2, 3, 255}},
      {"  #ff8000 ", Rgba8{255, 128, 0, 255}},
      {"\u00a0rgb(4,5,6)\u3000", Rgba8{4, 5, 6, 255}},
      {"#ff000080", Rgba8{255, 0, 0, 128}},
      {"#gg0000", Rgba8{0, 0, 0, 255}},
      {"#ff0000zz", Rgba8{255, 0, 0, 255}},
      {"#ff000000", std::nullopt},
      {"rgba(1,2,3,0)", std::nullopt},
      {"transparent", std::nullopt},
      {"Transparent", std::nullopt},
      {" TRANSPARENT ", std::nullopt},
      {"#abc", std::nullopt},
      {"#ff00000", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"red", std::nullopt},
      {"rgb(1,2)", std::nullopt},
      {"rgb(1,2,3,4,5)", std::nullopt},
      {"rgb(1,2,3", std::nullopt},
  };
  for (const Fill& row : fills) {
    SCOPED_TRACE(row.text);
    auto c = parse_rect_color(row.text);
    EXPECT_EQ(c.has_value(), row.rgba.has_value());
    // The check above does not stop the test on a mismatch, so both values must be present before
    // they are read.
    if (c && row.rgba) EXPECT_EQ(*c, *row.rgba) << show(*c);
  }
}

// Colours are stored unmultiplied, so the blend divides by the resulting alpha. For half over
// half, the source alpha is 128/255 = 0.502 and the result 0.502 + 0.502 * 0.498 = 0.752, stored
// as 191. Red is 255 * 0.502 / 0.752 = 170.2 and blue 255 * 0.250 / 0.752 = 84.8; fractions are
// dropped, giving 170 and 84.
TEST(ComposePixels, StraightAlphaOverlay) {
  struct Row {
    const char* name;
    Rgba8 target, source;
    double opacity;
    Rgba8 expected;
  };
  const Row rows[] = {
      {"opaque replaces", {10, 20, 30, 255}, {200, 100, 50, 255}, 1, {200, 100, 50, 255}},
      {"onto transparent keeps the colour", {0, 0, 0, 0}, {200, 100, 50, 128}, 1, {200, 100, 50, 128}},
      {"half over opaque", {0, 0, 255, 255}, {255, 0, 0, 255}, 0.5, {127, 0, 127, 255}},
      {"half over half", {0, 0, 255, 128}, {255, 0, 0, 128}, 1, {170, 0, 84, 191}},
      {"opacity above 1 counts as 1", {0, 0, 0, 255}, {90, 90, 90, 255}, 7, {90, 90, 90, 255}},
      {"negative opacity draws nothing", {1, 2, 3, 4}, {90, 90, 90, 255}, -1, {1, 2, 3, 4}},
      {"alpha below 0.001 is skipped", {1, 2, 3, 4}, {90, 90, 90, 255}, 0.0009, {1, 2, 3, 4}},
      {"transparent source is skipped", {1, 2, 3, 4}, {90, 90, 90, 0}, 1, {1, 2, 3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A single source pixel in the middle of a 3x3 canvas lets the corner show that nothing is
    // written beside it.
    RgbaImage canvas = solid(3, 3, row.target);
    alpha_overlay(canvas, solid(1, 1, row.source), 1, 1, row.opacity);
    EXPECT_EQ(at(canvas, 1, 1), row.expected) << show(at(canvas, 1, 1));
    EXPECT_EQ(at(canvas, 0, 0), row.target);
  }
  // Partly outside the canvas: only the inside part is drawn.
  RgbaImage canvas = solid(4, 4, {0, 0, 0, 0});
  // The 3x3 picture covers columns -2 to 0 and rows 3 to 5, so (0, 3) is the one pixel it shares
  // with the canvas.
  alpha_overlay(canvas, solid(3, 3, {9, 9, 9, 255}), -2, 3, 1);
  EXPECT_EQ(at(canvas, 0, 3), (Rgba8{9, 9, 9, 255}));
  EXPECT_EQ(at(canvas, 1, 3), (Rgba8{0, 0, 0, 0}));
  EXPECT_EQ(at(canvas, 0, 2), (Rgba8{0, 0, 0, 0}));
  // An empty picture and one far off the canvas have nothing to draw; no pixel is compared
  // afterwards, the calls only have to return.
  alpha_overlay(canvas, RgbaImage{}, 0, 0, 1);
  alpha_overlay(canvas, solid(3, 3, {9, 9, 9, 255}), 1000000, -1000000, 1);
}

TEST(ComposePixels, FitScaleAndPosition) {
  const RgbaImage picture = solid(100, 50, {0, 255, 0, 255});
  // Scale 1 at the centre: 1920 x 960 with 60 transparent rows above and below.
  RgbaImage canvas = solid(1920, 1080, {0, 0, 0, 0});
  // The picture is fitted by the smaller ratio: min(1920 / 100, 1080 / 50) = 19.2, which gives
  // 1920 x 960. The spare 120 rows are split evenly, so it fills rows 60 to 1019.
  ASSERT_TRUE(overlay_with_transform(canvas, picture, types::read_transform(kCentred), 1920, 1080, 1).ok());
  EXPECT_EQ(at(canvas, 0, 59).a, 0);
  EXPECT_EQ(at(canvas, 0, 60), (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(at(canvas, 1919, 1019), (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(at(canvas, 1919, 1020).a, 0);

  // Scale 0.5 at (100, -50): 960 x 480 centred on (1060, 490).
  canvas = solid(1920, 1080, {0, 0, 0, 0});
  // The centre moves from (960, 540) to (1060, 490). Half of 960 x 480 to each side gives columns
  // 580 to 1539 and rows 250 to 729, and the checks sit on both sides of each edge.
  ASSERT_TRUE(overlay_with_transform(canvas, picture, types::read_transform(transform(0.5, 100, -50)), 1920, 1080, 1)
                  .ok());
  EXPECT_EQ(at(canvas, 579, 490).a, 0);
  EXPECT_EQ(at(canvas, 580, 490).a, 255);
  EXPECT_EQ(at(canvas, 1539, 490).a, 255);
  EXPECT_EQ(at(canvas, 1540, 490).a, 0);
  EXPECT_EQ(at(canvas, 1060, 249).a, 0);
  EXPECT_EQ(at(canvas, 1060, 250).a, 255);
  EXPECT_EQ(at(canvas, 1060, 729).a, 255);
  EXPECT_EQ(at(canvas, 1060, 730).a, 0);

  // A scale that makes the picture larger than the frame limits is refused.
  auto huge = overlay_with_transform(canvas, picture, types::read_transform(transform(10, 0, 0)), 1920, 1080, 1);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "Layer size 19200x9600 exceeds the limit of 8192 pixels per side and 16777216 pixels");
  // Zero, negative and NaN scales draw nothing.
  for (double s : {0.0, -1.0, std::nan("")}) {
    // These scales are no error: the call succeeds and the canvas stays as it was.
    RgbaImage c = solid(8, 8, {0, 0, 0, 0});
    EXPECT_TRUE(overlay_with_transform(c, picture, types::read_transform(transform(s, 0, 0)), 8, 8, 1).ok());
    EXPECT_EQ(at(c, 4, 4).a, 0);
  }
}

TEST(ComposePixels, RectanglesAreClippedAndSquare) {
  RgbaImage canvas = solid(10, 10, {0, 0, 0, 0});
  // The columns filled are 3 to 5. The pixels checked are two opposite corners of the visible part
  // and one neighbour beyond each of its left, right and lower edges.
  overlay_rect(canvas, {2.5, -3, 3.4, 5.5}, "RGBA(255, 0, 0, 0.5)", 1);
  // x 2.5 -> 3, width 3.4 -> 3, y -3, height 5.5 -> 6: rows 0..2 on the canvas.
  EXPECT_EQ(at(canvas, 3, 0), (Rgba8{255, 0, 0, 128}));
  EXPECT_EQ(at(canvas, 5, 2), (Rgba8{255, 0, 0, 128}));
  EXPECT_EQ(at(canvas, 6, 0).a, 0);
  EXPECT_EQ(at(canvas, 2, 0).a, 0);
  EXPECT_EQ(at(canvas, 3, 3).a, 0);
  canvas = solid(10, 10, {0, 0, 0, 0});
  overlay_rect(canvas, {0, 0, 0.4, 10}, "#ffffff", 1);  // rounds to zero width
  overlay_rect(canvas, {0, 0, -5, 10}, "#ffffff", 1);
  // Coordinates far outside the 32-bit range must still be clipped to the canvas.
  overlay_rect(canvas, {-1e12, -1e12, 2e12, 2e12}, "#00ff00", 0.5);
  // Pure green also shows that the two white rectangles before it drew nothing. The alpha is 127
  // because the blend drops the fraction of 127.5, whereas 0.5 written in a colour text becomes
  // 128.
  EXPECT_EQ(at(canvas, 0, 0), (Rgba8{0, 255, 0, 127}));
  EXPECT_EQ(at(canvas, 9, 9), (Rgba8{0, 255, 0, 127}));
}

TEST(ComposePixels, GaussianBlur) {
  // A uniform image stays uniform; an impulse spreads symmetrically and keeps its sum.
  RgbaImage flat = solid(40, 30, {200, 100, 50, 255});
  RgbaImage out = solid(20, 10, {0, 0, 0, 0});
  // The window takes columns 10 to 29 and rows 10 to 19 of the source. That leaves ten pixels of
  // picture on each side, just over three standard deviations.
  gaussian_blur_window(flat, 3.0f, 10, 10, out);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4)
    ASSERT_EQ(at(out, (i / 4) % 20, (i / 4) / 20), (Rgba8{200, 100, 50, 255}));

  RgbaImage impulse = solid(41, 41, {0, 0, 0, 0});
  // Alpha and red get the same impulse, so both must spread alike; the comparison of r with a at
  // the centre relies on it.
  impulse.pixels[(20 * 41 + 20) * 4 + 3] = 255;
  impulse.pixels[(20 * 41 + 20) * 4 + 0] = 255;
  RgbaImage spread = solid(41, 41, {0, 0, 0, 0});
  gaussian_blur_window(impulse, 2.0f, 0, 0, spread);
  EXPECT_EQ(at(spread, 18, 20), at(spread, 22, 20));
  EXPECT_EQ(at(spread, 20, 18), at(spread, 20, 22));
  EXPECT_EQ(at(spread, 18, 20), at(spread, 20, 18));
  EXPECT_GT(at(spread, 20, 20).a, at(spread, 21, 20).a);
  EXPECT_GT(at(spread, 21, 20).a, 0);
  EXPECT_EQ(at(spread, 20, 20).r, at(spread, 20, 20).a);
  int sum = 0;
  for (std::size_t i = 3; i < spread.pixels.size(); i += 4) sum += spread.pixels[i];
  EXPECT_NEAR(sum, 255, 40);  // rounding of many small values
  // No blur for a standard deviation of 0 or less: the window is copied.
  RgbaImage copy = solid(41, 41, {0, 0, 0, 0});
  // Starting at (0, 0) and as large as the source, the window must reproduce it byte for byte.
  gaussian_blur_window(impulse, 0.0f, 0, 0, copy);
  EXPECT_TRUE(copy.pixels == impulse.pixels);
}

TEST_F(Compose, ColourBackgroundsThroughTheCommand) {
  TestCore t;
  Jpeg red = decode_jpeg(t.ok("render_frame", {{"scene", scene(64, 32, colour_bg("#ff0000"))}, {"time", 0}}));
  ASSERT_EQ(red.width, 64);
  ASSERT_EQ(red.height, 32);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_TRUE(near(red.at(x, y), {255, 0, 0, 255}, 3)) << show(red.at(x, y));
  // JPEG has no transparency, so a canvas that is wholly transparent comes out black.
  Jpeg black = decode_jpeg(t.ok("render_frame", {{"scene", scene(64, 32, colour_bg("transparent"))}, {"time", 0}}));
  EXPECT_TRUE(near(black.at(10, 10), {0, 0, 0, 255}, 2));
  Jpeg green = decode_jpeg(t.ok("render_frame", {{"scene", scene(16, 16, colour_bg("##00ff00"))}, {"time", 0}}));
  EXPECT_TRUE(near(green.at(8, 8), {0, 255, 0, 255}, 3)) << show(green.at(8, 8));

  // On the canvas itself, before JPEG: exact values.
  RgbaImage canvas = compose(scene(4, 4, colour_bg("#abc")), 0);
  // The short hex form is not expanded for a background: it gives opaque black, while
  // "transparent" below keeps alpha 0.
  EXPECT_EQ(at(canvas, 3, 3), (Rgba8{0, 0, 0, 255}));
  canvas = compose(scene(4, 4, colour_bg("transparent")), 0);
  EXPECT_EQ(at(canvas, 3, 3), (Rgba8{0, 0, 0, 0}));
  canvas = compose(scene(4, 4, {{"type", "transparent"}}), 0);
  EXPECT_EQ(at(canvas, 0, 0), (Rgba8{0, 0, 0, 0}));
}

TEST_F(Compose, VisibilityAtTheBoundaries) {
  Json video = scene(32, 18, colour_bg("transparent"), Json::array({video_layer(red_video_, 10, 5)}));
  // The start has a little slack: a layer set to begin at 10 is already drawn at 9.9995 but not at
  // 9.998. The end is exclusive, so with a duration of 5 it shows at 14.999 and is gone at 15.0.
  for (double t : {9.9995, 10.0, 14.999}) EXPECT_EQ(at(compose(video, t), 16, 9).a, 255) << t;
  for (double t : {9.998, 15.0, std::nan("")}) EXPECT_EQ(at(compose(video, t), 16, 9).a, 0) << t;

  Json text = scene(320, 180, colour_bg("transparent"), Json::array({text_layer("T", 2, 3)}));
  EXPECT_EQ(at(compose(text, 2), 160, 90).a, 255);  // inside the text's box
  EXPECT_EQ(at(compose(text, 5), 160, 90).a, 0);
  // Text has no such slack at 1 ms before its start, and its end at 2 + 3 = 5 is exclusive as
  // well.
  EXPECT_EQ(at(compose(text, 1.999), 160, 90).a, 0);

  Json rect = scene(8, 8, colour_bg("transparent"), Json::array({rect_layer(0, 0, 8, 8, "#ffffff")}));
  // The builder's times are replaced to make the rectangle last from 1 up to, but not including,
  // 2.
  rect["layers"][0]["startTime"] = 1;
  rect["layers"][0]["duration"] = 1;
  EXPECT_EQ(at(compose(rect, 1), 0, 0).a, 255);
  EXPECT_EQ(at(compose(rect, 2), 0, 0).a, 0);
}

TEST_F(Compose, LayersInOrderWithRectanglesTextAndPictures) {
  // Rect with radius: corners stay square.
  Json layers = Json::array({video_layer(vga_video_, 0, 10), image_layer(green_, transform(0.5, 0, 0), 1),
                             rect_layer(0, 0, 20, 10, "RGBA(255, 0, 0, 0.5)")});
  layers[2]["radius"] = 12;
  RgbaImage canvas = compose(scene(192, 108, colour_bg("#000000"), layers), 0.5);
  // The 640x480 video covers the whole canvas (frames arrive at the canvas size).
  for (std::size_t i = 3; i < canvas.pixels.size(); i += 4) ASSERT_EQ(canvas.pixels[i], 255);
  // Image: 100x50 fitted to 192x96, halved: 96x48 centred.
  EXPECT_EQ(at(canvas, 96, 54), (Rgba8{0, 255, 0, 255}));
  // The 96x48 image centred on (96, 54) begins at column 48 and row 30, so this is its top left
  // pixel and column 47 lies just outside.
  EXPECT_EQ(at(canvas, 48, 30), (Rgba8{0, 255, 0, 255}));
  EXPECT_NE(at(canvas, 47, 30), (Rgba8{0, 255, 0, 255}));
  // The half-transparent rectangle over the opaque video, including its corner.
  Rgba8 corner = at(canvas, 0, 0);
  EXPECT_EQ(corner.a, 255);
  // Alpha 128 of pure red alone contributes about 128; the red of the video below can only add to
  // it, so its exact colour need not be known.
  EXPECT_GE(corner.r, 127);
}

TEST_F(Compose, BlurBackground) {
  // A video at half size over its own blurred enlargement: the centre is the video,
  // the corners lie beyond the blurred picture's reach and stay transparent.
  Json s = scene(160, 90, blur_bg(4), Json::array({video_layer(red_video_, 0, 10, transform(0.5, 0, 0))}));
  // At half size the video is 80 pixels wide and fills columns 40 to 119. The blurred copy, 1.4
  // times as wide, is 112 pixels and spans columns 24 to 135 before the blur softens its edges.
  RgbaImage canvas = compose(s, 1);
  EXPECT_TRUE(near(at(canvas, 80, 45), {254, 0, 0, 255}, 2)) << show(at(canvas, 80, 45));
  EXPECT_EQ(at(canvas, 0, 0), (Rgba8{0, 0, 0, 0}));
  // Around the video the blurred copy fades out: opaque inside, partial, then none.
  EXPECT_EQ(at(canvas, 39, 45).a, 255);   // blurred red at 1.4 x the video's size
  // Column 10 is 14 pixels beyond that edge, more than three standard deviations of 4, so nothing
  // of the blur arrives here.
  EXPECT_EQ(at(canvas, 10, 45).a, 0);
  bool partial = false;
  // The scan asks only that some pixel between the two points is partly transparent, which leaves
  // the exact shape of the fade open.
  for (int x = 10; x < 40; ++x) partial |= at(canvas, x, 45).a > 0 && at(canvas, x, 45).a < 255;
  EXPECT_TRUE(partial);

  // Without the layer pass drawing it (opacity 0 draws nothing anywhere), and with a
  // video that is not visible: transparent.
  Json hidden = scene(32, 18, blur_bg(8), Json::array({video_layer(red_video_, 50, 10)}));
  // The layer starts at 50 and the frame is taken at 1, so the blur pass has no visible video to
  // enlarge.
  EXPECT_EQ(at(compose(hidden, 1), 16, 9), (Rgba8{0, 0, 0, 0}));
  TestCore t;
  Jpeg black = decode_jpeg(t.ok("render_frame", {{"scene", hidden}, {"time", 1}}));
  EXPECT_TRUE(near(black.at(16, 9), {0, 0, 0, 255}, 2));

  // A full-size video under any intensity (none, negative, huge) gives a uniform red.
  for (double sigma : {0.0, -3.0, 1e9}) {
    // Both the video (64x36) and the canvas (48x27) are 16:9, so the sharp picture covers the
    // blurred one entirely. What is tested is that odd intensities neither fail nor show through.
    Json full = scene(48, 27, blur_bg(sigma), Json::array({video_layer(red_video_, 0, 10)}));
    RgbaImage c = compose(full, 1);
    EXPECT_TRUE(near(at(c, 0, 0), {254, 0, 0, 255}, 2)) << sigma << show(at(c, 0, 0));
  }
}

TEST_F(Compose, FailuresAndLimits) {
  const std::string missing = (*dir_ / "missing.png").string();
  // The text is compared whole: the image's path comes first, then the reason from the path check.
  EXPECT_EQ(compose_error(scene(8, 8, colour_bg("#000"), Json::array({image_layer(missing)})), 0),
            "Failed to load image " + missing + ": Failed to canonicalize source path: No such file or directory");
  const std::string bogus = (*dir_ / "bogus.png").string();
  // The name says PNG but the content is plain text, so the path is accepted and decoding fails.
  // Only the start of the message is compared, as the rest is the decoder's own wording.
  write_file(bogus, "not a png");
  EXPECT_EQ(compose_error(scene(8, 8, colour_bg("#000"), Json::array({image_layer(bogus)})), 0).rfind(
                "Failed to load image " + bogus + ": Failed to decode image file: ", 0),
            0u);
  // A missing video fails the layer pass; under a blur background the blur pass skips
  // it first.
  const std::string gone = (*dir_ / "gone.mp4").string();
  for (Json bg : {colour_bg("#000"), blur_bg(3)})
    EXPECT_EQ(compose_error(scene(8, 8, bg, Json::array({video_layer(gone, 0, 5)})), 1),
              "Failed to canonicalize source path: No such file or directory");
  const std::string broken = (*dir_ / "broken.mp4").string();
  // The file exists, so the path check lets it through, and then neither of the two decoders can
  // read it.
  write_file(broken, std::string(4096, 'x'));
  EXPECT_EQ(compose_error(scene(8, 8, blur_bg(3), Json::array({video_layer(broken, 0, 5)})), 1).rfind(
                "Both native and CLI decode failed", 0),
            0u);
  // An invisible layer with a bad file is never opened.
  EXPECT_EQ(at(compose(scene(8, 8, colour_bg("#000"), Json::array({video_layer(gone, 50, 5)})), 1), 0, 0).a, 255);

  // Canvas width 0 with a visible video: the decoder's size error.
  EXPECT_EQ(compose_error(scene(0, 90, colour_bg("#000"), Json::array({video_layer(red_video_, 0, 5)})), 1),
            "Invalid target frame size");
  // Canvas sizes beyond the frame limits.
  EXPECT_EQ(compose_error(scene(9000, 10, colour_bg("#000")), 0),
            "Canvas size 9000x10 exceeds the limit of 8192 pixels per side and 16777216 pixels");
  // Each side is within 8192 here, but 8192 * 4096 = 33554432 pixels is over the total of
  // 16777216. The case before it is the reverse: few pixels, one side too long.
  EXPECT_EQ(compose_error(scene(8192, 4096, colour_bg("#000")), 0),
            "Canvas size 8192x4096 exceeds the limit of 8192 pixels per side and 16777216 pixels");
  Json big_text = scene(64, 64, colour_bg("#000"), Json::array({text_layer("x", 0, 5)}));
  // The canvas is small, so it is the size of the text itself that breaks the limit. The message
  // is searched, not compared whole, because the measured size depends on the font.
  big_text["layers"][0]["fontSize"] = 1e6;
  EXPECT_NE(compose_error(big_text, 1).find("exceeds the limit of 8192 pixels per side"), std::string::npos);
}

TEST_F(Compose, LayerPathsPassTheSourcePathRuleAtOnce) {
  TestCore t;
  const std::string fifo = (*dir_ / "pipe.mp4").string();
  // Opening a FIFO for reading blocks until a writer appears, and there is none here. The refusal
  // must therefore come from the file type, before anything opens the path, or the test would
  // hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    std::string error;
  };
  // The first two rows are forms that ffmpeg would take as a protocol rather than a file name;
  // lacking a leading slash, they already fail the rule for absolute paths.
  for (const Row& row : {Row{"http://127.0.0.1:1/x", "Source path must be absolute"},
                         Row{"concat:/etc/passwd", "Source path must be absolute"},
                         Row{fifo, "Source path must point to a file"}, Row{dir_->path().string(), "Source path must point to a file"}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(t.error("render_frame", {{"scene", scene(16, 16, colour_bg("#000"),
                                                       Json::array({video_layer(row.path, 0, 5)}))},
                                       {"time", 1}}),
              row.error);
    // The same rule holds for image layers, also under a blur background, with the layer's path
    // put in front of the reason.
    EXPECT_EQ(t.error("render_frame", {{"scene", scene(16, 16, blur_bg(2), Json::array({image_layer(row.path)}))},
                                       {"time", 1}}),
              "Failed to load image " + row.path + ": " + row.error);
  }
}

TEST_F(Compose, ImageCacheKeepsSixtyFourAndClearsWithTheCommand) {
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) {
    std::string p = (*dir_ / ("img" + std::to_string(i) + ".ppm")).string();
    // Sizes differ: (i + 1) x 2 pixels.
    std::string ppm = "P6\n" + std::to_string(i + 1) + " 2\n255\n" + std::string(std::size_t(i + 1) * 2 * 3, 'A');
    // A binary PPM is a short text header followed by three bytes per pixel, so it can be written
    // here without a tool.
    write_file(p, ppm);
    paths.push_back(p);
  }
  // One more picture than the cache holds is loaded, in order, so the first one has to give way.
  for (const auto& p : paths) ASSERT_TRUE(compositor_.load_image(p).ok()) << p;
  EXPECT_EQ(images_->size(), 64u);
  std::uint64_t expected = 0;
  // The sum leaves out picture 0 and counts four bytes per pixel: widths 2 to 65 add up to 2144,
  // times 2 rows and 4 bytes is 17152. As no two sizes are equal, the total also shows which
  // picture was dropped.
  for (int i = 1; i < 65; ++i) expected += std::uint64_t(i + 1) * 2 * 4;
  EXPECT_EQ(images_->bytes(), expected);

  // A second load shares the cached picture.
  auto a = compositor_.load_image(paths[64]), b = compositor_.load_image(paths[64]);
  ASSERT_TRUE(a.ok() && b.ok());
  // Equal addresses show that both results refer to one picture and not to two decoded copies.
  EXPECT_EQ(a->get(), b->get());

  // The command empties the frame cache, the decode session and the image cache.
  TestCore t;
  // This core has caches of its own, apart from the fixture's compositor, so the counts below come
  // from the one frame rendered here.
  auto& state = t.core.states().get<commands::AppState>();
  Json s = scene(16, 16, colour_bg("#000"), Json::array({video_layer(red_video_, 0, 5), image_layer(green_)}));
  t.ok("render_frame", {{"scene", s}, {"time", 1}});
  // The caches are checked as filled first; without that, the zeros after the command would prove
  // nothing.
  EXPECT_EQ(state.compositor->images().size(), 1u);
  EXPECT_EQ(state.decoder->cache().len(), 1u);
  EXPECT_TRUE(state.decoder->has_session());
  EXPECT_TRUE(t.ok("clear_render_caches").is_null());
  EXPECT_EQ(state.compositor->images().size(), 0u);
  EXPECT_EQ(state.compositor->images().bytes(), 0u);
  EXPECT_EQ(state.decoder->cache().len(), 0u);
  EXPECT_FALSE(state.decoder->has_session());
}

// A composed frame for a person to look at: video, image, outlined text and a
// rectangle over a blurred background, kept as a PNG in the test output.
TEST_F(Compose, WritesAComposedFrameForInspection) {
  // The sources and the raw frame go into a directory for this test alone, while the finished PNG
  // is written elsewhere so that it stays.
  TempDir dir;
  std::string video = (dir / "clip.mp4").string();
  fx::ffmpeg("-f lavfi -i testsrc2=duration=2:size=640x360:rate=25 -c:v libx264 -pix_fmt yuv420p '" + video + "'");
  std::string logo = (dir / "logo.png").string();
  ASSERT_EQ(sh("convert -size 160x160 radial-gradient:'#ffcc00'-'#ffcc0000' '" + logo + "'"), 0);
  Json text = text_layer("Tessaline preview", 0, 10);
  text["fontSize"] = 6;
  text["backgroundColor"] = "transparent";
  text["strokeColor"] = "#000000";
  text["strokeWidth"] = 0.6;
  text["transform"] = transform(1, 0, 150);
  // Layers are drawn in array order, so the text, being last, lies on top of the others.
  Json s = scene(960, 540, blur_bg(12),
                 Json::array({video_layer(video, 0, 10, transform(0.7, 0, -20)),
                              image_layer(logo, transform(0.25, 330, -170)),
                              rect_layer(40, 40, 200, 60, "rgba(20, 120, 255, 0.6)"), text}));
  RgbaImage canvas = compose(s, 1);
  ASSERT_EQ(canvas.width, 960u);

  // The folder is found from the running executable through /proc, so it does not depend on the
  // working directory; this needs Linux.
  fs::path out_dir = fs::read_symlink("/proc/self/exe").parent_path() / "test-output";
  fs::create_directories(out_dir);
  fs::path raw = dir / "frame.rgba";
  // The raw file has no header, so the size and pixel format given to ffmpeg below must match the
  // 960x540 scene and its four bytes per pixel.
  write_file(raw, std::string_view(reinterpret_cast<const char*>(canvas.pixels.data()), canvas.pixels.size()));
  fs::path png = out_dir / "composed_frame.png";
  fx::ffmpeg("-f rawvideo -pix_fmt rgba -s 960x540 -i '" + raw.string() + "' -frames:v 1 '" + png.string() + "'");
  // A rough check that a picture with some content was written; its look is left to the person
  // opening it.
  EXPECT_GT(fs::file_size(png), 10000u);
  std::printf("composed frame: %s\n", png.c_str());
}
