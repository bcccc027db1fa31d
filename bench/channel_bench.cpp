// The command channel side by side with the in-process core, in one run:
//  - 50,000 timed tokens through "build_subtitle_blocks_from_timed_tokens": the core
//    called with parsed arguments, the core called with the argument text, and a
//    tessaline-invoke session (line written, answer line read);
//  - a 1080p "decode_video_frame" (27 MB of number text) in process and in a session,
//    every request a new frame (cache miss) or the same frame again (cache hit);
//  - the byte-array writer alone on one 1080p RGBA frame.
// The session figures are wall time at the caller, one call at a time.
#include <benchmark/benchmark.h>

#include <random>

#include "lib/call_json.hpp"
#include "lib/core.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

constexpr std::size_t kTokens = 50000;
const char* const kSegment = "build_subtitle_blocks_from_timed_tokens";

const Json& segment_args() {
  static Json args = {{"tokens", bench::mixed_english(kTokens)}};
  return args;
}

void BM_SegmentInProcess(benchmark::State& state) {
  TestCore tc;
  for (auto _ : state) {
    state.PauseTiming();
    Payload payload = segment_args();
    state.ResumeTiming();
    Reply r = tc.core.call(kSegment, std::move(payload));
    if (r.is_error()) state.SkipWithError(r.error_message().c_str());
    benchmark::DoNotOptimize(r.text.data());
  }
}

void BM_SegmentInProcessFromText(benchmark::State& state) {
  TestCore tc;
  const std::string text = segment_args().dump();
  for (auto _ : state) {
    Reply r = tc.core.call_text(kSegment, text);
    if (r.is_error()) state.SkipWithError(r.error_message().c_str());
    benchmark::DoNotOptimize(r.text.data());
  }
  state.counters["arg_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_SegmentSession(benchmark::State& state) {
  TempDir home;
  ToolSession session(home);
  const std::string line = Json{{"cmd", kSegment}, {"args", segment_args()}}.dump() + "\n";
  std::size_t answer = 0;
  for (auto _ : state) {
    session.write(line);
    auto n = session.skip_line(120000);
    if (!n) {
      state.SkipWithError("no answer");
      break;
    }
    answer = *n;
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
}

// ---- frames ----------------------------------------------------------------------

bench::HdVideo& video() {
  static bench::HdVideo v;
  return v;
}

Json frame_args(double time) {
  return Json{{"filePath", video().path}, {"time", time}, {"width", 1920}, {"height", 1080}};
}

// Arg 0: a new frame each call (cache miss); 1: the same frame again (cache hit).
double frame_time(const benchmark::State& state, int i) { return state.range(0) == 1 ? 2.0 : (i % 300) / 30.0; }

void BM_DecodeFrameInProcess(benchmark::State& state) {
  TestCore tc;
  (void)tc.core.call("decode_video_frame", frame_args(2.0));
  int i = 1;
  for (auto _ : state) {
    Reply r = tc.core.call("decode_video_frame", frame_args(frame_time(state, i++)));
    if (r.is_error()) {
      state.SkipWithError(r.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r.text.data());
  }
}

void BM_DecodeFrameSession(benchmark::State& state) {
  TempDir home;
  ToolSession session(home);
  auto line = [&](double t) { return Json{{"cmd", "decode_video_frame"}, {"args", frame_args(t)}}.dump() + "\n"; };
  session.write(line(2.0));
  (void)session.skip_line(60000);
  int i = 1;
  std::size_t answer = 0;
  for (auto _ : state) {
    session.write(line(frame_time(state, i++)));
    auto n = session.skip_line(60000);
    if (!n || *n < 1000) {
      state.SkipWithError("no frame");
      break;
    }
    answer = *n;
  }
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
}

void BM_ByteArrayText1080p(benchmark::State& state) {
  std::vector<std::uint8_t> frame(1920u * 1080u * 4u);
  std::mt19937 rng(7);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  for (auto _ : state) {
    Reply r = Reply::byte_array(frame);
    benchmark::DoNotOptimize(r.text.data());
  }
}

}  // namespace

BENCHMARK(BM_SegmentInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SegmentInProcessFromText)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SegmentSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DecodeFrameInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_DecodeFrameSession)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_ByteArrayText1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
