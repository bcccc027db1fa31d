// The command channel side by side with the in-process core, in one run:
//  - 50,000 timed tokens through "build_subtitle_blocks_from_timed_tokens": the core
//    called with parsed arguments, the core called with the argument text, and a
//    tessaline-invoke session (line written, answer line read);
//  - a 1080p "decode_video_frame" (27 MB of number text) in process and in a session,
//    every request the next frame (cache miss, decoded forward) or the same frame again
//    (cache hit);
//  - random seeks: "decode_video_frame" in process and in a session, the same sequence
//    of frames, each one a seek in the decoder's session (behind the last frame or more
//    than 180 frames ahead of it) and never asked for before; one seek per repetition,
//    repetitions interleaved, and the medians' ratio printed at the end;
//  - the byte-array writer alone on one 1080p RGBA frame.
// The session figures are wall time at the caller, one call at a time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "lib/allocator.hpp"
#include "lib/call_json.hpp"
#include "lib/core.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"
#include "renderer/native_decoder.hpp"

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

// ---- random seeks --------------------------------------------------------------------

constexpr int kVideoFrames = 300;
constexpr int kSeekRepetitions = 61;
constexpr std::int64_t kSkipWindow = 180;  // the frame decoder decodes forward up to this far

// Frames that each make the frame decoder seek: behind the position after the previous
// one (previous + 1) or more than the skip window ahead of it, and none asked for before
// (so the frame cache never answers). The same list for both benchmarks.
const std::vector<int>& seek_targets() {
  static const std::vector<int> targets = [] {
    std::vector<int> pool(kVideoFrames - 1);
    for (int i = 0; i < kVideoFrames - 1; ++i) pool[i] = i;
    std::mt19937 rng(42);
    std::shuffle(pool.begin(), pool.end(), rng);
    std::vector<int> picked;
    std::vector<bool> used(pool.size(), false);
    std::int64_t position = 151;  // after the warming request for frame 150
    for (int pass = 0; pass < 8 && static_cast<int>(picked.size()) < kSeekRepetitions + 1; ++pass)
      for (std::size_t i = 0; i < pool.size() && static_cast<int>(picked.size()) < kSeekRepetitions + 1; ++i) {
        const std::int64_t target = pool[i];
        if (used[i] || target == 150 || (target >= position && target - position <= kSkipWindow)) continue;
        used[i] = true;
        picked.push_back(pool[i]);
        position = target + 1;
      }
    return picked;
  }();
  return targets;
}

// Milliseconds of each repetition, per benchmark, for the ratio printed at the end.
std::map<std::string, std::vector<double>>& seek_times() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class Call>
void time_one_seek(benchmark::State& state, const char* name, std::size_t& next, Call&& call) {
  const auto& targets = seek_targets();
  for (auto _ : state) {
    if (next >= targets.size()) {
      state.SkipWithError("out of seek targets");
      break;
    }
    const int frame = targets[next++];
    const auto t0 = std::chrono::steady_clock::now();
    if (!call(frame / 30.0)) {
      state.SkipWithError("no frame");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(ms / 1000.0);
    seek_times()[name].push_back(ms);
  }
}

// The floor: the same seeks on a bare native decode session (seek, decode, scale),
// without the command, the frame cache or the answer's text.
void BM_DecodeFrameNativeRandomSeek(benchmark::State& state) {
  namespace nd = renderer::native_decoder;
  static std::unique_ptr<nd::NativeDecodeSession> session = [] {
    auto opened = nd::NativeDecodeSession::open({video().path, 1920, 1080, 30000}, 150, 1920u * 1080u * 4u);
    if (!opened.ok()) return std::unique_ptr<nd::NativeDecodeSession>();
    auto s = std::move(opened).value();
    (void)s->read_frame();
    return s;
  }();
  static std::size_t next = 0;
  if (!session) return state.SkipWithError("no session");
  time_one_seek(state, "native", next, [&](double time) {
    auto sought = session->seek_to(static_cast<std::int64_t>(std::lround(time * 30)));
    if (!sought.ok()) return false;
    auto frame = session->read_frame();
    if (frame.ok()) benchmark::DoNotOptimize(frame->data());
    return frame.ok();
  });
}

void BM_DecodeFrameInProcessRandomSeek(benchmark::State& state) {
  static TestCore tc;
  static std::size_t next = 0;
  static bool warm = [] { return !tc.core.call("decode_video_frame", frame_args(150 / 30.0)).is_error(); }();
  if (!warm) return state.SkipWithError("no frame");
  const auto seeks = renderer::native_decoder::counters().seeks.load();
  time_one_seek(state, "in process", next, [&](double time) {
    Reply r = tc.core.call("decode_video_frame", frame_args(time));
    benchmark::DoNotOptimize(r.text.data());
    return !r.is_error();
  });
  if (renderer::native_decoder::counters().seeks.load() == seeks) state.SkipWithError("the request did not seek");
}

void BM_DecodeFrameSessionRandomSeek(benchmark::State& state) {
  static TempDir home;
  static ToolSession session(home);
  static std::size_t next = 0;
  auto line = [](double t) { return Json{{"cmd", "decode_video_frame"}, {"args", frame_args(t)}}.dump() + "\n"; };
  static bool warm = [&] {
    session.write(line(150 / 30.0));
    auto n = session.skip_line(60000);
    return n && *n > 1000;
  }();
  if (!warm) return state.SkipWithError("no frame");
  time_one_seek(state, "session", next, [&](double time) {
    session.write(line(time));
    auto n = session.skip_line(60000);
    return n && *n > 1000;
  });
}

void BM_ByteArrayText1080p(benchmark::State& state) {
  // The allocator as a core sets it (texts this large are mapped fresh each time),
  // whichever benchmark of the run comes first.
  tune_allocator();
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
// One seek per repetition, so that the median is the median seek.
BENCHMARK(BM_DecodeFrameNativeRandomSeek)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kSeekRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeFrameInProcessRandomSeek)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kSeekRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeFrameSessionRandomSeek)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kSeekRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ByteArrayText1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const int rc = tessaline::bench::run_interleaved(argc, argv);
  const auto& times = seek_times();
  if (!times.empty()) {
    std::printf("random seek medians:");
    for (const char* name : {"native", "in process", "session"})
      if (auto it = times.find(name); it != times.end()) std::printf(" %s %.1f ms;", name, median(it->second));
    std::printf("\n");
    auto ratio = [&](const char* a, const char* b) {
      auto x = times.find(a), y = times.find(b);
      if (x == times.end() || y == times.end() || median(y->second) <= 0) return;
      std::printf("  %s / %s: %.2f\n", a, b, median(x->second) / median(y->second));
    };
    ratio("session", "in process");
    ratio("in process", "native");
    ratio("session", "native");
  }
  return rc;
}
