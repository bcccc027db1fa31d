// A waveform for one hour of canonical audio (16 kHz mono s16, 115 MB), generated at
// run time. Compare, in one run:
//   Waveform/Command/0    the generate_waveform command with the canonical WAV in place
//                         (reuse tests, the source's duration probe, the generation)
//   Waveform/Command/1    the same with a probe that answers at once: the command's
//                         own work beyond the probe
//   Waveform/FromWav      the generation alone: samples read in blocks into the buckets
//   Floor/MapMinMax       a plain pass over the WAV: the samples viewed in a read-only
//                         mapping of the file, min and max of them eight at a time
//                         (SSE2); what any reader of the file costs at least
//   Floor/ReadMinMax      the same pass with the samples copied out of the file in the
//                         reader's blocks (pread), for comparison: the copy costs more
//                         than the mapping's page faults
// Repetitions run interleaved, so a drift of the machine's load falls on all alike; the
// medians of the generation's passes over the faster floor's are printed at the end,
// with the machine's load before and after the run. Each generation writes a new file
// (the one before is removed untimed), as the first generation of a media item does.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <utility>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "support/bench_support.hpp"
#include "support/test_host.hpp"
#include "audio/waveform.hpp"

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

// A /proc/self/status value in kB ("VmRSS", "VmHWM").
double status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(line.find(':') + 1));
  return 0;
}

// Resets the peak resident size to the current one.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds of every pass of the generation and of the floor, for the ratios
// printed at the end of the run.
std::map<std::string, std::vector<double>>& passes() {
  static std::map<std::string, std::vector<double>> times;
  return times;
}
void record(const std::string& name, std::chrono::steady_clock::time_point start) {
  passes()[name].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// The command through the core; peak_kb is the rise of the process's peak resident
// size during the call. Argument 0: the real ffprobe. Argument 1: ffprobe replaced by
// a script that prints the duration at once, so that the wall time is the command's
// own work beyond the probe (the script's start-up still included).
void BM_Command(benchmark::State& state) {
  auto& f = fixture();
  const bool stub_probe = state.range(0) == 1;
  static TempDir tools;
  static bool made = [] {
    write_file(tools / "ffprobe",
               "#!/bin/sh\n"
               "echo '{\"streams\":[{\"duration\":\"3600.000000\"}],\"format\":{\"duration\":\"3600.000000\"}}'\n");
    fs::permissions(tools / "ffprobe", fs::perms::owner_all);
    fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg");
    return true;
  }();
  (void)made;
  static TestCore t;
  t.sign_in("bench");
  if (stub_probe) {
    t.host.set_executable_path(tools / "tessaline");
  } else {
    t.host.set_executable_path(std::nullopt);
  }
  const Json args = {{"projectId", "p"}, {"mediaId", "m"}, {"filePath", f.wav.string()}, {"bucketMs", 50}};
  const fs::path file = t.host.data_dir() / "users/bench/artifacts/p/waveforms/m.tlwv";
  (void)t.call("generate_waveform", args);  // the canonical WAV is extracted once, then reused

  static std::vector<double> peak;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    t.host.clear_events();
    const double idle = status_kb("VmRSS");
    reset_peak();
    state.ResumeTiming();
    Reply r = t.call("generate_waveform", args);
    if (r.kind == Reply::Kind::Error) state.SkipWithError(r.text.c_str());
    state.PauseTiming();
    peak.push_back(status_kb("VmHWM") - idle);
    state.ResumeTiming();
  }
  state.counters["peak_kb"] = median(peak);
}

void BM_FromWav(benchmark::State& state) {
  auto& f = fixture();
  TestHost host;
  const auto bucket_ms = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = waveform::write_waveform_from_wav(&host, "m", f.wav, f.dir / "w.tlwv", bucket_ms, 16u * bucket_ms);
    record("FromWav/" + std::to_string(bucket_ms), t0);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    host.clear_events();
    fs::remove(f.dir / "w.tlwv");
    state.ResumeTiming();
  }
}

// The smallest and largest sample of a block. Eight samples per instruction: a plain
// loop over int16_t is not vectorised at -O2 and would cost more than the generation.
std::pair<std::int16_t, std::int16_t> min_max(const std::int16_t* p, std::size_t n, std::int16_t lo, std::int16_t hi) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i vlo = _mm_set1_epi16(lo), vhi = _mm_set1_epi16(hi);
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    vlo = _mm_min_epi16(vlo, v);
    vhi = _mm_max_epi16(vhi, v);
  }
  alignas(16) std::int16_t los[8], his[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(los), vlo);
  _mm_store_si128(reinterpret_cast<__m128i*>(his), vhi);
  lo = *std::min_element(los, los + 8);
  hi = *std::max_element(his, his + 8);
#endif
  for (; i < n; ++i) {
    lo = std::min(lo, p[i]);
    hi = std::max(hi, p[i]);
  }
  return {lo, hi};
}

void BM_ReadMinMax(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::int16_t> block(1 << 18);  // the generation's block: 2^18 samples
  std::int16_t lo = 0, hi = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(f.wav.c_str(), O_RDONLY | O_CLOEXEC);
    lo = hi = 0;
    off_t at = 44;
    for (;;) {
      ssize_t n = ::pread(fd, block.data(), block.size() * 2, at);
      if (n <= 0) break;
      at += n;
      std::tie(lo, hi) = min_max(block.data(), static_cast<std::size_t>(n) / 2, lo, hi);
    }
    ::close(fd);
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
    record("floor (read)", t0);
  }
  // A tone of amplitude 1/8 (ffmpeg's sine source): a pass that read every sample sees it.
  if (hi < 4000 || lo > -4000) state.SkipWithError("the pass did not see the samples");
}

void BM_MapMinMax(benchmark::State& state) {
  auto& f = fixture();
  std::int16_t lo = 0, hi = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(f.wav.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    std::tie(lo, hi) = min_max(reinterpret_cast<const std::int16_t*>(static_cast<const char*>(map) + 44), (size - 44) / 2, 0, 0);
    ::munmap(map, size);
    ::close(fd);
    benchmark::DoNotOptimize(lo);
    benchmark::DoNotOptimize(hi);
    record("floor (map)", t0);
  }
  if (hi < 4000 || lo > -4000) state.SkipWithError("the pass did not see the samples");
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

BENCHMARK(BM_Command)->Name("Waveform/Command")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_FromWav)->Name("Waveform/FromWav")->Arg(50)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_MapMinMax)->Name("Floor/MapMinMax")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ReadMinMax)->Name("Floor/ReadMinMax")->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

int main(int argc, char** argv) {
  const std::string load_before = load();
  const int rc = tessaline::bench::run_interleaved(argc, argv);
  std::printf("load average before %s, after %s\n", load_before.c_str(), load().c_str());
  const auto& times = passes();
  // The floor is the faster of the two passes in this run.
  const char* floor_name = nullptr;
  double floor = 0;
  for (const char* name : {"floor (map)", "floor (read)"}) {
    auto it = times.find(name);
    if (it == times.end() || median(it->second) <= 0) continue;
    std::printf("%s: median %.1f ms\n", name, median(it->second));
    if (!floor_name || median(it->second) < floor) floor_name = name, floor = median(it->second);
  }
  if (floor_name) {
    for (const auto& [name, v] : times)
      if (name.rfind("floor", 0) != 0)
        std::printf("%s: median %.1f ms, %s %.1f ms, ratio %.2f\n", name.c_str(), median(v), floor_name, floor,
                    median(v) / floor);
  }
  return rc;
}
