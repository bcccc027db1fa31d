// mpv_render_frame through the dispatcher, command to bytes, on a paused 1080p video.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "mpv/commands.hpp"
#include "support/test_host.hpp"

namespace {

using namespace tessaline;
using namespace tessaline::testing;

struct Session {
  TempDir dir;
  TestCore t;
  bool ready = false;

  Session() {
    auto video = dir / "bench.mp4";
    if (sh("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=duration=2:size=1920x1080:rate=25 "
           "-c:v libx264 -preset veryfast -pix_fmt yuv420p '" + video.string() + "'") != 0)
      return;
    t.core.states().get<mpv::MpvState>().option_overrides = {{"ao", "null"}, {"hwdec", "no"}};
    if (t.call("mpv_init").is_error()) return;
    t.call("mpv_pause");
    if (t.call("mpv_load_file", {{"filePath", video.string()}}).is_error()) return;
    ready = t.host.wait_for_event("mpv:playback-restart", 10000);
    // The first render builds libmpv's scaler: keep it out of the figures.
    for (auto size : {std::pair{1280, 720}, std::pair{1920, 1080}})
      t.call("mpv_render_frame", {{"width", size.first}, {"height", size.second}});
  }
};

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
    if (r.kind != Reply::Kind::Bytes) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * (8 + state.range(0) * state.range(1) * 4));
}
BENCHMARK(BM_RenderFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
