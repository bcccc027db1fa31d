// The player on real libmpv against videos whose every frame shows its own number:
// a seek or a frame step lands on the frame of the time asked for, and the position
// and duration the player reports count from the file's first frame, whatever the
// container and the stream's start time.
#include "mpv/player.hpp"

#include <cmath>

#include "mpv_fixture.hpp"

namespace tessaline::mpv::player {
namespace {

using namespace tessaline::mpv::testing;

constexpr int kFps = 25;
constexpr int kSeconds = 12;
constexpr std::uint32_t kW = 64, kH = 48;
// The levels a half of a frame can show: frames up to 25 s are told apart.
constexpr int kDigits = 25, kLevelStep = 8;

// Frame n shows a flat grey level for n / 25 in its top half and one for n % 25 in its
// bottom half (luma 20 + 8k). Key frames every 10 s, three B-frames between
// references, and a tone, as a camera or a broadcast recording has them.
// `large` scales it up to 640 x 480 with grain, for the packets and decoding time of
// a real recording.
void make_numbered_video(const fs::path& out, const std::string& muxer, int seconds, bool large = false) {
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i \"color=c=black:s=64x48:r=25:d=" + std::to_string(seconds) +
      ",format=yuv420p,geq=lum='if(lt(Y\\,24)\\,20+8*trunc(N/25)\\,20+8*mod(N\\,25))':cb=128:cr=128" +
      (large ? ",scale=640:480:flags=neighbor,noise=alls=4:allf=t" : "") + "\" "
      "-f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
      " -c:v libx264 " + (large ? "-preset ultrafast -crf 16" : "-qp 1") + " -pix_fmt yuv420p -g 250 -bf 3 -x264-params b-adapt=0:scenecut=0 -c:a aac -shortest " +
      muxer + " '" + out.string() + "'";
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// The number a kW x kH frame shows, or -1 when a half is no clean level.
int frame_number(const std::vector<std::uint8_t>& frame) {
  if (frame.size() != 8 + std::size_t(kW) * kH * 4) return -1;
  const std::uint8_t* rgba = frame.data() + 8;
  auto digit = [&](std::uint32_t first_row, std::uint32_t last_row) {
    double sum = 0;
    for (std::uint32_t y = first_row; y <= last_row; ++y)
      for (std::uint32_t x = 0; x < kW; ++x) sum += rgba[(std::size_t(y) * kW + x) * 4];
    double red = sum / ((last_row - first_row + 1) * kW);
    double luma = red * 219.0 / 255.0 + 16.0;
    double k = std::round((luma - 20.0) / kLevelStep);
    return std::abs(luma - (20.0 + kLevelStep * k)) <= 3.0 && k >= 0 && k < kDigits ? static_cast<int>(k) : -100;
  };
  int high = digit(3, kH / 2 - 4), low = digit(kH / 2 + 3, kH - 4);
  return high < 0 || low < 0 ? -1 : high * kDigits + low;
}

double stream_start_time(const fs::path& video) {
  std::string out = sh_output("ffprobe -v error -select_streams v -show_entries stream=start_time -of csv=p=0 '" +
                              video.string() + "'");
  return std::stod(out);
}

struct Container {
  const char* name;
  const char* file;
  const char* muxer;
  double start_time;  // of the video stream, as ffprobe reads it
};

void PrintTo(const Container& c, std::ostream* os) { *os << c.file; }

class NumberedFrames : public ::testing::TestWithParam<Container> {
 protected:
  void SetUp() override {
    video_ = dir_.path() / GetParam().file;
    make_numbered_video(video_, GetParam().muxer, seconds(), large());
    ASSERT_NEAR(stream_start_time(video_), GetParam().start_time, 0.005);
    std::vector<MpvOption> options = kHeadless;
    if (!audio()) options.push_back({"aid", "no"});
    auto p = MpvPlayer::create(options);
    ASSERT_TRUE(p.ok()) << p.error();
    player_ = std::move(p).value();
    ASSERT_TRUE(player_->start_event_loop(host_).ok());
    ASSERT_TRUE(player_->set_property_flag(true).ok());
    ASSERT_TRUE(player_->load_file(video_.string()).ok());
    ASSERT_TRUE(wait_for(host_, "mpv:playback-restart"));
  }

  virtual int seconds() const { return kSeconds; }
  virtual bool large() const { return false; }
  // Without it the player plays the video alone, as the app does on a machine with no
  // sound device: its seeks restart as soon as a frame is there.
  virtual bool audio() const { return true; }

  // The number of the frame the player shows once it has settled after a seek: its
  // frames may reach the renderer after the restart, each announced by a render update.
  int shown_frame(int expected) {
    int got = -2;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t updates = named(host_.events(), "mpv:render-update").size();
    for (;;) {
      auto frame = player_->render_frame(kW, kH);
      if (!frame.ok()) return -2;
      got = frame_number(*frame);
      if (got == expected || std::chrono::steady_clock::now() > deadline) return got;
      // A later frame is announced; without one within a second, the picture stands.
      if (!wait_until(host_, [&](const auto& ev) { return named(ev, "mpv:render-update").size() > updates; }, 1000))
        return got;
      updates = named(host_.events(), "mpv:render-update").size();
    }
  }

  // Seeks to frame n's time and answers "" or what went wrong.
  std::string seek_to(int n) {
    host_.clear_events();
    if (auto s = player_->seek(double(n) / kFps); !s) return "seek failed: " + s.error();
    if (!wait_for(host_, "mpv:playback-restart")) return "no restart";
    std::string wrong;
    if (int got = shown_frame(n); got != n) wrong += " picture " + std::to_string(got);
    auto pos = player_->get_time_pos();
    if (!pos.ok()) return wrong + " no position: " + pos.error();
    if (std::abs(*pos - double(n) / kFps) > 0.5 / kFps) wrong += " position " + std::to_string(*pos);
    return wrong;
  }

  TempDir dir_;
  fs::path video_;
  TestHost host_;
  std::unique_ptr<MpvPlayer> player_;
};

INSTANTIATE_TEST_SUITE_P(Containers, NumberedFrames,
                         ::testing::Values(Container{"Mp4", "numbered.mp4", "-movflags +faststart", 0.0},
                                           // ffmpeg's own start offset: 1.4 s, plus two frames of B-frame delay.
                                           Container{"TransportStream", "numbered.ts", "-f mpegts", 1.48},
                                           Container{"TransportStreamLateStart", "late.ts", "-f mpegts -output_ts_offset 600", 601.4}),
                         [](const auto& info) { return std::string(info.param.name); });

// An indexed container seeks to the key frame before the time; one without an index
// is sent back by more than the stretch between its key frames (10 s) from the start.
TEST_P(NumberedFrames, SeeksStartFromFurtherBackOnlyWithoutAnIndex) {
  const detail::VideoTimes times = detail::video_times(video_.string());
  if (std::string(GetParam().muxer).find("mpegts") == std::string::npos) {
    EXPECT_EQ(times.seek_backoff, 0.0);
  } else {
    EXPECT_GT(times.seek_backoff, 10.0);
    EXPECT_LT(times.seek_backoff, 12.0);
  }
  EXPECT_NEAR(times.last_frame, kSeconds - 1.0 / kFps, 0.5 / kFps);
}

TEST_P(NumberedFrames, OpensAtTheFirstFrameWithTheFilesDuration) {
  ASSERT_TRUE(wait_for(host_, "mpv:duration"));
  // From the first frame: the MPEG-TS's sound starts an audio packet before it, and that time is not counted.
  EXPECT_NEAR(std::stod(named(host_.events(), "mpv:duration").back().payload), kSeconds, 0.5 / kFps);
  auto pos = player_->get_time_pos();
  ASSERT_TRUE(pos.ok()) << pos.error();
  EXPECT_NEAR(*pos, 0.0, 0.5 / kFps);
  EXPECT_EQ(shown_frame(0), 0);
}

// Seeks across the key frame at 10 s, into the stretch after the last key frame, back
// to the start, and single frame steps each way, as the preview's controls send them.
TEST_P(NumberedFrames, SeeksAndFrameStepsLandOnTheFrameOfTheTime) {
  std::vector<std::pair<std::string, int>> moves;
  for (int n : {125, 37, 249, 250, 251, 262, 299, 200, 13, 1, 0}) moves.emplace_back("seek", n);
  for (int from : {100, 248, 290}) {
    moves.emplace_back("seek", from);
    for (int i = 1; i <= 3; ++i) moves.emplace_back("step", from + i);
    for (int i = 2; i >= 0; --i) moves.emplace_back("step back", from + i);
  }
  std::string wrong;
  for (const auto& [how, n] : moves)
    if (std::string w = seek_to(n); !w.empty()) wrong += "\n  " + how + " to " + std::to_string(n) + ":" + w;
  EXPECT_EQ(wrong, "") << GetParam().file;
}

// A video of a real recording's size with a key frame after the middle of a stretch
// between two others (24 s, key frames at 0, 10 and 20 s), played without sound.
class NumberedFramesLong : public NumberedFrames {
 protected:
  int seconds() const override { return 24; }
  bool large() const override { return true; }
  bool audio() const override { return false; }
};

INSTANTIATE_TEST_SUITE_P(Containers, NumberedFramesLong,
                         ::testing::Values(Container{"Mp4", "long.mp4", "-movflags +faststart", 0.0},
                                           Container{"TransportStream", "long.ts", "-f mpegts", 1.48}),
                         [](const auto& info) { return std::string(info.param.name); });

// A click on the progress bar as the preview sends it: a seek to the still frame's
// time, then the clicked time once for each pointer event of the press, each sent as
// soon as the one before returns. The page takes every position reported other than
// a target it sent for the player having moved on its own, and moves its clock there.
TEST_P(NumberedFramesLong, ClickOnTheProgressBarLandsOnTheFrameClicked) {
  constexpr double kClicked = 15.0;  // between the key frames at 10 and 20 s
  host_.clear_events();
  ASSERT_TRUE(player_->seek(0.0).ok());
  for (int pause_ms : {10, 25, 200, 125, 375}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    ASSERT_TRUE(player_->seek(kClicked).ok());
  }
  // The landing is reported once the seek has settled on its frame, after any sends
  // from further back; any stray position would come before it or soon after.
  auto at = [](const Event& e) { return std::stod(e.payload); };
  EXPECT_TRUE(wait_until(host_, [&](const auto& ev) {
    for (const auto& e : named(ev, "mpv:time-pos"))
      if (std::abs(at(e) - kClicked) <= 0.5 / kFps) return true;
    return false;
  }));
  auto reports = [](const auto& ev) { return named(ev, "mpv:playback-restart").size() + named(ev, "mpv:time-pos").size(); };
  for (int i = 0; i < 30; ++i) {
    const std::size_t seen = reports(host_.events());
    if (!wait_until(host_, [&](const auto& ev) { return reports(ev) > seen; }, 1000)) break;
  }
  std::string strays;
  for (const auto& e : named(host_.events(), "mpv:time-pos")) {
    if (std::abs(at(e)) > 0.5 / kFps && std::abs(at(e) - kClicked) > 0.5 / kFps) strays += " " + e.payload;
  }
  EXPECT_EQ(strays, "") << "positions reported other than the seeks' targets";
  auto pos = player_->get_time_pos();
  ASSERT_TRUE(pos.ok()) << pos.error();
  EXPECT_NEAR(*pos, kClicked, 0.5 / kFps);
  EXPECT_EQ(shown_frame(int(kClicked * kFps)), int(kClicked * kFps));
}

// The first seek into a freshly opened file, as a click on the progress bar makes it:
// every frame the player shows on its way is the one it stood on or the one clicked,
// never a key frame after the target that a seek from too close shows meanwhile.
TEST_P(NumberedFramesLong, FirstSeekIntoTheFileShowsNoFrameButTheClickedOne) {
  constexpr int kClicked = 15 * kFps;  // between the key frames at 10 and 20 s
  host_.clear_events();
  ASSERT_TRUE(player_->seek(double(kClicked) / kFps).ok());
  auto landed = [](const auto& ev) {
    for (const auto& e : named(ev, "mpv:time-pos"))
      if (std::abs(std::stod(e.payload) - double(kClicked) / kFps) <= 0.5 / kFps) return true;
    return false;
  };
  std::vector<int> shown;
  std::size_t updates = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 * kSlowTree);
  while (!landed(host_.events()) && std::chrono::steady_clock::now() < deadline) {
    if (!wait_until(host_, [&](const auto& ev) { return named(ev, "mpv:render-update").size() > updates || landed(ev); }, 1000))
      continue;
    updates = named(host_.events(), "mpv:render-update").size();
    auto frame = player_->render_frame(kW, kH);
    ASSERT_TRUE(frame.ok()) << frame.error();
    const int n = frame_number(*frame);
    if (shown.empty() || shown.back() != n) shown.push_back(n);
  }
  ASSERT_TRUE(landed(host_.events())) << "the seek's landing was never reported";
  EXPECT_EQ(shown_frame(kClicked), kClicked);
  std::string strays;
  for (int n : shown)
    if (n != 0 && n != kClicked) strays += " " + std::to_string(n);
  EXPECT_EQ(strays, "") << "frames shown on the way to the clicked one";
}

}  // namespace
}  // namespace tessaline::mpv::player
