// Measures the shell's plugin commands and asset server from inside the page (run
// by hand: build/release/bench/shell_asset_bench): the round trip of small plugin
// commands, and a 1 GB file read through its asset URL, whole and in 16 MB ranges,
// against the same file read from the asset server by this process (the server alone)
// and the same bytes served from memory by a custom scheme (what WebKit takes).
// Starts a private X server and the application's test build; prints medians.
//   shell_asset_bench [ROUNDS]   (5 when not given)
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell/harness.hpp"
#include "support/test_host.hpp"

#ifndef TESSALINE_SHELL_TEST_APP
#error "the shell benchmark needs the desktop application (TESSALINE_BUILD_SHELL=ON)"
#endif

using namespace tessaline;
using namespace tessaline::shell_testing;

namespace {

constexpr std::size_t kFile = 1024ull * 1024 * 1024, kBlock = 16 * 1024 * 1024;

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  std::size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// The asset server without WebKit: this process reads the file by its asset URL,
// whole and in 16 MiB ranges, over one kept-alive connection. MB/s of each round.
struct ServerAlone {
  std::vector<double> whole, ranges;
};

ServerAlone read_from_server(const std::string& url, int rounds) {
  // http://127.0.0.1:PORT/TOKEN/...
  auto host_end = url.find('/', 7);
  std::string host = url.substr(7, host_end - 7), path = url.substr(host_end);
  int port = std::atoi(host.c_str() + host.find(':') + 1);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(60));
  auto mbps = [](std::size_t bytes, std::chrono::steady_clock::time_point a) {
    return bytes / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
  };
  auto read = [&](const httplib::Headers& headers, int want_status) {
    std::size_t n = 0;
    auto res = client.Get(path, headers, [&](const char*, size_t len) {
      n += len;
      return true;
    });
    if (!res || res->status != want_status) throw std::runtime_error("the asset server did not answer " + url);
    return n;
  };
  ServerAlone out;
  read({}, 200);
  for (int i = 0; i < rounds; ++i) {
    auto a = std::chrono::steady_clock::now();
    if (read({}, 200) != kFile) throw std::runtime_error("short read");
    out.whole.push_back(mbps(kFile, a));
    a = std::chrono::steady_clock::now();
    std::size_t n = 0;
    for (std::size_t off = 0; off < kFile; off += kBlock)
      n += read({{"Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + kBlock - 1)}}, 206);
    if (n != kFile) throw std::runtime_error("short ranges");
    out.ranges.push_back(mbps(kFile, a));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int kRounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;  // rounds: shell_asset_bench [N]
  tessaline::testing::TempDir tmp;
  AppDirs dirs(tmp.path());
  fs::path home = tmp / "home";
  fs::create_directories(home);
  // 1 GiB of non-zero bytes, written once (it stays in the page cache).
  {
    std::vector<char> block(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>(i * 131 + 7);
    int fd = open((home / "big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (std::size_t done = 0; done < kFile; done += kBlock)
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) return 1;
    close(fd);
  }
  VirtualDisplay display;
  Json paths = {{"big", (home / "big.bin").string()}, {"go", (home / "go").string()}};
  fs::path ready = tmp / "ready";
  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                               {"TESSALINE_TEST_READY", ready.string()}};
  auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(),
                       "const P = " + paths.dump() + ";\nconst ROUNDS = " + std::to_string(kRounds) + ";\n" + R"JS(
    const t = window.__TESSALINE__;
    const median = (xs) => {
      const s = [...xs].sort((a, b) => a - b), n = s.length;
      return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    };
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

    // The server alone first, read by the benchmark itself while the page waits.
    await t.invoke("plugin:test|ready", { text: t.assetUrl(P.big) });
    while ((await fetch(t.assetUrl(P.go)).catch(() => ({ status: 0 }))).status !== 200)
      await new Promise((r) => setTimeout(r, 50));

    const size = 1024 * 1024 * 1024, chunk = 16 * 1024 * 1024;
    // The whole file as a stream into the page (every chunk touched).
    const whole = async (url) => {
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
    const ranges = async (url) => {
      const a = performance.now();
      for (let off = 0; off < size; off += chunk) {
        const r = await fetch(url, { headers: { Range: `bytes=${off}-${off + chunk - 1}` } });
        const b = await r.arrayBuffer();
        if (r.status !== 206 || b.byteLength !== chunk) throw new Error("range " + r.status + " " + b.byteLength);
      }
      return size / 1e6 / ((performance.now() - a) / 1000);
    };
    // The asset URL, and the floor: the same bytes from memory through a custom scheme
    // (WebKit's own cost of moving them into the page), interleaved round by round.
    const sources = { asset: t.assetUrl(P.big), memory: "tessaline-test://bytes/" + size };
    const results = {};
    for (const name of Object.keys(sources)) {  // warm-up: one range each
      await (await fetch(sources[name], { headers: { Range: `bytes=0-${chunk - 1}` } })).arrayBuffer();
      results[name] = { w: [], g: [] };
    }
    for (let i = 0; i < ROUNDS; i++)
      for (const name of Object.keys(sources)) {
        results[name].w.push(await whole(sources[name]));
        results[name].g.push(await ranges(sources[name]));
      }
    for (const [name, x] of Object.entries(results))
      out[name] = { wholeMBps: median(x.w), wholeBestMBps: Math.max(...x.w),
                    rangesMBps: median(x.g), rangesBestMBps: Math.max(...x.g) };
    return out;
  )JS", "bench", env);
  for (int i = 0; i < 1200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(ready)) {
    std::fprintf(stderr, "the page did not start:\n%s\n", slurp(dirs.root / "bench.log").c_str());
    return 1;
  }
  ServerAlone alone = read_from_server(slurp(ready), kRounds);
  spit(home / "go", "go");
  auto rc = app->wait(std::chrono::seconds(600 * kRounds));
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
  std::printf("1 GiB from the asset server alone (read by this process), whole, median of %d: %.0f MB/s "
              "(best %.0f MB/s)\n", kRounds, median(alone.whole), *std::max_element(alone.whole.begin(), alone.whole.end()));
  std::printf("1 GiB from the asset server alone in 16 MiB ranges, median of %d: %.0f MB/s (best %.0f MB/s)\n",
              kRounds, median(alone.ranges), *std::max_element(alone.ranges.begin(), alone.ranges.end()));
  for (const char* name : {"asset", "memory"}) {
    const Json& x = r[name];
    const char* what = std::string(name) == "asset" ? "by asset URL" : "from memory by custom scheme (floor)";
    std::printf("1 GiB %s, streamed whole, median of %d: %.0f MB/s (best %.0f MB/s)\n", what, kRounds,
                x["wholeMBps"].get<double>(), x["wholeBestMBps"].get<double>());
    std::printf("1 GiB %s in 16 MiB ranges, median of %d: %.0f MB/s (best %.0f MB/s)\n", what, kRounds,
                x["rangesMBps"].get<double>(), x["rangesBestMBps"].get<double>());
  }
  return 0;
}
