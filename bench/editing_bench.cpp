// Cue edits and translation fitting at the sizes the editor sends: a full track of
// 5,000 cues, a split that re-reads a long transcript, long translated texts.
#include <benchmark/benchmark.h>

#include "subtitle_engine/align_to_count.hpp"
#include "subtitle_engine/cue_editing.hpp"
#include "subtitle_engine/translation_segmentation.hpp"

using namespace tessaline::subtitle_engine;

namespace {

// Cue i starts at (n - i) * 2 s and lasts 1.5 s, so neighbours are 0.5 s apart and none overlap.
// With 5000 cues, cue-0 starts at 10000 s and cue-4999 at 2 s.
std::vector<TextElementInput> track(std::size_t n) {
  std::vector<TextElementInput> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].id = "cue-" + std::to_string(i);
    out[i].start_time = static_cast<double>(n - i) * 2.0;  // reversed: the edit sorts it
    out[i].duration = 1.5;
    out[i].content = "some words of cue " + std::to_string(i);
  }
  return out;
}

// Words start every 0.4 s and last 0.3 s, so token i starts at i * 0.4 s. Every seventh token ends
// with a full stop, which gives the text sentence ends.
std::vector<TimedTokenInput> transcript(std::size_t n) {
  std::vector<TimedTokenInput> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i].token = i % 7 == 6 ? "word." : "word";
    out[i].type = "word";
    out[i].start = static_cast<double>(i) * 0.4;
    out[i].end = out[i].start + 0.3;
  }
  return out;
}

// Every ninth word closes a sentence: 50 words give five full stops and five trailing words
// without one. The text ends in a space.
std::string long_text(std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) s += i % 9 == 8 ? "sentence. " : "translated ";
  return s;
}

void BM_MergeDownFullTrack(benchmark::State& state) {
  const auto elements = track(5000);
  // cue-2500 starts at 5000 s, in the middle of the track both by position and by time. The input
  // is const, so each iteration merges the same unsorted track.
  for (auto _ : state) benchmark::DoNotOptimize(cue_editing::merge_subtitle_cue_down_inner(elements, "cue-2500"));
}
BENCHMARK(BM_MergeDownFullTrack)->Unit(benchmark::kMillisecond);

void BM_SplitWithTranscript(benchmark::State& state) {
  const auto tokens = transcript(static_cast<std::size_t>(state.range(0)));
  std::vector<TextElementInput> elements(1);
  // The cue spans 40 to 42 s, where tokens 100 to 104 lie (104 * 0.4 = 41.6 s). Even the shortest
  // transcript, 1000 tokens or about 400 s, reaches past it, so only the transcript's length
  // changes between runs. Offset 10, passed below, falls just after "word word ".
  elements[0].id = "a";
  elements[0].start_time = 40.0;
  elements[0].duration = 2.0;
  elements[0].content = "word word word. word word";
  for (auto _ : state)
    benchmark::DoNotOptimize(cue_editing::split_subtitle_cue_at_caret_inner(elements, "a", 10, 0.04, tokens));
}
BENCHMARK(BM_SplitWithTranscript)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SegmentTranslation(benchmark::State& state) {
  const std::string text = long_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(translation_segmentation::segment_translation_text(text, std::nullopt));
}
BENCHMARK(BM_SegmentTranslation)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_AlignToCount(benchmark::State& state) {
  const std::string text = long_text(static_cast<std::size_t>(state.range(0)));
  // The count stays at 12 while the text grows: 50 words hold only 5 full stops, fewer than the
  // count, and 2000 words hold 222.
  for (auto _ : state) benchmark::DoNotOptimize(align_to_count::align_text_to_count(text, 12, std::nullopt));
}
BENCHMARK(BM_AlignToCount)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
