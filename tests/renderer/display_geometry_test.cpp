// The probe and single frames of videos shown otherwise than stored: turned by a
// display matrix, or coded with non-square pixels. The probe reports the picture as
// shown, and every way to a single frame (the native decoder, the command-line
// decoder and frame composition) gives it upright and unsqueezed: the same picture as
// ffmpeg's own frame, which applies the display matrix, and as the picture the file
// was made from.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "support/picture_fixtures.hpp"
#include "support/test_host.hpp"

namespace tessaline {
namespace {

using namespace tessaline::testing;
using namespace tessaline::testing::pictures;

constexpr int kFrame = 12;
constexpr double kTime = kFrame / double(kFps);

Picture from_json_rgba(const Json& bytes, int w, int h) {
  Picture p{w, h, {}};
  p.rgba.reserve(bytes.size());
  for (const auto& b : bytes) p.rgba.push_back(b.get<std::uint8_t>());
  return p;
}

Picture from_jpeg(const Json& bytes_json) {
  std::vector<std::uint8_t> bytes;
  for (const auto& b : bytes_json) bytes.push_back(b.get<std::uint8_t>());
  Picture p;
  tjhandle tj = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(tj, bytes.data(), bytes.size(), &p.width, &p.height, &subsamp, &colorspace), 0);
  p.rgba.resize(std::size_t(p.width) * p.height * 4);
  EXPECT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), p.rgba.data(), p.width, 0, p.height, TJPF_RGBA, 0), 0);
  tjDestroy(tj);
  return p;
}

// Keeps a frame for a person to look at when a comparison fails.
void keep(const Picture& p, const fs::path& png) {
  const fs::path raw = png.string() + ".rgba";
  write_file(raw, std::string_view(reinterpret_cast<const char*>(p.rgba.data()), p.rgba.size()));
  sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f rawvideo -pix_fmt rgba -s " + std::to_string(p.width) + "x" +
     std::to_string(p.height) + " -i '" + raw.string() + "' '" + png.string() + "'");
}

class DisplayGeometry : public ::testing::TestWithParam<Shape> {
 protected:
  void SetUp() override {
    video_ = dir_ / "clip.mp4";
    make_video(GetParam(), video_);
  }

  // Expects the frame to show the designed picture, and not the same turned over.
  void expect_upright(const Picture& got, const Picture& design, const char* what) {
    const double same = mean_difference(got, design), turned = mean_difference(got, half_turned(design));
    EXPECT_LE(same, kSamePicture) << what << " (turned over: " << turned << ")";
    EXPECT_GT(turned, 3 * same) << what;
    if (!(same <= kSamePicture && turned > 3 * same)) {
      const std::string base = std::string("/tmp/display-geometry-") + GetParam().name + "-" + what;
      keep(got, base + ".png");
      keep(design, base + "-design.png");
      ADD_FAILURE() << "frames kept as " << base << "*.png";
    }
  }

  TempDir dir_;
  fs::path video_;
};

TEST_P(DisplayGeometry, ProbeReportsThePictureAsShown) {
  const Shape& s = GetParam();
  TestCore t;
  Json info = t.ok("get_video_info", {{"filePath", video_.string()}});
  EXPECT_EQ(info["width"], s.display_w) << info.dump();
  EXPECT_EQ(info["height"], s.display_h) << info.dump();
  EXPECT_EQ(info["rotation"], ((s.rotation % 360) + 360) % 360) << info.dump();
  EXPECT_EQ(info["codedWidth"], s.coded_w) << info.dump();
  EXPECT_EQ(info["codedHeight"], s.coded_h) << info.dump();
  EXPECT_EQ(info["sampleAspectNumerator"].get<int>() * s.sar_den, info["sampleAspectDenominator"].get<int>() * s.sar_num)
      << info.dump();
}

TEST_P(DisplayGeometry, SingleFramesAreUprightAndUnsqueezed) {
  const Shape& s = GetParam();
  const int w = s.display_w, h = s.display_h;
  const Picture design = design_frame(s, kFrame, w, h);
  ASSERT_EQ(design.rgba.size(), std::size_t(w) * h * 4);

  // The fixture itself: ffmpeg shows the file as designed.
  const Picture ffmpeg_frame = ffmpeg_fitted_frame(video_, kTime, w, h);
  expect_upright(ffmpeg_frame, design, "ffmpeg");

  TestCore t;
  const Json args = {{"filePath", video_.string()}, {"time", kTime}, {"width", w}, {"height", h}};
  expect_upright(from_json_rgba(t.ok("decode_video_frame", args), w, h), design, "native");
  // The same against ffmpeg's frame: the two decoders agree.
  t.ok("clear_render_caches");
  Json cli_args = args;
  cli_args["forceCli"] = true;
  const Picture cli = from_json_rgba(t.ok("decode_video_frame", cli_args), w, h);
  expect_upright(cli, design, "cli");
  EXPECT_LE(mean_difference(cli, ffmpeg_frame), kSamePicture / 3);

  // A thumbnail's scene over the whole canvas at the shown size.
  t.ok("clear_render_caches");
  const Json transform = {{"scale", 1}, {"position", {{"x", 0}, {"y", 0}}}, {"rotate", 0}};
  const Json layer = {{"type", "video"}, {"mediaId", "m"}, {"filePath", video_.string()}, {"duration", 1},
                      {"timeOffset", 0}, {"trimStart", 0}, {"trimEnd", 0}, {"transform", transform}, {"opacity", 1}};
  const Json scene = {{"width", w}, {"height", h}, {"fps", kFps}, {"duration", 1},
                      {"background", {{"type", "color"}, {"color", "#000000"}}}, {"layers", Json::array({layer})}};
  const Picture composed = from_jpeg(t.ok("render_frame", {{"scene", scene}, {"time", kTime}}));
  expect_upright(composed, design, "composed");
}

INSTANTIATE_TEST_SUITE_P(Shapes, DisplayGeometry, ::testing::ValuesIn(shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaline
