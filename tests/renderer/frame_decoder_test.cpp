#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <limits>

#include "renderer/commands.hpp"
#include "media_fixtures.hpp"
#include "renderer/cli_decoder.hpp"
#include "renderer/decoder.hpp"
#include "renderer/frame_cache.hpp"
#include "renderer/native_decoder.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace fx = tessaline::testing::fixtures;
namespace dec = tessaline::renderer::decoder;
namespace nd = tessaline::renderer::native_decoder;
using tessaline::renderer::frame_cache::FrameCache;
using tessaline::renderer::types::RgbaImage;

namespace {

constexpr std::uint32_t kW = 50, kH = 30;  // odd output size: the scaler pads its rows
// Mean difference allowed against the golden; neighbouring frames differ by about 8.
constexpr double kTolerance = 3.0;

// Every frame n of the video is one grey level (16 + 7n mod 220, limited range), so
// neighbouring frames differ by about 8 levels after conversion. 30 fps, key frame
// every second, lossless, 219 frames.
void make_grey_video(const fs::path& out, const std::string& extra = "-g 30") {
  fx::ffmpeg("-f lavfi -i \"color=c=black:s=64x48:r=30:d=7.3,format=yuv420p,geq=lum='16+mod(N*7\\,220)':cb=128:"
             "cr=128\" -c:v libx264 -qp 0 -pix_fmt yuv420p " + extra + " '" + out.string() + "'");
}

template <class Bytes>
double mean_red(const Bytes& rgba) {
  double sum = 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) sum += rgba[i];
  return rgba.empty() ? -1 : sum / (rgba.size() / 4);
}

// What ffmpeg's own frame selection gives for the frames `ns` (the goldens), in one run.
std::map<int, double> golden_means(const fs::path& video, const std::vector<int>& ns) {
  std::string select;
  for (int n : ns) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(n) + ")";
  std::string out = sh_output("ffmpeg -loglevel error -nostdin -i '" + video.string() + "' -vf \"select='" + select +
                              "',scale=" + std::to_string(kW) + ":" + std::to_string(kH) +
                              "\" -fps_mode passthrough -f rawvideo -pix_fmt rgba -");
  std::map<int, double> means;
  std::vector<int> sorted = ns;
  std::sort(sorted.begin(), sorted.end());
  std::size_t frame = std::size_t(kW) * kH * 4;
  EXPECT_EQ(out.size(), frame * sorted.size());
  for (std::size_t i = 0; i < sorted.size() && (i + 1) * frame <= out.size(); ++i)
    means[sorted[i]] = mean_red(std::vector<std::uint8_t>(out.begin() + i * frame, out.begin() + (i + 1) * frame));
  return means;
}

struct Snapshot {
  std::uint64_t opens, seeks, frames;
  static Snapshot now() {
    auto& c = nd::counters();
    return {c.opens.load(), c.seeks.load(), c.frames_decoded.load()};
  }
  Snapshot since(const Snapshot& before) const {
    return {opens - before.opens, seeks - before.seeks, frames - before.frames};
  }
};

class GreyVideo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    video_ = *dir_ / "grey.mp4";
    make_grey_video(video_);
    goldens_ = golden_means(video_, {0, 5, 10, 60, 190, 191, 192, 218});
  }
  static void TearDownTestSuite() { delete dir_; }

  dec::Decoder fresh_decoder() { return dec::Decoder(std::make_shared<FrameCache>()); }

  static TempDir* dir_;
  static fs::path video_;
  static std::map<int, double> goldens_;
};
TempDir* GreyVideo::dir_ = nullptr;
fs::path GreyVideo::video_;
std::map<int, double> GreyVideo::goldens_;

}  // namespace

TEST(FrameIndex, RatesIndicesAndKeys) {
  EXPECT_EQ(dec::clamp_fps(std::nan("")), 30.0);
  EXPECT_EQ(dec::clamp_fps(std::numeric_limits<double>::infinity()), 30.0);
  EXPECT_EQ(dec::clamp_fps(0.5), 1.0);
  EXPECT_EQ(dec::clamp_fps(240), 120.0);
  EXPECT_EQ(dec::clamp_fps(29.97), 29.97);

  struct Case {
    double time, fps;
    std::int64_t index;
  };
  for (const auto& c : {Case{1.0, 29.97, 30}, Case{0.0166, 30, 0}, Case{0.0167, 30, 1}, Case{-3, 30, 0},
                        Case{std::nan(""), 30, 0}, Case{5.0, 30, 150}, Case{1.0 / 60, 30, 1}})
    EXPECT_EQ(dec::frame_index(c.time, c.fps), c.index) << c.time << " @ " << c.fps;
  EXPECT_GT(dec::frame_index(std::numeric_limits<double>::infinity(), 30), 0);

  EXPECT_EQ(dec::frame_key("/v/a.mp4", 150, 640, 360, 30), "/v/a.mp4:150:640x360@30.000");
  EXPECT_EQ(dec::frame_key("/v/a.mp4", 30, 640, 360, 29.97), "/v/a.mp4:30:640x360@29.970");
}

