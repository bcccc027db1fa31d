// Preparing one hour of audio for transcription. The source (one hour of AAC in an
// .m4a) is generated once per run. Compare:
//   Ffmpeg/Extract       ffmpeg alone turning the source into the canonical WAV
//   Prepare/Fresh        the whole preparation with no WAV yet (ffmpeg + our work)
//   Prepare/OwnWork      the whole preparation; own_ms = its wall time outside ffmpeg
//   Prepare/Reuse        a repeated preparation (reuse tests, probes, digest)
//   Prepare/VsFfmpeg     in each iteration ffmpeg alone and the whole preparation, back
//                        to back (their order alternating): ratio is the median of the
//                        preparation's wall time over ffmpeg's in the same iteration;
//                        best_ratio is the fastest preparation over the fastest ffmpeg
//                        run (this machine's speed drifts by a third from run to run,
//                        and the fastest runs are the ones it slowed least)
//   Own/*                the parts of our own work: digest, chunk walk, sidecar, probes
// Our work beyond ffmpeg = Prepare/Fresh - Ffmpeg/Extract (medians).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string_view>
#include <vector>

#include "audio/audio_extraction.hpp"
#include "audio/audio_preparation.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;
namespace ae = tessaline::audio_extraction;

namespace {

struct Fixture {
  TestHost host;
  fs::path source;
  fs::path wav;
  Fixture() {
    source = host.root() / "hour.m4a";
    int rc = sh("ffmpeg -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=3600' "
                "-ac 2 -c:a aac -b:a 96k '" + source.string() + "'");
    if (rc != 0) std::abort();
    wav = ae::canonical_audio_path(host, "bench", "p", "m").value();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_FfmpegExtract(benchmark::State& state) {
  auto& f = fixture();
  fs::path out = f.host.root() / "direct.wav";
  for (auto _ : state) {
    // A new file each time, as the preparation writes one (truncating an old one
    // costs the file system extra work).
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    auto r = ae::run_canonical_pcm_extract(f.host, f.source.string(), out.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_PrepareFresh(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(f.wav);
    fs::remove(ae::canonical_audio_meta_path(f.wav));
    state.ResumeTiming();
    auto r = subtitle_engine::prepare_audio_for_transcription(f.host, "bench", "p", "m", f.source.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

// The whole preparation with ffmpeg behind a wrapper that notes when it starts and
// ends: own_ms is the wall time outside the ffmpeg run, in the same iteration.
void BM_PrepareOwnWork(benchmark::State& state) {
  auto& f = fixture();
  TempDir tools;
  fs::path log = tools / "ffmpeg.times";
  write_file(tools / "ffmpeg",
             "#!/bin/sh\n"
             "echo $(date +%s%N) >> '" + log.string() + "'\n"
             "/usr/bin/ffmpeg \"$@\"; rc=$?\n"
             "echo $(date +%s%N) >> '" + log.string() + "'\n"
             "exit $rc\n");
  fs::permissions(tools / "ffmpeg", fs::perms::owner_all);
  TestHost host;
  host.set_executable_path(tools / "tessaline");
  fs::path wav = ae::canonical_audio_path(host, "bench", "p", "m").value();
  std::vector<double> own;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(wav);
    fs::remove(ae::canonical_audio_meta_path(wav));
    fs::remove(log);
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = subtitle_engine::prepare_audio_for_transcription(host, "bench", "p", "m", f.source.string());
    double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r) state.SkipWithError(r.error().c_str());
    std::istringstream times(read_file(log));
    long long t0 = 0, t1 = 0;
    times >> t0 >> t1;
    own.push_back(wall_ms - static_cast<double>(t1 - t0) / 1e6);
  }
  std::sort(own.begin(), own.end());
  if (!own.empty()) state.counters["own_ms"] = own[own.size() / 2];
}

void BM_PrepareVsFfmpeg(benchmark::State& state) {
  auto& f = fixture();
  fs::path direct = f.host.root() / "direct.wav";
  auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  std::vector<double> ratios, bare, whole;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(direct);
    fs::remove(f.wav);
    fs::remove(ae::canonical_audio_meta_path(f.wav));
    state.ResumeTiming();
    double ffmpeg_ms = 0, prepare_ms = 0;
    auto run_ffmpeg = [&] {
      auto t = std::chrono::steady_clock::now();
      auto r = ae::run_canonical_pcm_extract(f.host, f.source.string(), direct.string());
      ffmpeg_ms = ms_since(t);
      if (!r) state.SkipWithError(r.error().c_str());
    };
    auto run_prepare = [&] {
      auto t = std::chrono::steady_clock::now();
      auto r = subtitle_engine::prepare_audio_for_transcription(f.host, "bench", "p", "m", f.source.string());
      prepare_ms = ms_since(t);
      if (!r) state.SkipWithError(r.error().c_str());
    };
    if (round++ % 2 == 0) {
      run_ffmpeg();
      run_prepare();
    } else {
      run_prepare();
      run_ffmpeg();
    }
    bare.push_back(ffmpeg_ms);
    whole.push_back(prepare_ms);
    ratios.push_back(prepare_ms / ffmpeg_ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["ffmpeg_ms"] = median(bare);
  state.counters["prepare_ms"] = median(whole);
  if (!bare.empty())
    state.counters["best_ratio"] =
        *std::min_element(whole.begin(), whole.end()) / *std::min_element(bare.begin(), bare.end());
}

void BM_PrepareReuse(benchmark::State& state) {
  auto& f = fixture();
  if (!fs::exists(f.wav)) (void)subtitle_engine::prepare_audio_for_transcription(f.host, "bench", "p", "m", f.source.string());
  for (auto _ : state) {
    auto r = subtitle_engine::prepare_audio_for_transcription(f.host, "bench", "p", "m", f.source.string());
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_OwnDigest(benchmark::State& state) {
  auto& f = fixture();
  if (!fs::exists(f.wav)) (void)ae::ensure_canonical_audio_wav(f.host, "bench", "p", "m", f.source.string());
  for (auto _ : state) benchmark::DoNotOptimize(subtitle_engine::sha256_file(f.wav));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(f.wav)));
}

void BM_OwnWavDuration(benchmark::State& state) {
  auto& f = fixture();
  if (!fs::exists(f.wav)) (void)ae::ensure_canonical_audio_wav(f.host, "bench", "p", "m", f.source.string());
  for (auto _ : state) benchmark::DoNotOptimize(ae::canonical_wav_duration_ms(f.wav));
}

void BM_OwnSidecar(benchmark::State& state) {
  auto& f = fixture();
  if (!fs::exists(f.wav)) (void)ae::ensure_canonical_audio_wav(f.host, "bench", "p", "m", f.source.string());
  for (auto _ : state)
    benchmark::DoNotOptimize(
        ae::write_canonical_audio_meta(f.host, f.wav, ae::canonical_audio_meta_path(f.wav), f.source.string()));
}

void BM_OwnDurationProbe(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(ae::probe_source_audio_duration_ms(f.host, f.source.string()));
}

}  // namespace

BENCHMARK(BM_FfmpegExtract)->Name("Ffmpeg/Extract")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PrepareFresh)->Name("Prepare/Fresh")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PrepareOwnWork)->Name("Prepare/OwnWork")->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_PrepareVsFfmpeg)->Name("Prepare/VsFfmpeg")->Unit(benchmark::kMillisecond)->Iterations(32)->UseRealTime();
BENCHMARK(BM_PrepareReuse)->Name("Prepare/Reuse")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_OwnDigest)->Name("Own/Digest")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_OwnWavDuration)->Name("Own/WavDuration")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OwnSidecar)->Name("Own/Sidecar")->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_OwnDurationProbe)->Name("Own/DurationProbe")->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();

int main(int argc, char** argv) { return tessaline::bench::run_interleaved(argc, argv); }
