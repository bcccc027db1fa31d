// Segmentation of long transcripts: the whole command (argument reading, the block
// pipeline on the blocking pool, the JSON answer) and the pipeline alone, from 5,000
// to 50,000 tokens of mixed English text with two speakers, punctuation and pauses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <random>

#include "lib/core.hpp"
#include "subtitle_engine/segmentation.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
namespace se = tessaline::subtitle_engine;

namespace {

void peak_rss(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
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
    Reply r = tc.core.call("build_subtitle_blocks_from_timed_tokens", std::move(payload));
    if (r.is_error()) state.SkipWithError(r.error_message().c_str());
    blocks = r.text.size();
    benchmark::DoNotOptimize(blocks);
  }
  state.counters["tokens_per_s"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  peak_rss(state);
}

void BM_SegmentationPipeline(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  auto tokens = se::read_timed_tokens(bench::mixed_english(count));
  std::size_t n = 0;
  for (auto _ : state) {
    auto blocks = se::segmentation::build_subtitle_blocks_internal(tokens, std::nullopt);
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

}  // namespace

BENCHMARK(BM_SegmentationOneGroup)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentationCommand)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SegmentationPipeline)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_MAIN();
