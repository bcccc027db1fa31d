// get_video_info (the native probe) on a one-hour H.264/AAC MP4, made at start by
// looping a 10-second clip with stream copy.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "renderer/native_probe.hpp"
#include "lib/allocator.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

struct HourFile {
  TempDir dir;
  std::string path = (dir / "hour.mp4").string();
  HourFile() {
    std::string clip = (dir / "clip.mp4").string();
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=duration=10:size=320x240:rate=25 "
           "-f lavfi -i sine=duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
           clip + "'") != 0 ||
        sh("ffmpeg -hide_banner -loglevel error -nostdin -y -stream_loop 359 -i '" + clip + "' -c copy '" + path +
           "'") != 0)
      std::fprintf(stderr, "fixture generation failed\n");
  }
};

HourFile& hour() {
  tune_allocator();  // as the application does when its core is built
  static HourFile f;
  return f;
}

void BM_GetVideoInfoOneHourMp4(benchmark::State& state) {
  const std::string& path = hour().path;
  for (auto _ : state) {
    auto info = renderer::native_probe::get_video_info_native(path);
    if (!info.ok()) state.SkipWithError(info.error().c_str());
    benchmark::DoNotOptimize(info);
  }
  auto info = renderer::native_probe::get_video_info_native(path);
  if (info.ok()) state.counters["duration_s"] = info->duration;
}
BENCHMARK(BM_GetVideoInfoOneHourMp4)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
