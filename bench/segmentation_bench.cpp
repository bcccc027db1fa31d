// Segmentation of long transcripts, from 5,000 to 50,000 tokens of mixed English text
// with two speakers, punctuation and pauses:
//   SegmentationCommandFromText  the whole command as the channel runs it: from the
//                                argument text (parse, argument reading, the block
//                                pipeline on the blocking pool, the JSON answer)
//   SegmentationCommand          the same from arguments already parsed
//   SegmentationSession          the same call as a line to a tessaline-invoke session,
//                                until its answer line has been read back
//   SegmentationPipeline         the block pipeline alone: the floor of all three
// Repetitions run interleaved; the medians of each command over the pipeline's, per
// token count, are printed at the end with the machine's load.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/core.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/align_to_count.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "subtitle_engine/translation_segmentation.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

using namespace tessaline;
namespace se = tessaline::subtitle_engine;

namespace {

void peak_rss(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Seconds of every iteration, per benchmark and token count, for the ratios at the end.
std::map<std::string, std::vector<double>>& timings() {
  static std::map<std::string, std::vector<double>> t;
  return t;
}
void record(const std::string& name, std::size_t count, std::chrono::steady_clock::time_point start) {
  timings()[name + "/" + std::to_string(count)].push_back(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The command from its argument text, as the channel hands it over: the parse is timed.
void BM_SegmentationCommandFromText(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string text = Json{{"tokens", bench::mixed_english(count)}}.dump();
  testing::TestCore tc;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = tc.core.call_text("build_subtitle_blocks_from_timed_tokens", text);
    record("command from text", count, t0);
    if (r.is_error()) state.SkipWithError(r.error_message().c_str());
    benchmark::DoNotOptimize(r.text.data());
  }
  state.counters["arg_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  peak_rss(state);
}

void BM_SegmentationCommand(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Json args = {{"tokens", bench::mixed_english(count)}};
  testing::TestCore tc;
  std::size_t blocks = 0;
  for (auto _ : state) {
    // The channel hands the command its parsed arguments; the copy is not timed.
    state.PauseTiming();
    Payload payload = args;
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = tc.core.call("build_subtitle_blocks_from_timed_tokens", std::move(payload));
    record("command", count, t0);
    if (r.is_error()) state.SkipWithError(r.error_message().c_str());
    blocks = r.text.size();
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  peak_rss(state);
}

// The call as a session line; the session is started once, outside the timing.
void BM_SegmentationSession(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string line =
      Json{{"cmd", "build_subtitle_blocks_from_timed_tokens"}, {"args", {{"tokens", bench::mixed_english(count)}}}}.dump() +
      "\n";
  static testing::TempDir home;
  static testing::ToolSession session(home);
  std::size_t answer = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    session.write(line);
    auto n = session.skip_line(120000);
    record("session", count, t0);
    if (!n) {
      state.SkipWithError("no answer");
      break;
    }
    answer = *n;
  }
  state.counters["line_MB"] = static_cast<double>(line.size()) / 1e6;
  state.counters["answer_MB"] = static_cast<double>(answer) / 1e6;
}

void BM_SegmentationPipeline(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto tokens = se::read_timed_tokens(bench::mixed_english(count));
  std::size_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto blocks = se::segmentation::build_subtitle_blocks_internal(tokens, std::nullopt);
    record("pipeline", count, t0);
    n = blocks.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["blocks"] = static_cast<double>(n);
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  peak_rss(state);
}

// The hardest shape: one speaker, no punctuation, no pause long enough to end a
// clause, so the whole transcript is a single clause group.
void BM_SegmentationOneGroup(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "theta", "kappa"};
  std::vector<se::TimedTokenInput> tokens;
  for (std::size_t i = 0; i < count; ++i) {
    se::TimedTokenInput t;
    t.token = kWords[i % 8];
    t.type = "word";
    t.start = static_cast<double>(i) * 0.35;
    t.end = t.start + 0.3;
    t.speaker_id = "A";
    tokens.push_back(std::move(t));
  }
  for (auto _ : state) {
    auto blocks = se::segmentation::build_subtitle_blocks_internal(tokens, std::nullopt);
    benchmark::DoNotOptimize(blocks);
  }
}

// A translated text of about `bytes` bytes: the transcript's words with their
// punctuation, joined by spaces.
std::string translated_text(std::size_t bytes) {
  std::string text;
  const Json tokens = bench::mixed_english(bytes / 5 + 16);
  for (const Json& t : tokens) {
    if (text.size() >= bytes) break;
    if (!text.empty()) text.push_back(' ');
    text += t.at("token").get<std::string>();
  }
  return text;
}

// Translation segmentation and alignment of 0.25, 0.5 and 1 MB of text: the time per
// megabyte is printed at the end, so that growth beyond the text's length shows.
void BM_SegmentTranslationText(benchmark::State& state) {
  const std::string text = translated_text(static_cast<std::size_t>(state.range(0)) << 10);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pieces = se::translation_segmentation::segment_translation_text(text, std::nullopt);
    record("segment_translation_text", static_cast<std::size_t>(state.range(0)), t0);
    benchmark::DoNotOptimize(pieces.data());
  }
}

void BM_AlignTextToCount(benchmark::State& state) {
  const std::string text = translated_text(static_cast<std::size_t>(state.range(0)) << 10);
  const std::uint64_t cues = text.size() / 40;  // a cue of about 40 bytes each
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto pieces = se::align_to_count::align_text_to_count(text, cues, std::nullopt);
    record("align_text_to_count", static_cast<std::size_t>(state.range(0)), t0);
    benchmark::DoNotOptimize(pieces.data());
  }
}

}  // namespace

BENCHMARK(BM_SegmentTranslationText)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_AlignTextToCount)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_SegmentationOneGroup)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentationCommandFromText)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SegmentationCommand)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SegmentationSession)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_SegmentationPipeline)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Repetitions(5);

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int main(int argc, char** argv) {
  const std::string load_before = load();
  const int rc = tessaline::bench::run_interleaved(argc, argv);
  std::printf("load average before %s, after %s\n", load_before.c_str(), load().c_str());
  const auto& t = timings();
  for (std::size_t count : {5000, 10000, 20000, 50000}) {
    auto floor = t.find("pipeline/" + std::to_string(count));
    if (floor == t.end() || median(floor->second) <= 0) continue;
    std::printf("%zu tokens: pipeline %.1f ms", count, median(floor->second) * 1e3);
    for (const char* name : {"command", "command from text", "session"})
      if (auto it = t.find(std::string(name) + "/" + std::to_string(count)); it != t.end())
        std::printf(", %s %.1f ms (%.2fx)", name, median(it->second) * 1e3, median(it->second) / median(floor->second));
    std::printf("\n");
  }
  for (const char* name : {"segment_translation_text", "align_text_to_count"}) {
    for (std::size_t kib : {256, 512, 1024}) {
      auto it = t.find(std::string(name) + "/" + std::to_string(kib));
      if (it == t.end()) continue;
      const double ms = median(it->second) * 1e3;
      std::printf("%s of %zu KiB: %.1f ms, %.1f ms per MiB\n", name, kib, ms, ms * 1024.0 / static_cast<double>(kib));
    }
  }
  return rc;
}
