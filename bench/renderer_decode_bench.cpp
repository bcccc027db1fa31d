// Single-frame decoding at 1080p: sequential frames through the frame decoder's
// native path (every request a cache miss, one session) and random seeks of one
// session, on a 10-second 30 fps H.264 file with a key frame every second. Each runs
// with the session's default decoder threads and, as its peer in the same run, with
// one thread (FFmpeg's default): the ratio between them is what the threads bring.
// The argument is the thread count (0: the default, from the cores).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include "renderer/decoder.hpp"
#include "renderer/native_decoder.hpp"
#include "lib/allocator.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace dec = tessaline::renderer::decoder;
namespace nd = tessaline::renderer::native_decoder;

namespace {

constexpr int kFrames = 300;
constexpr std::uint32_t kW = 1920, kH = 1080;

bench::HdVideo& video() {
  tune_allocator();  // as the application does when its core is built
  static bench::HdVideo v;
  return v;
}

void BM_SequentialFrames1080p(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string& path = video().path;
  const std::size_t length = std::size_t(kW) * kH * 4;
  nd::DecodeSessionKey key{path, kW, kH, 30000};
  if (threads == 0) {
    // The frame decoder's own path: a cache that stores nothing, so every request decodes.
    dec::Decoder decoder(std::make_shared<renderer::frame_cache::FrameCache>(1, 0));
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
  } else {
    // The same reads on a session with a fixed thread count, reopened at the end.
    std::unique_ptr<nd::NativeDecodeSession> session;
    for (auto _ : state) {
      if (!session || session->position() >= kFrames) {
        auto opened = nd::NativeDecodeSession::open(key, 0, length, threads);
        if (!opened.ok()) {
          state.SkipWithError(opened.error().c_str());
          break;
        }
        session = std::move(opened).value();
      }
      auto frame = session->read_frame();
      if (!frame.ok()) {
        state.SkipWithError(frame.error().c_str());
        break;
      }
      benchmark::DoNotOptimize(frame->data());
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads ? threads : nd::default_decoder_threads();
}
BENCHMARK(BM_SequentialFrames1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(600)->Repetitions(3)->UseRealTime();

// One session and one sequence of targets for every repetition: each repetition
// times one seek to the next random frame (the open and a first warming seek are
// left out of the figures).
struct SeekRun {
  std::unique_ptr<nd::NativeDecodeSession> session;
  std::string error;
  std::mt19937 rng{42};
  explicit SeekRun(int threads) {
    auto opened = nd::NativeDecodeSession::open({video().path, kW, kH, 30000}, 0, std::size_t(kW) * kH * 4, threads);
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
  const int threads = static_cast<int>(state.range(0));
  static std::map<int, SeekRun> runs;
  SeekRun& run = runs.try_emplace(threads, threads).first->second;
  if (!run.session) {
    state.SkipWithError(run.error.c_str());
    return;
  }
  // The same sequence of targets for either thread count.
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
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(101)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) { return tessaline::bench::run_interleaved(argc, argv); }
