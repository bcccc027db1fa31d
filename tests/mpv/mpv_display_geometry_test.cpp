// The player on videos shown otherwise than stored: turned by a display matrix (a
// phone's portrait clip) or coded with non-square pixels. At every size the preview
// asks for, landscape and portrait, paused, playing and stepped a frame, the player
// renders the picture as the file says it is shown, upright and unsqueezed: the same
// picture as ffmpeg's own frame fitted into that size. The player runs in a child
// process, so that a player that ends the process shows as a failure of this test.
#include "mpv/player.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "mpv_fixture.hpp"
#include "support/picture_fixtures.hpp"

namespace tessaline::mpv::player {
namespace {

using namespace tessaline::mpv::testing;
using namespace tessaline::testing::pictures;

constexpr int kFrame = 12;
constexpr double kTime = kFrame / double(kFps);

struct Size {
  std::uint32_t w, h;
};
const Size kSizes[] = {{640, 360}, {360, 640}, {1280, 720}, {720, 1280}};

std::string frame_file(const fs::path& dir, const std::string& when, Size s) {
  return (dir / (when + "-" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".rgba")).string();
}

// Renders until no newer frame is announced for a while: the frame a seek lands on may
// reach the renderer after the restart.
bool settle(MpvPlayer& player, TestHost& host) {
  for (int i = 0; i < 40; ++i) {
    const std::size_t updates = named(host.events(), "mpv:render-update").size();
    if (!player.render_frame(64, 64).ok()) return false;
    if (!wait_until(host, [&](const auto& ev) { return named(ev, "mpv:render-update").size() > updates; }, 500))
      return true;
  }
  return true;
}

bool render_all(MpvPlayer& player, const fs::path& dir, const std::string& when) {
  for (Size s : kSizes) {
    auto frame = player.render_frame(s.w, s.h);
    if (!frame.ok()) {
      std::fprintf(stderr, "render %ux%u failed: %s\n", s.w, s.h, frame.error().c_str());
      return false;
    }
    std::ofstream(frame_file(dir, when, s), std::ios::binary)
        .write(reinterpret_cast<const char*>(frame->data() + kFrameHeaderBytes), frame->size() - kFrameHeaderBytes);
  }
  return true;
}

bool seek_and_settle(MpvPlayer& player, TestHost& host, double seconds) {
  host.clear_events();
  if (!player.seek(seconds).ok() || !wait_for(host, "mpv:playback-restart")) return false;
  return settle(player, host);
}

// The child's whole life: open the video, then render every size paused at the frame,
// while playing, and one frame step on. Exit status 0 when everything rendered.
[[noreturn]] void render_in_child(const fs::path& video, const fs::path& dir) {
  int status = 1;
  {
    TestHost host;
    auto created = MpvPlayer::create(kHeadless);
    if (created.ok()) {
      MpvPlayer& player = **created;
      bool ok = player.start_event_loop(host).ok() && player.set_property_flag(true).ok() &&
                player.load_file(video.string()).ok() && wait_for(host, "mpv:playback-restart");
      ok = ok && seek_and_settle(player, host, kTime) && render_all(player, dir, "paused");
      if (ok) {
        ok = player.set_property_flag(false).ok();
        for (int i = 0; ok && i < 3; ++i) {
          ok = render_all(player, dir, "playing" + std::to_string(i));
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        ok = ok && player.set_property_flag(true).ok();
      }
      ok = ok && seek_and_settle(player, host, (kFrame + 1) / double(kFps)) && render_all(player, dir, "stepped");
      status = ok ? 0 : 2;
    }
  }
  std::fflush(stderr);
  _exit(status);
}

Picture read_frame(const std::string& file, Size s) {
  Picture p{int(s.w), int(s.h), {}};
  std::string bytes = read_file(file);
  p.rgba.assign(bytes.begin(), bytes.end());
  return p;
}

class PlayerDisplayGeometry : public ::testing::TestWithParam<Shape> {};

TEST_P(PlayerDisplayGeometry, RendersThePictureAsShownAtEverySize) {
  TempDir dir;
  const fs::path video = dir / "clip.mp4";
  make_video(GetParam(), video, 2.0);

  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) render_in_child(video, dir.path());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the player ended the process: "
                                 << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "?");
  ASSERT_EQ(WEXITSTATUS(status), 0);

  for (Size s : kSizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const Picture at = ffmpeg_fitted_frame(video, kTime, s.w, s.h);
    const Picture next = ffmpeg_fitted_frame(video, (kFrame + 1) / double(kFps), s.w, s.h);
    ASSERT_EQ(at.rgba.size(), std::size_t(s.w) * s.h * 4);
    struct Seen {
      std::string when;
      const Picture& like;
    };
    std::vector<Seen> seen = {{"paused", at}, {"stepped", next}};
    // While playing the frame moves on: only its number differs, a small part of it.
    for (int i = 0; i < 3; ++i) seen.push_back({"playing" + std::to_string(i), at});
    for (const Seen& k : seen) {
      const Picture got = read_frame(frame_file(dir.path(), k.when, s), s);
      const double same = mean_difference(got, k.like), turned = mean_difference(got, half_turned(k.like));
      EXPECT_LE(same, kSamePicture) << k.when << " (turned over: " << turned << ")";
      EXPECT_GT(turned, 3 * same) << k.when;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlayerDisplayGeometry, ::testing::ValuesIn(shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessaline::mpv::player
