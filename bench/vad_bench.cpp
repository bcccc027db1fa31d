// Speech chunking of one hour of canonical audio, next to the bare model cost of the
// same windows measured in the same run.
//   vad_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// BM_CommandOverBareModelHour runs five pairs of the two, alternating which goes first;
// its "ratio" (the median pair's) is the figure to watch.
// The hour (espeak-ng phrases with pauses, repeated) is generated on first use.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <cstring>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "support/test_host.hpp"
#include "vad/silero.hpp"
#include "audio/wav_io.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace silero = tessaline::vad::silero;

namespace {

struct Hour {
  TempDir dir;
  fs::path wav = dir / "hour.wav";
  std::vector<float> samples;

  Hour() {
    const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // Four phrases separated by pauses of 0.2 s to 4 s, repeated to fill the hour.
    const char* phrases[] = {"Welcome back to the channel, today we are building a bookshelf.",
                             "First, measure the wall twice and mark where the brackets go.",
                             "Drill the holes slowly so the plaster does not crack.",
                             "That is all for now, thank you for watching."};
    std::string parts;
    for (int i = 0; i < 4; ++i) {
      const fs::path raw = dir / ("p" + std::to_string(i) + ".wav");
      const fs::path p16 = dir / ("p" + std::to_string(i) + "_16k.wav");
      const fs::path gap = dir / ("g" + std::to_string(i) + ".wav");
      const double pause[] = {0.2, 4.0, 1.0, 3.5};
      if (sh("espeak-ng -w " + q(raw) + " '" + phrases[i] + "'") != 0 ||
          sh("sox -D " + q(raw) + " -r 16000 -c 1 -b 16 " + q(p16)) != 0 ||
          sh("sox -n -r 16000 -c 1 -b 16 " + q(gap) + " trim 0 " + std::to_string(pause[i])) != 0) {
        std::abort();
      }
      parts += q(p16) + " " + q(gap) + " ";
    }
    const fs::path unit = dir / "unit.wav";
    if (sh("sox " + parts + q(unit)) != 0) std::abort();
    const double unit_seconds = std::stod(sh_output("soxi -D " + q(unit)));
    const int repeats = static_cast<int>(3600.0 / unit_seconds);  // one more copy than this, then trimmed
    if (sh("sox " + q(unit) + " " + q(dir / "long.wav") + " repeat " + std::to_string(repeats) + " trim 0 3600") != 0 ||
        sh("ffmpeg -nostdin -loglevel error -y -i " + q(dir / "long.wav") +
           " -ar 16000 -ac 1 -c:a pcm_s16le -fflags +bitexact -map_metadata -1 " + q(wav)) != 0) {
      std::abort();
    }
    samples = std::move(vad::wav_io::read_wav_samples(wav)).value();
    if (samples.size() != 3600u * 16000u) std::abort();
  }
};

// CPU seconds of the whole process (the command's work runs on pool threads, which
// the benchmark's own CPU timer does not see). Steadier than wall time on a busy machine.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct CpuCounter {
  benchmark::State& state;
  double start = process_cpu_seconds();
  ~CpuCounter() {
    state.counters["process_cpu_s"] =
        benchmark::Counter((process_cpu_seconds() - start) / static_cast<double>(state.iterations()));
  }
};

Hour& hour() {
  static Hour h;
  return h;
}

// The model alone: one run per window over the same samples, inputs bound once,
// with the detector's session settings.
class BareModel {
 public:
  BareModel() : env_(ORT_LOGGING_LEVEL_ERROR, "bench"), session_(nullptr) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(silero::kIntraOpThreads);
    options.SetInterOpNumThreads(1);
    const auto model = silero::model_bytes();
    session_ = Ort::Session(env_, model.data(), model.size(), options);
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<std::int64_t, 2> input_shape{1, 576};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    inputs_[0] = Ort::Value::CreateTensor<float>(memory, input_.data(), input_.size(), input_shape.data(), 2);
    inputs_[1] = Ort::Value::CreateTensor<float>(memory, rec_.data(), rec_.size(), state_shape.data(), 3);
    inputs_[2] = Ort::Value::CreateTensor<std::int64_t>(memory, &sr_, 1, nullptr, 0);
  }

  // Runs every full window of `samples`; answers the sum of the probabilities.
  float run(const std::vector<float>& samples) {
    static constexpr const char* kIn[] = {"input", "state", "sr"};
    static constexpr const char* kOut[] = {"output", "stateN"};
    rec_.fill(0.0f);
    input_.fill(0.0f);
    float sum = 0;
    for (std::size_t k = 0; k < samples.size() / 512; ++k) {
      std::memcpy(input_.data() + 64, samples.data() + k * 512, 512 * sizeof(float));
      auto out = session_.Run(Ort::RunOptions{nullptr}, kIn, inputs_.data(), 3, kOut, 2);
      sum += out[0].GetTensorData<float>()[0];
      std::memcpy(rec_.data(), out[1].GetTensorData<float>(), sizeof(rec_));
      std::memcpy(input_.data(), input_.data() + 512, 64 * sizeof(float));
    }
    return sum;
  }

 private:
  Ort::Env env_;
  Ort::Session session_;
  std::array<float, 576> input_{};
  std::array<float, 256> rec_{};
  std::int64_t sr_ = 16000;
  std::array<Ort::Value, 3> inputs_{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr}};
};

