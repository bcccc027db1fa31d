#include "vad/silero.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaline;
namespace silero = tessaline::vad::silero;
using silero::SpeechSegment;

namespace {

constexpr std::size_t W = silero::kWindowSamples;

// Feeds one probability per window (window k at offset k * 512) with the command's
// settings and answers the segments for a recording of `total` samples (default:
// exactly the windows fed).
std::vector<SpeechSegment> track(const std::vector<float>& probabilities, std::size_t total = 0) {
  silero::SegmentTracker t(4000, 4800, 0.5f);
  for (std::size_t k = 0; k < probabilities.size(); ++k) t.feed(k * W, probabilities[k]);
  return t.finish(total ? total : probabilities.size() * W);
}

std::vector<float> windows(std::initializer_list<std::pair<float, std::size_t>> runs) {
  std::vector<float> p;
  for (auto [value, count] : runs) p.insert(p.end(), count, value);
  return p;
}

}  // namespace

TEST(SegmentTracker, QuietWindowsInsideSpeech) {
  // Nine quiet windows keep one segment; the tenth closes it at the first quiet window.
  EXPECT_EQ(track(windows({{0.9f, 10}, {0.1f, 9}, {0.9f, 10}})), (std::vector<SpeechSegment>{{0, 29 * W}}));
  EXPECT_EQ(track(windows({{0.9f, 10}, {0.1f, 10}, {0.9f, 10}})),
            (std::vector<SpeechSegment>{{0, 10 * W}, {20 * W, 30 * W}}));
  // A quiet run of nine followed by more speech resets the count.
  EXPECT_EQ(track(windows({{0.9f, 10}, {0.1f, 9}, {0.9f, 1}, {0.1f, 9}, {0.9f, 1}})),
            (std::vector<SpeechSegment>{{0, 30 * W}}));
}

TEST(SegmentTracker, MinimumSpeechLength) {
  struct Case {
    const char* name;
    std::vector<float> probabilities;
    std::size_t total;
    std::vector<SpeechSegment> expected;
  };
  const std::vector<Case> cases = {
      {"closed after 7 windows: dropped", windows({{0.0f, 3}, {0.8f, 7}, {0.0f, 10}}), 0, {}},
      {"closed after 8 windows: kept", windows({{0.0f, 3}, {0.8f, 8}, {0.0f, 10}}), 0, {{3 * W, 11 * W}}},
      // Open at the end: it runs to the last sample, past the last full window.
      {"open, exactly 4000 to the end", windows({{0.0f, 2}, {0.8f, 7}}), 2 * W + 4000, {{2 * W, 2 * W + 4000}}},
      {"open, 3999 to the end", windows({{0.0f, 2}, {0.8f, 7}}), 2 * W + 3999, {}},
      {"open with trailing quiet windows", windows({{0.8f, 20}, {0.0f, 5}}), 25 * W + 100, {{0, 25 * W + 100}}},
      {"threshold itself is speech", windows({{0.5f, 8}, {0.0f, 10}}), 0, {{0, 8 * W}}},
      {"just below the threshold is quiet", windows({{0.4999f, 20}}), 0, {}},
      {"NaN is quiet", windows({{0.9f, 8}, {std::numeric_limits<float>::quiet_NaN(), 10}, {0.0f, 5}}), 0,
       {{0, 8 * W}}},
      {"no windows", {}, 511, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(track(c.probabilities, c.total), c.expected) << c.name;
}

TEST(DetectSpeechSegments, BuildsTheSessionOnceAndRunsNoWindowBelow512Samples) {
  const std::vector<float> short_input(511, 0.3f);
  auto first = silero::detect_speech_segments(short_input, 4000, 4800, 0.5f);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(silero::session_build_count(), 1u);  // made even though no window ran

  const std::vector<float> silence(16000 * 2, 0.0f);
  auto second = silero::detect_speech_segments(silence, 4000, 4800, 0.5f);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(silero::session_build_count(), 1u);
}

TEST(DetectSpeechSegments, EmbedsTheSileroModel) { EXPECT_EQ(silero::model_bytes().size(), 2327524u); }
