// Measures the desktop application's command bridge from inside the page (run by
// hand: build/release/bench/shell_bench): the round trip of a tiny command ("ping")
// and the throughput of a 4 MiB raw-byte result arriving as an ArrayBuffer.
// Starts a private X server and the application's test build; prints medians.
#include <cstdio>

#include "shell/harness.hpp"
#include "support/test_host.hpp"

#ifndef TESSALINE_SHELL_TEST_APP
#error "the shell benchmark needs the desktop application (TESSALINE_BUILD_SHELL=ON)"
#endif

using namespace tessaline;
using namespace tessaline::shell_testing;

int main() {
  tessaline::testing::TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(), R"JS(
    const t = window.__TESSALINE__;
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    for (let i = 0; i < 500; i++) await t.invoke("ping");

    // Round trip: sequential pings, timed singly and in batches of 200.
    const single = [];
    for (let i = 0; i < 2000; i++) {
      const a = performance.now();
      await t.invoke("ping");
      single.push(performance.now() - a);
    }
    const batches = [];
    for (let b = 0; b < 25; b++) {
      const a = performance.now();
      for (let i = 0; i < 200; i++) await t.invoke("ping");
      batches.push((performance.now() - a) / 200);
    }
    // Overlapping calls: 5000 pings in flight at once.
    const p0 = performance.now();
    await Promise.all(Array.from({ length: 5000 }, () => t.invoke("ping")));
    const parallelPerSecond = 5000 / ((performance.now() - p0) / 1000);

    // 4 MiB raw-byte results.
    const size = 4 * 1024 * 1024;
    for (let i = 0; i < 5; i++) await t.invoke("plugin:test|bytes", { length: size });
    const times = [];
    for (let i = 0; i < 60; i++) {
      const a = performance.now();
      const buf = await t.invoke("plugin:test|bytes", { length: size });
      times.push(performance.now() - a);
      if (buf.byteLength !== size) throw new Error("wrong length " + buf.byteLength);
    }
    const ms = median(times);
    return { pingMedianMs: median(single), pingBatchMedianMs: median(batches), parallelPerSecond,
             bytes4MiBMedianMs: ms, bytes4MiBMBps: size / 1e6 / (ms / 1000),
             bytes4MiBBestMBps: size / 1e6 / (Math.min(...times) / 1000) };
  )JS", "bench");
  auto rc = app->wait(std::chrono::seconds(180));
  std::string out = slurp(dirs.root / "bench.json");
  if (rc != 0 || out.empty()) {
    std::fprintf(stderr, "benchmark run failed (exit %d):\n%s\n", rc.value_or(-1),
                 slurp(dirs.root / "bench.log").c_str());
    return 1;
  }
  Json r = Json::parse(out);
  std::printf("round trip of \"ping\" from the page, median of 2000 single calls: %.3f ms\n",
              r["pingMedianMs"].get<double>());
  std::printf("round trip of \"ping\", median of 25 batches of 200 sequential calls: %.3f ms per call\n",
              r["pingBatchMedianMs"].get<double>());
  std::printf("overlapping pings (5000 in flight): %.0f calls/s\n", r["parallelPerSecond"].get<double>());
  std::printf("4 MiB raw-byte result into the page, median of 60: %.2f ms = %.0f MB/s (best %.0f MB/s)\n",
              r["bytes4MiBMedianMs"].get<double>(), r["bytes4MiBMBps"].get<double>(),
              r["bytes4MiBBestMBps"].get<double>());
  return 0;
}