void BM_BareModelHour(benchmark::State& state) {
  const auto& samples = hour().samples;
  BareModel model;
  CpuCounter cpu{state};
  for (auto _ : state) benchmark::DoNotOptimize(model.run(samples));
  state.counters["windows"] = static_cast<double>(samples.size() / 512);
}

// The command and the bare model as pairs, back to back, so both of a pair see the same
// machine load; which of the two runs first alternates from pair to pair. "ratio" is
// the median of the pairs' ratios (command's wall time over the model's), with the
// medians of either beside it and the lowest and highest ratio.
void BM_CommandOverBareModelHour(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& samples = hour().samples;
  BareModel model;
  TestCore t;
  t.sign_in();
  const Json args = {{"projectId", "bench"}, {"mediaId", "hour"}, {"audioFilePath", hour().wav.string()}};
  auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  std::vector<double> command_s, model_s, ratios;
  bool model_first = true;
  for (auto _ : state) {
    double c = 0, m = 0;
    for (int leg = 0; leg < 2; ++leg) {
      const auto t0 = Clock::now();
      if ((leg == 0) == model_first) {
        benchmark::DoNotOptimize(model.run(samples));
        m = seconds(t0, Clock::now());
      } else {
        t.ok("vad_chunk_audio", args);
        c = seconds(t0, Clock::now());
      }
    }
    model_first = !model_first;
    command_s.push_back(c);
    model_s.push_back(m);
    ratios.push_back(c / m);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  state.counters["pairs"] = static_cast<double>(ratios.size());
  state.counters["model_s"] = median(model_s);
  state.counters["command_s"] = median(command_s);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end());
}

// The detector alone (session lock, tensors, state machine), without the file work.
void BM_DetectSpeechHour(benchmark::State& state) {
  const auto& samples = hour().samples;
  (void)silero::detect_speech_segments(std::span(samples).first(512), 4000, 4800, 0.5f);  // build the session
  std::size_t segments = 0;
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto r = silero::detect_speech_segments(samples, 4000, 4800, 0.5f);
    segments = r->size();
  }
  state.counters["segments"] = static_cast<double>(segments);
}

// Reading the hour's WAV into floats.
void BM_ReadWavHour(benchmark::State& state) {
  const fs::path wav = hour().wav;
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto r = vad::wav_io::read_wav_samples(wav);
    benchmark::DoNotOptimize(r->data());
  }
}

// Writing the hour as 180-second chunks (the chunker's worst case of file work).
void BM_WriteChunksHour(benchmark::State& state) {
  const auto& samples = hour().samples;
  TempDir out;
  CpuCounter cpu{state};
  for (auto _ : state) {
    for (std::size_t i = 0; i * 2880000 < samples.size(); ++i) {
      const std::size_t start = i * 2880000;
      const std::size_t n = std::min<std::size_t>(2880000, samples.size() - start);
      if (!vad::wav_io::write_wav_chunk(out / ("chunk_" + std::to_string(i) + ".wav"), std::span(samples).subspan(start, n))) std::abort();
    }
  }
}

// The whole command: read the WAV, detect, write and digest the chunks.
void BM_VadChunkAudioHour(benchmark::State& state) {
  const fs::path wav = hour().wav;
  TestCore t;
  t.sign_in();
  const Json args = {{"projectId", "bench"}, {"mediaId", "hour"}, {"audioFilePath", wav.string()}};
  t.ok("vad_chunk_audio", {{"projectId", "bench"}, {"mediaId", "warm"}, {"audioFilePath", (hour().dir / "p0_16k.wav").string()}});
  std::size_t chunks = 0;
  CpuCounter cpu{state};
  for (auto _ : state) {
    Json r = t.ok("vad_chunk_audio", args);
    chunks = r["chunks"].size();
  }
  state.counters["chunks"] = static_cast<double>(chunks);
}

}  // namespace

BENCHMARK(BM_BareModelHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadWavHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteChunksHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectSpeechHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VadChunkAudioHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CommandOverBareModelHour)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
