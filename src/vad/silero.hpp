// Speech detection with the Silero voice-activity model on ONNX Runtime (CPU).
//
// VAD_SESSION is one inference session for the whole process, built on first use
// from the model bytes embedded in the executable and never replaced. Its mutex is
// held over a whole detection run, so concurrent detections run one after another;
// a failed build leaves it empty and the next detection tries again.
//
// The detector runs the model over consecutive 512-sample windows (32 ms at 16 kHz),
// each input prefixed by the last 64 samples of the previous window, feeding the
// recurrent state forward, and turns the per-window speech probabilities into speech
// segments with SegmentTracker. Thread safety: every function may be called from
// any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/result.hpp"

namespace tessaline::vad::silero {

inline constexpr std::int64_t kSampleRate = 16000;  // samples per second the model expects
inline constexpr std::size_t kWindowSamples = 512;  // samples per model run (32 ms)
inline constexpr std::size_t kContextSamples = 64;  // samples carried over from the previous window
inline constexpr std::size_t kStateFloats = 2 * 1 * 128;  // recurrent state, shape [2, 1, 128]
// One intra-op thread: the model is tiny, and spinning worker threads cost more
// than they save on a 576-sample input.
inline constexpr int kIntraOpThreads = 1;

// A stretch of speech as sample offsets, end exclusive.
struct SpeechSegment {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const SpeechSegment&, const SpeechSegment&) = default;
};

// The segment state machine over per-window probabilities. One threshold opens and
// continues speech; a segment closes once the quiet windows inside it would reach
// `min_silence_samples`, ending at the first of those quiet windows, and is kept when
// it is at least `min_speech_samples` long. Not thread-safe (one per run).
class SegmentTracker {
 public:
  SegmentTracker(std::size_t min_speech_samples, std::size_t min_silence_samples, float threshold);

  // The probability of the window that starts at sample `offset` (windows in order).
  // NaN counts as below the threshold.
  void feed(std::size_t offset, float probability);
  // Closes a segment still open after the last window at `total_samples` and answers
  // every segment, in order.
  std::vector<SpeechSegment> finish(std::size_t total_samples);

 private:
  std::size_t min_speech_;
  std::size_t min_silence_;
  float threshold_;
  bool in_speech_ = false;
  std::size_t speech_start_ = 0;
  std::size_t silence_ = 0;
  std::vector<SpeechSegment> segments_;
};

// Speech detection over a recording handed over block by block, so that it need not be
// in memory whole: the segments are those detect_speech_segments finds in all the
// blocks put together. start() takes VAD_SESSION's lock (and builds the session when
// there is none), which the detector holds until it is destroyed. Not thread-safe.
class StreamingDetector {
 public:
  StreamingDetector(std::size_t min_speech_samples, std::size_t min_silence_samples, float threshold);
  ~StreamingDetector();
  StreamingDetector(const StreamingDetector&) = delete;
  StreamingDetector& operator=(const StreamingDetector&) = delete;

  // Errors: those of the session (see the design of VAD_SESSION).
  Status start();
  // The next samples (16 kHz floats) of the recording; every full window is run.
  // Errors: those of building the tensors and of the runs.
  Status feed(std::span<const float> samples);
  // The segments, once every sample has been fed.
  std::vector<SpeechSegment> finish();

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

// Runs the model over every full window of `samples` (16 kHz floats) and answers the
// speech segments. Fewer than 512 samples run no window (the session is still made).
Result<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples,
                                                          std::size_t min_speech_samples,
                                                          std::size_t min_silence_samples, float threshold);

// How many times this process has built the model session (0 or 1 in practice).
std::size_t session_build_count();

// The embedded model bytes.
std::span<const std::uint8_t> model_bytes();

}  // namespace tessaline::vad::silero
