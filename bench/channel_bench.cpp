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
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

Json transcript(std::size_t count) {
  static const char* kWords[] = {"we", "talked", "about", "the", "project", "and", "however", "it", "seemed",
                                 "like", "everyone", "had", "a", "different", "idea", "of", "what", "subtitles",
                                 "should", "look", "because", "timing", "matters", "so", "much", "internationalisation"};
  constexpr std::size_t kCount = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> die(0, 99);
  Json tokens = Json::array();
  double t = 0.0;
  const char* speaker = "A";
  for (std::size_t i = 0; i < count; ++i) {
    std::string w = kWords[static_cast<std::size_t>(die(rng)) % kCount];
    int r = die(rng);
    double pause = 0.05;
    if (r < 7) {
      w += ".";
      pause = 0.5;
    } else if (r < 15) {
      w += ",";
      pause = 0.2;
    }
    if (die(rng) < 2) speaker = speaker[0] == 'A' ? "B" : "A";
    double len = 0.12 + 0.04 * static_cast<double>(w.size());
    tokens.push_back(Json{{"token", w}, {"type", "word"}, {"start", t}, {"end", t + len}, {"speakerId", speaker},
                          {"confidence", 0.9}});
    t += len + pause;
  }
  return tokens;
}

constexpr std::size_t kTokens = 50000;
const char* const kSegment = "build_subtitle_blocks_from_timed_tokens";

const Json& segment_args() {
  static Json args = {{"tokens", transcript(kTokens)}};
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
  static Video v;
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
