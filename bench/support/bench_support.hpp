// What several benchmarks share: a long English transcript as timed tokens, a 1080p
// test video, and a main() that interleaves repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc.hpp"
#include "support/test_host.hpp"

namespace tessaline::bench {

// `count` timed word tokens of mixed English text: two speakers, sentence and clause
// punctuation, questions, brackets and pauses; the same text for the same count.
inline Json mixed_english(std::size_t count) {
  static const char* kWords[] = {"we",       "talked",  "about", "the",      "project", "and",      "however",
                                 "it",       "seemed",  "like",  "everyone", "had",     "a",        "different",
                                 "idea",     "of",      "what",  "subtitles", "should", "look",     "because",
                                 "timing",   "matters", "so",    "much",     "more",    "than",     "people",
                                 "think",    "I",       "mean",  "really",   "long",    "internationalisation",
                                 "don't",    "you",     "know"};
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
    } else if (r < 17) {
      w += "?";
      pause = 0.9;
    } else if (r < 19) {
      w = "(" + w;
    }
    if (die(rng) < 2) speaker = speaker[0] == 'A' ? "B" : "A";
    double len = 0.12 + 0.04 * static_cast<double>(w.size());
    tokens.push_back(Json{{"token", w}, {"type", "word"}, {"start", t}, {"end", t + len}, {"speakerId", speaker},
                          {"confidence", 0.9}});
    t += len + pause;
  }
  return tokens;
}

// Ten seconds of 1920x1080 H.264 at 30 frames per second, a key frame every second.
struct HdVideo {
  testing::TempDir dir;
  std::string path = (dir / "hd.mp4").string();
  HdVideo() {
    if (testing::sh("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                    "testsrc2=duration=10:size=1920x1080:rate=30 "
                    "-c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p '" + path + "'") != 0)
      std::fprintf(stderr, "fixture generation failed\n");
  }
};

// Runs the registered benchmarks with their repetitions interleaved unless the command
// line says otherwise, so that a drift of the machine's load falls on every variant alike
// and their ratios stay meaningful.
inline int run_interleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i) given |= std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!given) args.push_back(interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessaline::bench