TEST(FrameCacheTest, BudgetsEvictionAndReplacement) {
  FrameCache cache;
  for (int i = 0; i < 5000; ++i) cache.put("k" + std::to_string(i), RgbaImage{2, 1 + std::uint32_t(i % 3), {}});
  EXPECT_EQ(cache.len(), 4096u);
  std::uint64_t expected = 0;
  for (int i = 5000 - 4096; i < 5000; ++i) expected += 2 * (1 + i % 3) * 4;
  EXPECT_EQ(cache.bytes(), expected);
  EXPECT_FALSE(cache.get("k0"));
  EXPECT_TRUE(cache.get("k4999"));

  cache.put("k4999", RgbaImage{10, 10, {}});
  EXPECT_EQ(cache.bytes(), expected - 2 * (1 + 4999 % 3) * 4 + 400);

  // Exactly the budget: everything else is evicted to make room. Above it: not stored.
  cache.put("whole", RgbaImage{16384, 16384, {}});
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.bytes(), 1'073'741'824u);
  cache.put("too-big", RgbaImage{16384, 16385, {}});
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_FALSE(cache.get("too-big"));
  cache.put("empty", RgbaImage{0, 5, {}});
  EXPECT_FALSE(cache.get("empty"));

  // Least recently used goes first: a lookup refreshes an entry.
  FrameCache small(2, 1 << 20);
  small.put("a", RgbaImage{1, 1, {1, 2, 3, 4}});
  small.put("b", RgbaImage{1, 1, {5, 6, 7, 8}});
  ASSERT_TRUE(small.get("a"));
  small.put("c", RgbaImage{1, 1, {9, 9, 9, 9}});
  EXPECT_TRUE(small.get("a"));
  EXPECT_FALSE(small.get("b"));
  EXPECT_EQ(small.get("a")->pixels, (renderer::types::PixelBuffer{1, 2, 3, 4}));
}

// Pixel blocks of every size class (below 1 MiB, whole MiB, huge pages) hold all their
// bytes, come back for the next buffer of their size once freed, and from 2 MiB on
// start at a huge-page boundary (outside sanitizer builds, which keep them on the heap).
TEST(PixelBlocks, EverySizeClassIsWholeReusedAndHugeBlocksAreAligned) {
  namespace types = renderer::types;
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  for (std::size_t bytes : {std::size_t(1000), kMiB - 1, kMiB, kMiB + 1, 3 * kMiB / 2, 2 * kMiB, 2 * kMiB + 1,
                            std::size_t(1920) * 1080 * 4 + 1920 * 4 + 64}) {
    SCOPED_TRACE(bytes);
    auto* block = static_cast<std::uint8_t*>(types::allocate_pixels(bytes));
    std::memset(block, 0xA5, bytes);
    EXPECT_EQ(block[bytes - 1], 0xA5);
#if !defined(__SANITIZE_ADDRESS__)
    if (bytes > kMiB) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * kMiB), 0u);
#endif
    types::release_pixels(block, bytes);
    void* again = types::allocate_pixels(bytes);
    if (bytes >= kMiB) EXPECT_EQ(again, block) << "a freed block is kept for the next of its size";
    types::release_pixels(again, bytes);
  }
  // Frames made through the buffers keep their bytes.
  types::PixelBuffer frame(std::size_t(1920) * 1080 * 4, 7);
  types::PixelBuffer copy = types::copy_pixels(frame);
  EXPECT_EQ(copy, frame);
}

