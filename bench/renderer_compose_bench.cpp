// render_frame at 1920x1080 through the command channel: a blurred background made
// from the video, the video itself at 80 % and two text layers (one outlined), answered
// as JPEG bytes. Warm: frame and fonts cached (the usual case while a project's
// thumbnail is redrawn). Cold: the render caches emptied before every call, so the
// decode session is opened and the frame decoded again.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

struct Fixture {
  TempDir dir;
  std::string video = (dir / "hd.mp4").string();
  TestCore core;
  Json args;
  Fixture() {
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=duration=10:size=1920x1080:rate=30 "
           "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p '" + video + "'") != 0)
      std::fprintf(stderr, "fixture generation failed\n");
    auto transform = [](double scale, double x, double y) {
      return Json{{"scale", scale}, {"position", {{"x", x}, {"y", y}}}, {"rotate", 0}};
    };
    auto text = [&](const std::string& content, double size, double y, bool outlined) {
      Json t = {{"type", "text"},          {"content", content},     {"fontSize", size},
                {"fontFamily", "DejaVu Sans"}, {"color", "#ffffff"},     {"backgroundColor", outlined ? "" : "#00000099"},
                {"textAlign", "center"},   {"fontWeight", outlined ? "bold" : "normal"},
                {"fontStyle", "normal"},   {"startTime", 0},         {"duration", 10},
                {"transform", transform(1, 0, y)}, {"opacity", 1}};
      if (outlined) {
        t["strokeColor"] = "#000000";
        t["strokeWidth"] = 0.4;
      }
      return t;
    };
    Json scene = {
        {"width", 1920},
        {"height", 1080},
        {"fps", 30},
        {"duration", 10},
        {"background", {{"type", "blur"}, {"blurIntensity", 8}}},
        {"layers",
         Json::array({{{"type", "video"},
                       {"mediaId", "m1"},
                       {"filePath", video},
                       {"duration", 10},
                       {"timeOffset", 0},
                       {"trimStart", 0},
                       {"trimEnd", 0},
                       {"transform", transform(0.8, 0, 0)},
                       {"opacity", 1}},
                      text("And that is how the whole thing started, more or less", 5, 380, true),
                      text("Chapter one", 4, -420, false)})}};
    args = {{"scene", scene}, {"time", 2.5}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool render(benchmark::State& state) {
  Reply r = fixture().core.call("render_frame", fixture().args);
  if (r.is_error()) {
    state.SkipWithError(r.error_message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(r.text.data());
  return true;
}

void BM_RenderFrameWarm(benchmark::State& state) {
  if (!render(state)) return;  // fills the frame and font caches
  for (auto _ : state)
    if (!render(state)) break;
}
BENCHMARK(BM_RenderFrameWarm)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(5);

void BM_RenderFrameCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fixture().core.call("clear_render_caches");
    state.ResumeTiming();
    if (!render(state)) break;
  }
}
BENCHMARK(BM_RenderFrameCold)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
