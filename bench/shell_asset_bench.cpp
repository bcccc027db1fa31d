// Measures the shell's plugin commands and asset server from inside the page (run
// by hand: build/release/bench/shell_asset_bench): the round trip of small plugin
// commands, and a 1 GB file read through its asset URL, whole and in 16 MB ranges.
// Starts a private X server and the application's test build; prints medians.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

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
  fs::path home = tmp / "home";
  fs::create_directories(home);
  // 1 GiB of non-zero bytes, written once (it stays in the page cache).
  constexpr std::size_t kFile = 1024ull * 1024 * 1024, kBlock = 16 * 1024 * 1024;
  {
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
    int fd = open((home / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kFile; done += kBlock)
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) return 1;
    close(fd);
  }
  VirtualDisplay display;
  Json paths = {{"big", (home / "big.bin").string()}};
  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", home.string()}};
  auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(), "const P = " + paths.dump() + ";\n" + R"JS(
    const t = window.__TESSALINE__;
    const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
    const roundTrip = async (cmd, args) => {
      for (let i = 0; i < 300; i++) await t.invoke(cmd, args);
      // The page's clock is coarse: time batches of 200 sequential calls.
      const times = [];
      for (let b = 0; b < 10; b++) {
        const a = performance.now();
        for (let i = 0; i < 200; i++) await t.invoke(cmd, args);
        times.push((performance.now() - a) / 200);
      }
      return median(times);
    };
    const out = {};
    out.isFullscreenMs = await roundTrip("plugin:window|is_fullscreen");
    out.deepLinkMs = await roundTrip("plugin:deep-link|get_current");
    out.listenMs = await roundTrip("plugin:event|listen", { event: "bench://x" });

    const url = t.assetUrl(P.big);
    const size = 1024 * 1024 * 1024, chunk = 16 * 1024 * 1024;
    // The whole file as a stream into the page (every chunk touched).
    const whole = async () => {
      const a = performance.now();
      const r = await fetch(url);
      const reader = r.body.getReader();
      let n = 0, check = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        n += value.byteLength;
        check ^= value[value.byteLength - 1];
      }
      if (n !== size) throw new Error("read " + n);
      return size / 1e6 / ((performance.now() - a) / 1000);
    };
    // The same file in 16 MB ranges, each one ArrayBuffer.
    const ranges = async () => {
      const a = performance.now();
      for (let off = 0; off < size; off += chunk) {
        const r = await fetch(url, { headers: { Range: `bytes=${off}-${off + chunk - 1}` } });
        const b = await r.arrayBuffer();
        if (r.status !== 206 || b.byteLength !== chunk) throw new Error("range " + r.status + " " + b.byteLength);
      }
      return size / 1e6 / ((performance.now() - a) / 1000);
    };
    await whole();
    const w = [], g = [];
    for (let i = 0; i < 5; i++) { w.push(await whole()); g.push(await ranges()); }
    out.wholeMBps = median(w);
    out.wholeBestMBps = Math.max(...w);
    out.rangesMBps = median(g);
    out.rangesBestMBps = Math.max(...g);
    return out;
  )JS", "bench", env);
  auto rc = app->wait(std::chrono::seconds(600));
  std::string out = slurp(dirs.root / "bench.json");
  if (rc != 0 || out.empty()) {
    std::fprintf(stderr, "benchmark run failed (exit %d):\n%s\n", rc.value_or(-1),
                 slurp(dirs.root / "bench.log").c_str());
    return 1;
  }
  Json r = Json::parse(out);
  if (r.contains("scriptError")) {
    std::fprintf(stderr, "benchmark script failed: %s\n", out.c_str());
    return 1;
  }
  std::printf("plugin round trip from the page, median of 10 batches of 200 calls: window|is_fullscreen %.3f ms, "
              "deep-link|get_current %.3f ms, event|listen %.3f ms\n",
              r["isFullscreenMs"].get<double>(), r["deepLinkMs"].get<double>(), r["listenMs"].get<double>());
  std::printf("1 GiB by asset URL, streamed whole, median of 5: %.0f MB/s (best %.0f MB/s)\n",
              r["wholeMBps"].get<double>(), r["wholeBestMBps"].get<double>());
  std::printf("1 GiB by asset URL in 16 MiB ranges, median of 5: %.0f MB/s (best %.0f MB/s)\n",
              r["rangesMBps"].get<double>(), r["rangesBestMBps"].get<double>());
  return 0;
}