// The cache stores a frame itself, not a copy, and hands it out itself. A frame handed
// out stays whole when its entry goes (evicted by count or by budget, replaced under
// its key, cleared), and the byte total counts only the entries held.
TEST(FrameCacheTest, FramesHandedOutOutliveTheirEntries) {
  using renderer::types::PixelBuffer;
  auto frame = [](std::uint8_t value) {
    return std::make_shared<const RgbaImage>(RgbaImage{16, 16, PixelBuffer(16 * 16 * 4, value)});
  };
  auto whole = [](const renderer::types::SharedImage& f, std::uint8_t value) {
    return f->pixels.size() == 16 * 16 * 4 &&
           std::all_of(f->pixels.begin(), f->pixels.end(), [&](std::uint8_t b) { return b == value; });
  };
  struct Case {
    const char* how;
    std::function<void(FrameCache&)> let_go;  // makes the cache drop "a"
    std::uint64_t bytes_after;
  };
  const std::vector<Case> cases = {
      {"evicted by count", [&](FrameCache& c) {
         c.put("b", frame(2));
         c.put("c", frame(3));
       }, 2 * 1024},
      {"evicted by budget", [&](FrameCache& c) { c.put("big", RgbaImage{16, 48, PixelBuffer(16 * 48 * 4, 4)}); }, 3072},
      {"replaced", [&](FrameCache& c) { c.put("a", frame(5)); }, 1024},
      {"cleared", [&](FrameCache& c) { c.clear(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    FrameCache cache(2, 3072);
    auto a = frame(1);
    cache.put("a", a);
    EXPECT_EQ(cache.get_shared("a"), a) << "stored and handed out without a copy";
    EXPECT_EQ(cache.get("a")->pixels, a->pixels);
    auto held = cache.get_shared("a");
    a.reset();
    c.let_go(cache);
    EXPECT_EQ(cache.bytes(), c.bytes_after);
    EXPECT_NE(cache.get_shared("a"), held);
    EXPECT_TRUE(whole(held, 1));
  }
}

TEST(CliDecoder, ArgumentsInOrder) {
  EXPECT_EQ(renderer::cli_decoder::cli_arguments("/v/a b.mp4", 640, 360, -2),
            (std::vector<std::string>{"-ss", "0.000000", "-i", "/v/a b.mp4", "-frames:v", "1", "-s", "640x360", "-f",
                                      "rawvideo", "-pix_fmt", "rgba", "pipe:1"}));
  EXPECT_EQ(renderer::cli_decoder::cli_arguments("x", 1, 2, 1.25)[1], "1.250000");
}

TEST_F(GreyVideo, SessionPolicySkipsForwardSeeksOtherwise) {
  auto d = fresh_decoder();
  const std::string path = video_.string();
  auto at = [&](int n, bool force_cli = false) {
    auto frame = d.decode_frame(path, n / 30.0, 30, kW, kH, force_cli);
    EXPECT_TRUE(frame.ok()) << n << ": " << (frame.ok() ? "" : frame.error());
    if (!frame.ok()) return -1.0;
    EXPECT_EQ(frame->pixels.size(), kW * kH * 4u);
    return mean_red(frame->pixels);
  };

  auto s0 = Snapshot::now();
  EXPECT_NEAR(at(10), goldens_[10], kTolerance);
  auto s1 = Snapshot::now().since(s0);
  EXPECT_EQ(s1.opens, 1u);
  EXPECT_EQ(s1.seeks, 1u);  // the open's seek to its start frame

  auto s2 = Snapshot::now();
  EXPECT_NEAR(at(191), goldens_[191], kTolerance);  // 191 - 11 = 180 frames ahead: decoded forward
  auto d2 = Snapshot::now().since(s2);
  EXPECT_EQ(d2.opens, 0u);
  EXPECT_EQ(d2.seeks, 0u);
  EXPECT_EQ(d2.frames, 181u);

  auto s3 = Snapshot::now();
  EXPECT_NEAR(at(192), goldens_[192], kTolerance);  // 192 is now the position: read on
  EXPECT_EQ(Snapshot::now().since(s3).seeks, 0u);

  // Jumps beyond the skip window and backwards seek.
  dec::Decoder d_far(std::make_shared<FrameCache>());
  ASSERT_TRUE(d_far.decode_frame(path, 10 / 30.0, 30, kW, kH, false).ok());
  auto s4 = Snapshot::now();
  auto far = d_far.decode_frame(path, 192 / 30.0, 30, kW, kH, false);
  ASSERT_TRUE(far.ok()) << far.error();
  EXPECT_NEAR(mean_red(far->pixels), goldens_[192], kTolerance);
  EXPECT_EQ(Snapshot::now().since(s4).seeks, 1u);
  auto back = d_far.decode_frame(path, 5 / 30.0, 30, kW, kH, false);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_NEAR(mean_red(back->pixels), goldens_[5], kTolerance);
  EXPECT_EQ(Snapshot::now().since(s4).seeks, 2u);
  EXPECT_EQ(Snapshot::now().since(s4).opens, 0u);

  // A cache hit decodes nothing.
  auto s5 = Snapshot::now();
  EXPECT_NEAR(at(191), goldens_[191], kTolerance);
  auto d5 = Snapshot::now().since(s5);
  EXPECT_EQ(d5.frames, 0u);
  EXPECT_EQ(d5.opens, 0u);

  // Through the tool.
  for (int n : {0, 60, 218}) EXPECT_NEAR(at(n, true), goldens_[n], kTolerance) << n;

  // Clearing forces a reopen.
  d.clear_caches();
  EXPECT_FALSE(d.has_session());
  auto s6 = Snapshot::now();
  EXPECT_NEAR(at(191), goldens_[191], kTolerance);
  EXPECT_EQ(Snapshot::now().since(s6).opens, 1u);
}

TEST_F(GreyVideo, SessionIsReplacedOrKept) {
  auto d = fresh_decoder();
  const std::string path = video_.string();
  nd::DecodeSessionKey key{path, kW, kH, 30000};
  ASSERT_TRUE(d.decode_frame_with_session(key, 0, kW * kH * 4).ok());

  // Opening another file fails: the session held so far stays and keeps its position.
  auto s0 = Snapshot::now();
  nd::DecodeSessionKey missing{(*dir_ / "missing.mp4").string(), kW, kH, 30000};
  auto failed = d.decode_frame_with_session(missing, 0, kW * kH * 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("Failed to open " + missing.path + ": No such file or directory", 0), 0u)
      << failed.error();
  auto next = d.decode_frame_with_session(key, 1, kW * kH * 4);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(Snapshot::now().since(s0).opens, 0u);

  // Another size is another key.
  nd::DecodeSessionKey wide{path, 64, 48, 30000};
  auto other = d.decode_frame_with_session(wide, 2, 64 * 48 * 4);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->size(), 64u * 48 * 4);
  EXPECT_EQ(Snapshot::now().since(s0).opens, 1u);
}

TEST_F(GreyVideo, EndOfStreamThenSeekRecovers) {
  auto d = fresh_decoder();
  nd::DecodeSessionKey key{video_.string(), kW, kH, 30000};
  ASSERT_TRUE(d.decode_frame_with_session(key, 210, kW * kH * 4).ok());
  auto last = d.decode_frame_with_session(key, 218, kW * kH * 4);
  ASSERT_TRUE(last.ok()) << last.error();
  EXPECT_NEAR(mean_red(*last), goldens_[218], kTolerance);
  for (int i = 0; i < 2; ++i) {
    auto past = d.decode_frame_with_session(key, 219, kW * kH * 4);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), "End of video stream reached");
  }
  auto again = d.decode_frame_with_session(key, 5, kW * kH * 4);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NEAR(mean_red(*again), goldens_[5], kTolerance);

  // Through decode_frame, both paths fail past the end.
  auto both = d.decode_frame(video_.string(), 20.0, 30, kW, kH, false);
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().rfind("Both native and CLI decode failed. Native: End of video stream reached. CLI: ", 0), 0u)
      << both.error();
}

