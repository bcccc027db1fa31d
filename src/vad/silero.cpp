/*
 * Finds stretches of speech in 16 kHz samples by running an embedded ONNX model window by window.
 * StreamingDetector::start takes the lock of the shared session and builds the session if needed,
 * feed cuts the incoming blocks into windows for Run::run_window, and the probability of each
 * window goes to the SegmentTracker, whose finish gives the segments. start must succeed before
 * feed, because run_window uses the session without testing for it. detect_speech_segments
 * performs these steps for samples already in memory.
 */
#include "vad/silero.hpp"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" const unsigned char tessaline_silero_vad_model[];
extern "C" const unsigned long long tessaline_silero_vad_model_size;

namespace tessaline::vad::silero {

namespace {

constexpr std::size_t kInputFloats = kContextSamples + kWindowSamples;

// The process-wide session. The environment must outlive the session, so both live
// here; neither is ever released.
struct VadSession {
  std::mutex mutex;
  std::unique_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> session;
  // Atomic so that session_build_count can read it without the mutex, which a detection run may
  // hold for a long time.
  std::atomic<std::size_t> builds{0};
};

// Initialisation of a local static is thread-safe, so concurrent first callers get the same
// object.
VadSession& VAD_SESSION() {
  static VadSession* const session = new VadSession();  // lives for the whole process
  return *session;
}

// Builds the session if there is none yet. Call with the mutex held.
Status ensure_session(VadSession& vs) {
  if (vs.session) return ok();
  // Starts as a null handle, so that the real construction, which can throw, happens inside the
  // try block.
  Ort::SessionOptions options{nullptr};
  try {
    // An environment made by an earlier failed attempt is reused.
    if (!vs.env) vs.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "tessaline-vad");
    options = Ort::SessionOptions();
    options.SetIntraOpNumThreads(kIntraOpThreads);
    options.SetInterOpNumThreads(1);
  } catch (const Ort::Exception& e) {
    return err(std::string("Failed to create ONNX session builder: ") + e.what());
  }
  try {
    const auto bytes = model_bytes();
    // If the constructor throws, nothing is assigned and session stays null, which is what the
    // first line of this function tests.
    vs.session = std::make_unique<Ort::Session>(*vs.env, bytes.data(), bytes.size(), options);
  } catch (const Ort::Exception& e) {
    return err(std::string("Failed to load Silero VAD model: ") + e.what());
  }
  vs.builds.fetch_add(1, std::memory_order_relaxed);
  return ok();
}

// Reads a float tensor output: its elements, or the extraction error.
Result<std::span<const float>> float_output(Ort::Value& value, const char* what) {
  try {
    if (!value.IsTensor()) return err(std::string(what) + "value is not a tensor");
    auto info = value.GetTensorTypeAndShapeInfo();
    // The typed access below merely reinterprets the buffer, so the element type has to be checked
    // first.
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return err(std::string(what) + "tensor elements are not 32-bit floats");
    }
    const std::size_t count = info.GetElementCount();
    // The span points into the tensor's own buffer and is valid only until `value` is replaced or
    // destroyed.
    return std::span<const float>(value.GetTensorData<float>(), count);
  } catch (const Ort::Exception& e) {
    return err(std::string(what) + e.what());
  }
}

}  // namespace

SegmentTracker::SegmentTracker(std::size_t min_speech_samples, std::size_t min_silence_samples, float threshold)
    : min_speech_(min_speech_samples), min_silence_(min_silence_samples), threshold_(threshold) {}

void SegmentTracker::feed(std::size_t offset, float probability) {
  if (probability >= threshold_) {  // false for NaN
    // Speech after a short pause resets the count, so the pause stays inside the segment.
    silence_ = 0;
    if (!in_speech_) {
      speech_start_ = offset;
      in_speech_ = true;
    }
    return;
  }
  if (!in_speech_) return;
  if (silence_ + kWindowSamples < min_silence_) {
    silence_ += kWindowSamples;
    return;
  }
  // silence_ covers the quiet windows before this one, so the subtraction leads back to the first
  // of them. With min_silence_ 1024, speech at 0 and quiet windows at 512 and 1024, the first
  // quiet one sets silence_ to 512; the second finds 512 + 512 not below 1024, and end is 1024 -
  // 512 = 512.
  const std::size_t end = offset - silence_;
  in_speech_ = false;
  silence_ = 0;
  // Testing the order first keeps the unsigned difference from wrapping.
  if (end > speech_start_ && end - speech_start_ >= min_speech_) segments_.push_back({speech_start_, end});
}

std::vector<SpeechSegment> SegmentTracker::finish(std::size_t total_samples) {
  // A segment still open runs to total_samples, so a trailing pause too short to close it is
  // included.
  if (in_speech_ && total_samples > speech_start_ && total_samples - speech_start_ >= min_speech_) {
    segments_.push_back({speech_start_, total_samples});
  }
  in_speech_ = false;
  silence_ = 0;
  return std::move(segments_);
}

// One detection run: the session lock, the model's input and state buffers (the
// tensors are bound to them once, at the first window), the samples of a window not
// yet complete, and the segment state machine.
struct StreamingDetector::Run {
  Run(std::size_t min_speech, std::size_t min_silence, float threshold)
      : tracker(min_speech, min_silence, threshold) {}

