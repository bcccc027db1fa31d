// Single-frame decoding at 1080p: sequential frames through the frame decoder's
// native path (every request a cache miss, one session) and random seeks of one
// session, on a 10-second 30 fps H.264 file with a key frame every second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "renderer/decoder.hpp"
#include "renderer/native_decoder.hpp"
#include "lib/allocator.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace dec = tessaline::renderer::decoder;
namespace nd = tessaline::renderer::native_decoder;

namespace {

constexpr int kFrames = 300;
constexpr std::uint32_t kW = 1920, kH = 1080;

struct Video {
  TempDir dir;
  std::string path = (dir / "hd.mp4").string();
  Video() {
    if (sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=duration=10:size=1920x1080:rate=30 "
           "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p '" + path + "'") != 0)
      std::fprintf(stderr, "fixture generation failed\n");
  }
};

Video& video() {
  tune_allocator();  // as the application does when its core is built
  static Video v;
  return v;
}

void BM_SequentialFrames1080p(benchmark::State& state) {
  // A cache that stores nothing: every request decodes.
  dec::Decoder decoder(std::make_shared<renderer::frame_cache::FrameCache>(1, 0));
  const std::string& path = video().path;
  int index = 0;
  for (auto _ : state) {
    auto frame = decoder.decode_frame(path, index / 30.0, 30, kW, kH, false);
    if (!frame.ok()) {
      state.SkipWithError(frame.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->pixels.data());
    index = (index + 1) % kFrames;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SequentialFrames1080p)->Unit(benchmark::kMillisecond)->Iterations(600)->Repetitions(3);

// One session and one sequence of targets for every repetition: each repetition
// times one seek to the next random frame (the open and a first warming seek are
// left out of the figures).
struct SeekRun {
  std::unique_ptr<nd::NativeDecodeSession> session;
  std::string error;
  std::mt19937 rng{42};
  SeekRun() {
    auto opened = nd::NativeDecodeSession::open({video().path, kW, kH, 30000}, 0, std::size_t(kW) * kH * 4);
    if (!opened.ok()) {
      error = opened.error();
      return;
    }
    session = std::move(opened).value();
    auto warm = session->seek_to(kFrames / 2);
    if (warm.ok()) (void)session->read_frame();
  }
};

void BM_RandomSeek1080p(benchmark::State& state) {
  static SeekRun run;
  if (!run.session) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  std::uniform_int_distribution<int> pick(0, kFrames - 2);
  for (auto _ : state) {
    int target = pick(run.rng);
    auto sought = run.session->seek_to(target);
    auto frame = sought.ok() ? run.session->read_frame() : Result<renderer::types::PixelBuffer>(err(sought.error()));
    if (!frame.ok()) {
      state.SkipWithError(frame.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->data());
  }
}
// One seek per repetition, so that the median is the median seek.
BENCHMARK(BM_RandomSeek1080p)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(101)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