TEST(FrameDecoder, MpegTsWithStartOffsetGivesTheSameFrameOnEveryPath) {
  TempDir dir;
  fs::path mp4 = dir / "grey.mp4", ts = dir / "grey.ts";
  // Every frame a key frame, so that a seek in the transport stream lands exactly.
  make_grey_video(mp4, "-g 1");
  fx::ffmpeg("-i '" + mp4.string() + "' -c copy -f mpegts '" + ts.string() + "'");
  std::string probe = sh_output("ffprobe -v error -show_entries stream=start_time -of csv=p=0 '" + ts.string() + "'");
  ASSERT_GT(std::stod(probe), 1.0) << probe;

  const std::string path = ts.string();
  auto goldens = golden_means(mp4, {0, 45, 100});
  for (int n : {0, 45, 100}) {
    double golden = goldens[n];
    dec::Decoder seek_first(std::make_shared<FrameCache>());
    auto sought = seek_first.decode_frame(path, n / 30.0, 30, kW, kH, false);
    ASSERT_TRUE(sought.ok()) << sought.error();
    EXPECT_NEAR(mean_red(sought->pixels), golden, kTolerance) << "seek " << n;

    dec::Decoder skip_from_zero(std::make_shared<FrameCache>());
    ASSERT_TRUE(skip_from_zero.decode_frame(path, 0, 30, kW, kH, false).ok());
    auto skipped = skip_from_zero.decode_frame(path, n / 30.0, 30, kW, kH, false);
    ASSERT_TRUE(skipped.ok()) << skipped.error();
    EXPECT_NEAR(mean_red(skipped->pixels), golden, kTolerance) << "skip " << n;

    dec::Decoder tool(std::make_shared<FrameCache>());
    auto cli = tool.decode_frame(path, n / 30.0, 30, kW, kH, true);
    ASSERT_TRUE(cli.ok()) << cli.error();
    EXPECT_NEAR(mean_red(cli->pixels), golden, kTolerance) << "cli " << n;
  }
}