  // The tensors wrap the member arrays without copying, so writing into input and state is enough
  // to prepare the next run. The arrays must keep their address, which holds because Run lives on
  // the heap behind run_.
  Status bind_tensors() {
    memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    try {
      inputs[0] = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), input_shape.data(),
                                                  input_shape.size());
    } catch (const Ort::Exception& e) {
      return err(std::string("Failed to create input value: ") + e.what());
    }
    try {
      // A null shape of rank 0 makes this tensor a scalar.
      inputs[2] = Ort::Value::CreateTensor<std::int64_t>(memory, &sample_rate, 1, nullptr, 0);
    } catch (const Ort::Exception& e) {
      return err(std::string("Failed to create sr value: ") + e.what());
    }
    try {
      inputs[1] = Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), state_shape.data(),
                                                  state_shape.size());
    } catch (const Ort::Exception& e) {
      return err(std::string("Failed to create state value: ") + e.what());
    }
    bound = true;
    return ok();
  }

  // Runs the model over the 512 samples at `window` (the window at offset `offset`).
  Status run_window(const float* window) {
    if (!bound) {
      if (auto b = bind_tensors(); !b) return b;
    }
    static constexpr const char* kInputNames[] = {"input", "state", "sr"};
    static constexpr const char* kOutputNames[] = {"output", "stateN"};
    const std::size_t offset = windows * kWindowSamples;
    // The context is already in place: the last 64 samples of the previous window.
    std::memcpy(input.data() + kContextSamples, window, kWindowSamples * sizeof(float));
    try {
      // Null outputs make the runtime allocate new tensors; those of the previous window are
      // released here.
      outputs[0] = Ort::Value{nullptr};
      outputs[1] = Ort::Value{nullptr};
      VAD_SESSION().session->Run(run_options, kInputNames, inputs.data(), inputs.size(), kOutputNames,
                                 outputs.data(), outputs.size());
    } catch (const Ort::Exception& e) {
      return err(std::string("VAD inference failed: ") + e.what());
    }
    auto probability = float_output(outputs[0], "Failed to extract output: ");
    if (!probability) return std::move(probability).take_error();
    auto next_state = float_output(outputs[1], "Failed to extract stateN: ");
    if (!next_state) return std::move(next_state).take_error();
    // Checked before the copy below, which would read past the end of a shorter tensor.
    if (next_state->size() != kStateFloats) {
      return err("Failed to reshape stateN: cannot reshape " + std::to_string(next_state->size()) +
                 " elements into [2, 1, 128]");
    }
    std::memcpy(state.data(), next_state->data(), kStateFloats * sizeof(float));
    // Moves input[512..575], the end of this window, to input[0..63] as context for the next one.
    // This comes after the run, which still needed the old context.
    std::memcpy(input.data(), input.data() + kWindowSamples, kContextSamples * sizeof(float));
    tracker.feed(offset, probability->empty() ? 0.0f : (*probability)[0]);
    ++windows;
    return ok();
  }

  // Declared first and so destroyed last: the mutex is released after the tensors are gone.
  std::unique_lock<std::mutex> lock;
  SegmentTracker tracker;
  std::array<float, kInputFloats> input{};  // context (zero at the start) + window
  std::array<float, kStateFloats> state{};  // recurrent state, zero at the start
  std::int64_t sample_rate = kSampleRate;
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kInputFloats)};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  Ort::MemoryInfo memory{nullptr};
  std::array<Ort::Value, 3> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> outputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  Ort::RunOptions run_options;
  bool bound = false;
  std::vector<float> partial;  // samples of the next window, fewer than 512
  std::size_t windows = 0;     // windows run so far
  std::size_t total = 0;       // samples fed so far
};

StreamingDetector::StreamingDetector(std::size_t min_speech_samples, std::size_t min_silence_samples,
                                     float threshold)
    : run_(std::make_unique<Run>(min_speech_samples, min_silence_samples, threshold)) {}

StreamingDetector::~StreamingDetector() = default;

Status StreamingDetector::start() {
  VadSession& vs = VAD_SESSION();
  // Call start once per detector: a second call would lock a mutex that this thread already holds.
  run_->lock = std::unique_lock<std::mutex>(vs.mutex);  // held until the detector goes
  return ensure_session(vs);
}

Status StreamingDetector::feed(std::span<const float> samples) {
  Run& r = *run_;
  r.total += samples.size();
  std::size_t at = 0;
  // With 300 samples left over and a block of 1000, 212 samples complete the first window, one
  // window of 512 runs straight from the block, and the last 276 become the new remainder.
  if (!r.partial.empty()) {
    at = std::min(kWindowSamples - r.partial.size(), samples.size());
    r.partial.insert(r.partial.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at));
    if (r.partial.size() < kWindowSamples) return ok();
    if (auto w = r.run_window(r.partial.data()); !w) return w;
    r.partial.clear();
  }
  for (; samples.size() - at >= kWindowSamples; at += kWindowSamples) {
    if (auto w = r.run_window(samples.data() + at); !w) return w;
  }
  r.partial.assign(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
  return ok();
}

// Samples left in partial are not run through the model, but they count in total, so an open
// segment reaches over them.
std::vector<SpeechSegment> StreamingDetector::finish() { return run_->tracker.finish(run_->total); }

Result<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples,
                                                          std::size_t min_speech_samples,
                                                          std::size_t min_silence_samples, float threshold) {
  StreamingDetector detector(min_speech_samples, min_silence_samples, threshold);
  if (auto s = detector.start(); !s) return std::move(s).take_error();
  if (auto f = detector.feed(samples); !f) return std::move(f).take_error();
  return detector.finish();
}

std::size_t session_build_count() { return VAD_SESSION().builds.load(std::memory_order_relaxed); }

std::span<const std::uint8_t> model_bytes() {
  return {tessaline_silero_vad_model, static_cast<std::size_t>(tessaline_silero_vad_model_size)};
}

}  // namespace tessaline::vad::silero
