// mpv_render_frame through the dispatcher, command to bytes, on a paused 1080p video,
// and the repack step alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "mpv/commands.hpp"
#include "support/test_host.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::testing;

// ready stays false when a checked setup step fails, and the benchmarks that need the player then
// skip. dir is declared before t so that the core is destroyed before the directory that holds its
// video.
struct Session {
  TempDir dir;
  TestCore t;
  bool ready = false;

  Session() {
    auto video = dir / "bench.mp4";
    if (sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=duration=2:size=1920x1080:rate=25 "
           "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + video.string() + "'") != 0)
      return;
    // Set before mpv_init so that the player starts with them: no audio device is needed, and
    // decoding stays in software.
    t.core.states().get<mpv::MpvState>().option_overrides = {{"ao", "null"}, {"hwdec", "no"}};
    if (t.call("mpv_init").is_error()) return;
    // Pausing before the load keeps the two-second clip from playing on while frames are being
    // measured.
    t.call("mpv_pause");
    if (t.call("mpv_load_file", {{"filePath", video.string()}}).is_error()) return;
    // libmpv loads files asynchronously, so a successful load command does not yet mean there is a
    // picture; this event does.
    ready = t.host.wait_for_event("mpv:playback-restart", 10000);
    // The first render builds libmpv's scaler: keep it out of the figures.
    for (auto size : {std::pair{1280, 720}, std::pair{1920, 1080}})
      t.call("mpv_render_frame", {{"width", size.first}, {"height", size.second}});
  }
};

// Built on the first call and shared by both render benchmarks. They call it before their timed
// loops, so encoding the clip and starting the player are not measured.
Session& session() {
  static Session s;
  return s;
}

void BM_RenderFrame(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) {
    state.SkipWithError("player did not start");
    return;
  }
  const Json args{{"width", state.range(0)}, {"height", state.range(1)}};
  for (auto _ : state) {
    Reply r = s.t.core.call("mpv_render_frame", args);
    // Only a reply of raw bytes counts as a frame; for any other kind the reply's text becomes the
    // skip message.
    if (r.kind != Reply::Kind::Bytes) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.bytes.data());
  }
  // Each reply is counted as 8 bytes plus four per pixel: 1280x720 gives 8 + 3,686,400 = 3,686,408
  // bytes.
  state.SetBytesProcessed(state.iterations() * (8 + state.range(0) * state.range(1) * 4));
}
BENCHMARK(BM_RenderFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// The player's render alone (no dispatcher, no worker hand-off), for comparison.
void BM_PlayerRenderFrame(benchmark::State& state) {
  auto& s = session();
  if (!s.ready) {
    state.SkipWithError("player did not start");
    return;
  }
  auto& mpv_state = s.t.core.states().get<mpv::MpvState>();
  // Calling the player directly bypasses the dispatcher, so the lock is taken here, once, outside
  // the timing. std::mutex is not recursive: nothing inside the loop may lock it again.
  std::lock_guard<std::mutex> lock(mpv_state.mutex);
  for (auto _ : state) {
    auto frame = mpv_state.player->render_frame(static_cast<std::uint32_t>(state.range(0)),
                                                static_cast<std::uint32_t>(state.range(1)));
    benchmark::DoNotOptimize(frame.ok());
  }
}
BENCHMARK(BM_PlayerRenderFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// Our share of a frame: the repack of libmpv's rgb0 rows into tight RGBA.
void BM_PackFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)), height = static_cast<std::uint32_t>(state.range(1));
  const std::size_t stride = mpv::player::detail::render_stride(width);
  // Rows lie stride bytes apart, so the buffer is sized by stride, not width * 4. Filling it here
  // also touches its memory before timing starts. No player is needed for this benchmark.
  std::vector<std::uint8_t> rgb0(stride * height, 0x7F);
  for (auto _ : state) {
    auto out = mpv::player::detail::pack_frame(rgb0.data(), stride, width, height);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * (8 + state.range(0) * state.range(1) * 4));
}
BENCHMARK(BM_PackFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