// A transport stream with B-frames and a key frame every 10 frames: its demuxer seeks
// by byte position and can land after the key frame the target needs. Seeking and
// skipping must answer the frame at the target, never a later one; with and without a
// start offset. (The ffmpeg tool's own input seek shares the demuxer's miss on such a
// file, so it is no reference here.)
TEST(FrameDecoder, MpegTsWithBFramesSeeksToTheFrameAtTheTarget) {
  TempDir dir;
  fs::path mp4 = dir / "grey.mp4";
  // qp 1: near-lossless but, unlike qp 0, with B-frames.
  make_grey_video(mp4, "-g 10 -bf 3 -x264-params b-adapt=0:scenecut=0 -qp 1");
  std::string reordered = sh_output("ffprobe -v error -select_streams v -show_entries packet=pts,dts -of csv=p=0 '" +
                                    mp4.string() + "' | awk -F, '$1 != $2' | head -1");
  ASSERT_FALSE(reordered.empty()) << "the fixture has no B-frames";

  const std::vector<int> targets = {30, 60, 105, 150};
  auto goldens = golden_means(mp4, targets);
  struct Variant {
    const char* name;
    const char* muxer_options;
  };
  for (const auto& v : {Variant{"offset.ts", ""}, Variant{"zero.ts", "-muxdelay 0 -muxpreload 0"}}) {
    fs::path ts = dir / v.name;
    fx::ffmpeg("-i '" + mp4.string() + "' -c copy " + v.muxer_options + " -f mpegts '" + ts.string() + "'");
    const std::string path = ts.string();
    dec::Decoder skipping(std::make_shared<FrameCache>());
    ASSERT_TRUE(skipping.decode_frame(path, 0, 30, kW, kH, false).ok());
    for (int n : targets) {
      SCOPED_TRACE(std::string(v.name) + " frame " + std::to_string(n));
      const double time = n / 30.0;
      dec::Decoder seeking(std::make_shared<FrameCache>());
      auto sought = seeking.decode_frame(path, time, 30, kW, kH, false);
      ASSERT_TRUE(sought.ok()) << sought.error();
      EXPECT_NEAR(mean_red(sought->pixels), goldens[n], kTolerance) << "seek";

      auto skipped = skipping.decode_frame(path, time, 30, kW, kH, false);
      ASSERT_TRUE(skipped.ok()) << skipped.error();
      EXPECT_NEAR(mean_red(skipped->pixels), goldens[n], kTolerance) << "skip";

    }
    // Seeks backwards within one session, from the last target to the first.
    dec::Decoder backwards(std::make_shared<FrameCache>());
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
      auto frame = backwards.decode_frame(path, *it / 30.0, 30, kW, kH, false);
      ASSERT_TRUE(frame.ok()) << frame.error();
      EXPECT_NEAR(mean_red(frame->pixels), goldens[*it], kTolerance) << v.name << " backwards to " << *it;
    }
  }
}

namespace {

// Frame n of these videos shows its own number: the top half a flat grey level for
// n / 20, the bottom half one for n % 20 (luma 20 + 10k), so a decoded frame tells
// which frame it is whatever the tool that seeks to it. 30 fps, 300 frames.
constexpr int kNumberedFrames = 300;

void make_numbered_video(const fs::path& out, const std::string& options) {
  fx::ffmpeg("-f lavfi -i \"color=c=black:s=64x48:r=30:d=10,format=yuv420p,geq=lum='if(lt(Y\\,24)\\,"
             "20+10*trunc(N/20)\\,20+10*mod(N\\,20))':cb=128:cr=128\" -c:v libx264 -qp 1 -pix_fmt yuv420p " +
             options + " '" + out.string() + "'");
}

// The number a decoded kW x kH frame shows, or -1 when a half is no clean level.
template <class Bytes>
int frame_number(const Bytes& rgba) {
  if (rgba.size() != std::size_t(kW) * kH * 4) return -1;
  // Rows well inside each half, away from the edge the scaler blends.
  auto digit = [&](std::uint32_t first_row, std::uint32_t last_row) {
    double sum = 0;
    for (std::uint32_t y = first_row; y <= last_row; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) sum += rgba[(std::size_t(y) * kW + x) * 4];
    double red = sum / ((last_row - first_row + 1) * kW);
    double luma = red * 219.0 / 255.0 + 16.0;  // limited range back from full-range RGB
    double k = std::round((luma - 20.0) / 10.0);
    return std::abs(luma - (20.0 + 10.0 * k)) <= 3.5 && k >= 0 && k < 20 ? static_cast<int>(k) : -100;
  };
  int high = digit(3, kH / 2 - 4), low = digit(kH / 2 + 3, kH - 4);
  return high < 0 || low < 0 ? -1 : high * 20 + low;
}

struct NumberedTsCase {
  const char* test_name;
  const char* file_name;
  const char* encoder_options;
};

// One transport stream per case; key frame every 30 frames, and ffmpeg's default start
// offset (1.4 s and more).
class NumberedTs : public ::testing::TestWithParam<NumberedTsCase> {
 protected:
  void SetUp() override {
    video_ = dir_ / GetParam().file_name;
    make_numbered_video(video_, std::string(GetParam().encoder_options) + " -f mpegts");
  }

