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
  std::atomic<std::size_t> builds{0};
};

VadSession& VAD_SESSION() {
  static VadSession* const session = new VadSession();  // lives for the whole process
  return *session;
}

// Builds the session if there is none yet. Call with the mutex held.
Status ensure_session(VadSession& vs) {
  if (vs.session) return ok();
  Ort::SessionOptions options{nullptr};
  try {
    if (!vs.env) vs.env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "tessaline-vad");
    options = Ort::SessionOptions();
    options.SetIntraOpNumThreads(kIntraOpThreads);
    options.SetInterOpNumThreads(1);
  } catch (const Ort::Exception& e) {
    return err(std::string("Failed to create ONNX session builder: ") + e.what());
  }
  try {
    const auto bytes = model_bytes();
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
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return err(std::string(what) + "tensor elements are not 32-bit floats");
    }
    const std::size_t count = info.GetElementCount();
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
  const std::size_t end = offset - silence_;
  in_speech_ = false;
  silence_ = 0;
  if (end > speech_start_ && end - speech_start_ >= min_speech_) segments_.push_back({speech_start_, end});
}

std::vector<SpeechSegment> SegmentTracker::finish(std::size_t total_samples) {
  if (in_speech_ && total_samples > speech_start_ && total_samples - speech_start_ >= min_speech_) {
    segments_.push_back({speech_start_, total_samples});
  }
  in_speech_ = false;
  silence_ = 0;
  return std::move(segments_);
}

Result<std::vector<SpeechSegment>> detect_speech_segments(std::span<const float> samples,
                                                          std::size_t min_speech_samples,
                                                          std::size_t min_silence_samples, float threshold) {
  VadSession& vs = VAD_SESSION();
  std::lock_guard lock(vs.mutex);  // held over the whole run, released on every way out
  if (auto s = ensure_session(vs); !s) return std::move(s).take_error();

  SegmentTracker tracker(min_speech_samples, min_silence_samples, threshold);
  const std::size_t windows = samples.size() / kWindowSamples;
  if (windows == 0) return tracker.finish(samples.size());

  // The input tensors are bound to these buffers once per run; each window rewrites
  // their contents before its run.
  std::array<float, kInputFloats> input{};  // context (zero at the start) + window
  std::array<float, kStateFloats> state{};  // recurrent state, zero at the start
  std::int64_t sample_rate = kSampleRate;
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(kInputFloats)};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};

  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<Ort::Value, 3> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
  try {
    inputs[0] = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), input_shape.data(),
                                                input_shape.size());
  } catch (const Ort::Exception& e) {
    return err(std::string("Failed to create input value: ") + e.what());
  }
  try {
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

  static constexpr const char* kInputNames[] = {"input", "state", "sr"};
  static constexpr const char* kOutputNames[] = {"output", "stateN"};
  Ort::RunOptions run_options;
  std::array<Ort::Value, 2> outputs{Ort::Value{nullptr}, Ort::Value{nullptr}};

  for (std::size_t k = 0; k < windows; ++k) {
    const std::size_t offset = k * kWindowSamples;
    // The context is already in place: the last 64 samples of the previous window.
    std::memcpy(input.data() + kContextSamples, samples.data() + offset, kWindowSamples * sizeof(float));
    try {
      outputs[0] = Ort::Value{nullptr};
      outputs[1] = Ort::Value{nullptr};
      vs.session->Run(run_options, kInputNames, inputs.data(), inputs.size(), kOutputNames, outputs.data(),
                      outputs.size());
    } catch (const Ort::Exception& e) {
      return err(std::string("VAD inference failed: ") + e.what());
    }
    auto probability = float_output(outputs[0], "Failed to extract output: ");
    if (!probability) return std::move(probability).take_error();
    auto next_state = float_output(outputs[1], "Failed to extract stateN: ");
    if (!next_state) return std::move(next_state).take_error();
    if (next_state->size() != kStateFloats) {
      return err("Failed to reshape stateN: cannot reshape " + std::to_string(next_state->size()) +
                 " elements into [2, 1, 128]");
    }
    std::memcpy(state.data(), next_state->data(), kStateFloats * sizeof(float));
    std::memcpy(input.data(), input.data() + kWindowSamples, kContextSamples * sizeof(float));
    tracker.feed(offset, probability->empty() ? 0.0f : (*probability)[0]);
  }
  return tracker.finish(samples.size());
}

std::size_t session_build_count() { return VAD_SESSION().builds.load(std::memory_order_relaxed); }

std::span<const std::uint8_t> model_bytes() {
  return {tessaline_silero_vad_model, static_cast<std::size_t>(tessaline_silero_vad_model_size)};
}

}  // namespace tessaline::vad::silero
