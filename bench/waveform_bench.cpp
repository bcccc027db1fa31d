// A waveform for one hour of canonical audio (16 kHz mono s16, 115 MB), generated at
// run time. Waveform/Generate is what generate_waveform does once the canonical WAV
// exists: read the samples, write the buckets with progress steps. ReadSamples is the
// file read alone; Buckets is the analysis and writing alone.
#include <benchmark/benchmark.h>

#include "support/test_host.hpp"
#include "vad/wav_io.hpp"
#include "waveform.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

struct Fixture {
  TempDir dir;
  fs::path wav;
  Fixture() {
    wav = dir / "hour.wav";
    if (sh("ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=16000:duration=3600' -ac 1 -c:a pcm_s16le '" +
           wav.string() + "'") != 0)
      std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Generate(benchmark::State& state) {
  auto& f = fixture();
  TestHost host;
  const auto bucket_ms = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    auto samples = vad::wav_io::read_wav_samples(f.wav);
    auto r = waveform::write_waveform(&host, "m", samples.value(), f.dir / "w.tlwv", bucket_ms, 16u * bucket_ms);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    host.clear_events();
    state.ResumeTiming();
  }
}

void BM_ReadSamples(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(vad::wav_io::read_wav_samples(f.wav));
}

void BM_Buckets(benchmark::State& state) {
  auto& f = fixture();
  TestHost host;
  auto samples = vad::wav_io::read_wav_samples(f.wav).value();
  for (auto _ : state) {
    auto r = waveform::write_waveform(&host, "m", samples, f.dir / "w.tlwv", 50, 800);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    host.clear_events();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_Generate)->Name("Waveform/Generate")->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ReadSamples)->Name("Waveform/ReadSamples")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Buckets)->Name("Waveform/Buckets")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

BENCHMARK_MAIN();