  // The first 41 frames and the last 40, in order.
  static std::vector<int> targets() {
    std::vector<int> t;
    for (int n = 0; n <= 40; ++n) t.push_back(n);
    for (int n = kNumberedFrames - 40; n < kNumberedFrames; ++n) t.push_back(n);
    return t;
  }

  TempDir dir_;
  fs::path video_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(WithAndWithoutBFrames, NumberedTs,
                         ::testing::Values(NumberedTsCase{"BFrames", "bframes.ts", "-g 30 -bf 3 -x264-params b-adapt=0:scenecut=0"},
                                           NumberedTsCase{"NoBFrames", "plain.ts", "-g 30 -bf 0 -x264-params scenecut=0"}),
                         [](const auto& info) { return std::string(info.param.test_name); });

// Every frame of a transport stream decodes to its own number, from the first frame
// (before the stream's second key frame) to the last (after its last key frame, where
// the decoder is drained): through fresh sessions, reads in order, seeks backwards, and
// the command in process and in a tool session.
TEST_P(NumberedTs, EveryFrameDecodesToItsOwnNumber) {
  const char* name = GetParam().file_name;
  const std::string path = video_.string();
  std::string probe = sh_output("ffprobe -v error -select_streams v -count_frames -show_entries "
                                "stream=nb_read_frames,start_time -of csv=p=0 '" + path + "'");
  ASSERT_EQ(probe.substr(probe.find(',') + 1, 3), "300") << probe;
  ASSERT_GT(std::stod(probe), 1.0) << probe;
  const std::vector<int> forward = targets();
  const std::vector<int> backward(forward.rbegin(), forward.rend());

  auto expect_numbers = [&](const char* how, const std::vector<int>& order, auto&& decode) {
    std::string wrong;
    for (int n : order) {
      auto got = decode(n);
      if (got != n) wrong += " " + std::to_string(n) + "->" + std::to_string(got);
    }
    EXPECT_EQ(wrong, "") << name << ", " << how << " (frame->decoded number, -2 for an error)";
  };
  auto in_process = [&](dec::Decoder& d, int n) {
    auto frame = d.decode_frame(path, n / 30.0, 30, kW, kH, false);
    if (!frame.ok()) ADD_FAILURE() << n << ": " << frame.error();
    return frame.ok() ? frame_number(frame->pixels) : -2;
  };

  expect_numbers("fresh sessions", forward, [&](int n) {
    dec::Decoder d(std::make_shared<FrameCache>());
    return in_process(d, n);
  });
  dec::Decoder reading(std::make_shared<FrameCache>());
  expect_numbers("reads in order", forward, [&](int n) { return in_process(reading, n); });
  dec::Decoder seeking(std::make_shared<FrameCache>());
  expect_numbers("seeks backwards", backward, [&](int n) { return in_process(seeking, n); });

  TestCore t;
  expect_numbers("the command, backwards", backward, [&](int n) {
    Reply r = t.call("decode_video_frame", {{"filePath", path}, {"time", n / 30.0}, {"width", kW}, {"height", kH}});
    if (r.is_error()) {
      ADD_FAILURE() << n << ": " << r.error_message();
      return -2;
    }
    return frame_number(Json::parse(r.text).get<std::vector<std::uint8_t>>());
  });

  // The same through a tessaline-invoke session, as the channel answers it.
  TempDir home;
  ToolSession session(home);
  const std::vector<int> sample = {299, 273, 271, 40, 29, 1, 0};
  expect_numbers("a tool session, backwards", sample, [&](int n) {
    Json line{{"cmd", "decode_video_frame"},
              {"args", {{"filePath", path}, {"time", n / 30.0}, {"width", kW}, {"height", kH}}}};
    Json answer = session.answer(line.dump());
    if (!answer.contains("ok")) {
      ADD_FAILURE() << n << ": " << answer.dump();
      return -2;
    }
    return frame_number(answer["ok"].get<std::vector<std::uint8_t>>());
  });

  // Past the last frame there is none.
  dec::Decoder past(std::make_shared<FrameCache>());
  nd::DecodeSessionKey key{path, kW, kH, 30000};
  ASSERT_TRUE(past.decode_frame_with_session(key, kNumberedFrames - 1, kW * kH * 4).ok());
  auto after = past.decode_frame_with_session(key, kNumberedFrames, kW * kH * 4);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "End of video stream reached");
}

// Frame threading changes how many frames are decoded at once, never the frames: a
// session with one thread and one with several answer the same bytes through reads,
// skips and seeks.
TEST(FrameDecoder, ThreadedDecodingGivesTheOneThreadFrames) {
  EXPECT_GE(nd::default_decoder_threads(), 1);
  EXPECT_LE(nd::default_decoder_threads(), 8);

  TempDir dir;
  fs::path video = dir / "pattern.mp4";
  fx::ffmpeg("-f lavfi -i testsrc2=duration=4:size=320x180:rate=30 -c:v libx264 -g 30 -bf 3 -pix_fmt yuv420p '" +
             video.string() + "'");
  const std::size_t length = 320 * 180 * 4;
  nd::DecodeSessionKey key{video.string(), 320, 180, 30000};
  auto one = nd::NativeDecodeSession::open(key, 0, length, 1);
  auto many = nd::NativeDecodeSession::open(key, 0, length, 4);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(many.ok()) << many.error();
  struct Step {
    enum { kRead, kSkip, kSeek } kind;
    std::int64_t target;
  };
  const std::vector<Step> steps = {{Step::kRead, 0},  {Step::kRead, 0},  {Step::kSkip, 20}, {Step::kRead, 0},
                                   {Step::kSeek, 95}, {Step::kRead, 0},  {Step::kSeek, 3},  {Step::kRead, 0},
                                   {Step::kRead, 0},  {Step::kSeek, 119}, {Step::kRead, 0}, {Step::kSeek, 61},
                                   {Step::kSkip, 75}, {Step::kRead, 0}};
  int compared = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("position " + std::to_string((*one)->position()) + " target " + std::to_string(step.target));
    if (step.kind == Step::kSkip) {
      ASSERT_TRUE((*one)->skip_to(step.target).ok());
      ASSERT_TRUE((*many)->skip_to(step.target).ok());
    } else if (step.kind == Step::kSeek) {
      ASSERT_TRUE((*one)->seek_to(step.target).ok());
      ASSERT_TRUE((*many)->seek_to(step.target).ok());
    } else {
      auto a = (*one)->read_frame();
      auto b = (*many)->read_frame();
      ASSERT_TRUE(a.ok()) << a.error();
      ASSERT_TRUE(b.ok()) << b.error();
      EXPECT_TRUE(*a == *b);
      ++compared;
    }
    EXPECT_EQ((*one)->position(), (*many)->position());
  }
  EXPECT_EQ(compared, 8);
}

TEST(FrameDecoder, FrameSizeChangeMidStreamIsRefused) {
  TempDir dir;
  fs::path a = dir / "a.ts", b = dir / "b.ts", joined = dir / "joined.ts";
  fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=64x48:rate=30 -c:v libx264 -g 30 -f mpegts '" + a.string() + "'");
  fx::ffmpeg("-f lavfi -i testsrc=duration=1:size=96x72:rate=30 -c:v libx264 -g 30 -f mpegts '" + b.string() + "'");
  ASSERT_EQ(sh("cat '" + a.string() + "' '" + b.string() + "' > '" + joined.string() + "'"), 0);

  dec::Decoder d(std::make_shared<FrameCache>());
  nd::DecodeSessionKey key{joined.string(), kW, kH, 30000};
  ASSERT_TRUE(d.decode_frame_with_session(key, 0, kW * kH * 4).ok());
  std::string error;
  for (int n = 1; n < 60 && error.empty(); ++n) {
    auto frame = d.decode_frame_with_session(key, n, kW * kH * 4);
    if (!frame.ok()) error = frame.error();
  }
  EXPECT_EQ(error, "Failed to scale frame: Input changed");
}

TEST(FrameDecoder, CommandErrorsAndTheFallbackLine) {
  TestCore t;
  TempDir dir;
  fs::path text = dir / "notes.txt";
  write_file(text, "not a video\n");

  ::testing::internal::CaptureStderr();
  std::string both = t.error("decode_video_frame", {{"filePath", text.string()}, {"time", 1.5}, {"width", 8}, {"height", 8}});
  std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(both.rfind("Both native and CLI decode failed. Native: Failed to open " + text.string() +
                           ": Invalid data found when processing input. CLI: ffmpeg CLI decode failed: ",
                       0),
            0u)
      << both;
  EXPECT_NE(stderr_text.find("[decoder] Native decode failed for " + text.string() +
                             " at t=1.500: Failed to open " + text.string() +
                             ": Invalid data found when processing input, trying CLI fallback\n"),
            std::string::npos)
      << stderr_text;

  auto args = [&](std::uint32_t w, std::uint32_t h) {
    return Json{{"filePath", text.string()}, {"time", 0}, {"width", w}, {"height", h}};
  };
  EXPECT_EQ(t.error("decode_video_frame", args(0, 10)), "Invalid target frame size");
  EXPECT_EQ(t.error("decode_video_frame", args(9000, 10)),
            "Frame size 9000x10 exceeds the limit of 8192 pixels per side and 16777216 pixels");
  EXPECT_EQ(t.error("decode_video_frame", args(8192, 4096)),
            "Frame size 8192x4096 exceeds the limit of 8192 pixels per side and 16777216 pixels");
  EXPECT_EQ(t.error("decode_video_frame", {{"filePath", "x.mp4"}, {"time", 0}, {"width", 1}, {"height", 1}}),
            "Source path must be absolute");

  // With forceCli a failing tool gives its own message.
  fs::path fake = dir / "ffmpeg";
  write_file(fake, "#!/bin/sh\necho broken tool >&2\nexit 3\n");
  fs::permissions(fake, fs::perms::owner_all);
  t.host.set_executable_path(dir / "tessaline");
  Json cli = args(8, 8);
  cli["forceCli"] = true;
  EXPECT_EQ(t.error("decode_video_frame", cli), "ffmpeg CLI decode failed: broken tool\n");
}

// Through tessaline-invoke a frame's answer is written and sent a piece at a time; the
// line is exactly {"ok": the answer's text in process}: for a frame of several pieces,
// the same frame again from the cache, a frame of exactly one piece (128 x 128) and a
// single pixel. The next answer stays in step.
TEST_F(GreyVideo, ToolSessionSendsTheAnswerTextOfTheCommandInProcess) {
  TestCore t;
  TempDir home;
  ToolSession session(home);
  struct Case {
    std::uint32_t width, height;
    double time;
  };
  for (const Case& c : {Case{320, 240, 2.0}, Case{320, 240, 2.0}, Case{128, 128, 6.0}, Case{1, 1, 0.5}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.time));
    Json args{{"filePath", video_.string()}, {"time", c.time}, {"width", c.width}, {"height", c.height}};
    Reply in_process = t.call("decode_video_frame", args);
    ASSERT_FALSE(in_process.is_error()) << in_process.error_message();
    ASSERT_EQ(Json::parse(in_process.text).size(), std::size_t(c.width) * c.height * 4);
    session.write(Json{{"cmd", "decode_video_frame"}, {"args", args}}.dump() + "\n");
    auto line = session.line();
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(*line == "{\"ok\":" + in_process.text + "}") << line->substr(0, 200);
  }
  EXPECT_EQ(session.answer(R"({"cmd":"ping"})"), Json({{"ok", "pong"}}));
}

// A decoded frame is shared with the cache: a hit answers the same frame without a
// decode, a frame held past clear_caches stays whole, and the next request decodes a
// new frame with the same bytes. The frame of one's own (decode_frame) is a copy.
TEST_F(GreyVideo, DecodedFramesAreSharedWithTheCache) {
  auto d = fresh_decoder();
  const std::string path = video_.string();
  auto first = d.decode_shared_frame(path, 2.0, 30, kW, kH, false);
  ASSERT_TRUE(first.ok()) << first.error();
  const renderer::types::PixelBuffer bytes = (*first)->pixels;
  EXPECT_NEAR(mean_red(bytes), goldens_[60], kTolerance);

  auto before = Snapshot::now();
  auto hit = d.decode_shared_frame(path, 2.0, 30, kW, kH, false);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, *first);
  EXPECT_EQ(Snapshot::now().since(before).frames, 0u);
  auto own = d.decode_frame(path, 2.0, 30, kW, kH, false);
  ASSERT_TRUE(own.ok());
  EXPECT_NE(own->pixels.data(), (*first)->pixels.data());
  EXPECT_EQ(own->pixels, bytes);

  d.clear_caches();
  EXPECT_EQ((*first)->pixels, bytes);
  auto again = d.decode_shared_frame(path, 2.0, 30, kW, kH, false);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *first);
  EXPECT_EQ((*again)->pixels, bytes);
  EXPECT_EQ(Snapshot::now().since(before).opens, 1u);
}

TEST_F(GreyVideo, CommandAnswersTheBytesAndClearsCaches) {
  TestCore t;
  const fs::path& video = video_;
  Json args{{"filePath", video.string()}, {"time", 2.0}, {"width", kW}, {"height", kH}};
  Json bytes = t.ok("decode_video_frame", args);
  ASSERT_TRUE(bytes.is_array());
  ASSERT_EQ(bytes.size(), kW * kH * 4);
  std::vector<std::uint8_t> rgba = bytes.get<std::vector<std::uint8_t>>();
  EXPECT_NEAR(mean_red(rgba), goldens_[60], kTolerance);
  EXPECT_EQ(rgba[3], 255);

  auto before = Snapshot::now();
  EXPECT_EQ(t.ok("decode_video_frame", args), bytes);
  EXPECT_EQ(Snapshot::now().since(before).opens, 0u);
  EXPECT_TRUE(t.ok("clear_render_caches").is_null());
  EXPECT_EQ(t.ok("decode_video_frame", args), bytes);
  EXPECT_EQ(Snapshot::now().since(before).opens, 1u);
}
