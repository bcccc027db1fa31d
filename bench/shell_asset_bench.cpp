// Measures the shell's plugin commands and asset server from inside the page (run
// by hand: build/release/bench/shell_asset_bench): the round trip of small plugin
// commands, and a 1 GB file read through its asset URL, whole and in 16 MB ranges,
// against the same file read from the asset server by this process (the server alone)
// and the floor: a bare web view (bench/webview_fetch_floor, no shell of ours) reading
// the same file, whole and in the same ranges, from a plain loopback HTTP server in
// this process. The asset URL's rounds and the floor's alternate (the order swapped
// every round), each waiting for its turn at that server; each round's ratio of the
// two is printed, with the machine's load. Starts a private X server and the
// application's test build; prints medians.
//   shell_asset_bench [ROUNDS]   (5 when not given)
#include <fcntl.h>
#include <sched.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "shell/harness.hpp"
#include "support/test_host.hpp"

#if !defined(TESSALINE_SHELL_TEST_APP) || !defined(TESSALINE_WEBVIEW_FETCH_FLOOR)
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

// The reads both pages time, the same text in each: the whole file as a stream into
// the page (every chunk touched), and the file in 16 MiB ranges, each one ArrayBuffer.
// MB/s of one read.
constexpr const char* kReadsJs = R"JS(
  const SIZE = 1024 * 1024 * 1024, CHUNK = 16 * 1024 * 1024;
  const readWhole = async (url) => {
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
    if (n !== SIZE) throw new Error("read " + n);
    return SIZE / 1e6 / ((performance.now() - a) / 1000);
  };
  const readRanges = async (url) => {
    const a = performance.now();
    for (let off = 0; off < SIZE; off += CHUNK) {
      const r = await fetch(url, { headers: { Range: `bytes=${off}-${off + CHUNK - 1}` } });
      const b = await r.arrayBuffer();
      if (r.status !== 206 || b.byteLength !== CHUNK) throw new Error("range " + r.status + " " + b.byteLength);
    }
    return SIZE / 1e6 / ((performance.now() - a) / 1000);
  };
  // One warm-up range, then ROUNDS rounds, each when the server gives this reader its
  // turn; the figures go back to the server.
  const readRounds = async (who, url, control) => {
    await (await fetch(url, { headers: { Range: `bytes=0-${CHUNK - 1}` } })).arrayBuffer();
    for (let i = 0; i < ROUNDS; i++) {
      if ((await fetch(`${control}/turn?who=${who}&round=${i}`)).status !== 200) throw new Error("no turn " + i);
      const whole = await readWhole(url);
      const ranges = await readRanges(url);
      await fetch(`${control}/done?who=${who}&round=${i}&whole=${whole}&ranges=${ranges}`);
    }
  };
)JS";

// The plain loopback HTTP server of the floor (cpp-httplib): the file, with byte
// ranges, streamed in 1 MiB pieces; the floor's page; and the turns of the two
// readers, "asset" (the application's page) and "floor", one round each in turn.
class PlainServer {
 public:
  PlainServer(const fs::path& file, int rounds, std::string floor_page) : rounds_(rounds), page_(std::move(floor_page)) {
    for (int i = 0; i < rounds; ++i)
      for (const char* who : i % 2 ? std::array{"floor", "asset"} : std::array{"asset", "floor"}) order_.push_back(who);
    fd_ = open(file.c_str(), O_RDONLY);
    server_.Get("/bytes", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kFile, "application/octet-stream", [this](size_t offset, size_t length, httplib::DataSink& sink) {
        std::vector<char> buf(std::min<size_t>(length, 1 << 20));
        ssize_t n = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n <= 0) return false;
        sink.write(buf.data(), static_cast<size_t>(n));
        return true;
      });
    });
    server_.Get("/floor", [this](const httplib::Request&, httplib::Response& res) { res.set_content(page_, "text/html"); });
    server_.Get("/turn", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::string me = req.get_param_value("who") + ":" + req.get_param_value("round");
      std::unique_lock lock(mutex_);
      bool mine = changed_.wait_for(lock, std::chrono::minutes(30), [&] { return next_ < order_.size() && turn() == me; });
      res.status = mine ? 200 : 409;
    });
    server_.Get("/done", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Access-Control-Allow-Origin", "*");
      std::lock_guard lock(mutex_);
      auto& r = results_[req.get_param_value("who")];
      r.whole.push_back(std::atof(req.get_param_value("whole").c_str()));
      r.ranges.push_back(std::atof(req.get_param_value("ranges").c_str()));
      ++next_;
      changed_.notify_all();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PlainServer() {
    server_.stop();
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The figures of one reader, round by round: {whole MB/s, ranges MB/s}.
  ServerAlone results(const std::string& who) {
    std::lock_guard lock(mutex_);
    return results_[who];
  }

 private:
  std::string turn() const {
    std::size_t round = next_ / 2;
    return order_[next_] + ":" + std::to_string(round);
  }
  int rounds_;
  std::string page_;
  std::vector<std::string> order_;
  std::size_t next_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, ServerAlone> results_;
  int fd_ = -1;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

std::string load_average() {
  double l[3] = {0, 0, 0};
  if (getloadavg(l, 3) != 3) return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", l[0], l[1], l[2]);
  return buf;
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
  const std::string rounds_js = "const ROUNDS = " + std::to_string(kRounds) + ";\n";
  PlainServer plain(home / "big.bin", kRounds,
                    "<!doctype html><html><head><meta charset=\"UTF-8\"><title></title></head><body><script>\n" +
                        rounds_js + kReadsJs +
                        "readRounds('floor', '/bytes', location.origin)"
                        ".then(() => { document.title = 'done'; }, (e) => { document.title = 'failed: ' + e; });\n"
                        "</script></body></html>");
  std::string load_before = load_average();
  VirtualDisplay display;
  Json paths = {{"big", (home / "big.bin").string()}, {"go", (home / "go").string()}, {"control", plain.url()}};
  fs::path ready = tmp / "ready";
  auto env = std::map<std::string, std::optional<std::string>>{{"HOME", home.string()},
                                                               {"TESSALINE_TEST_READY", ready.string()}};
  auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(),
                       "const P = " + paths.dump() + ";\n" + rounds_js + kReadsJs + R"JS(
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
    // Then the asset URL's rounds, in turn with the floor's.
    await readRounds("asset", t.assetUrl(P.big), P.control);
    return out;
  )JS", "bench", env);
  for (int i = 0; i < 1200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(ready)) {
    std::fprintf(stderr, "the page did not start:\n%s\n", slurp(dirs.root / "bench.log").c_str());
    return 1;
  }
  ServerAlone alone = read_from_server(slurp(ready), kRounds);
  // The floor's web view, with folders of its own, on the same display.
  AppDirs floor_dirs(tmp / "floor");
  auto floor_env = floor_dirs.env();
  floor_env["DISPLAY"] = display.name();
  floor_env["HOME"] = home.string();
  Child floor({TESSALINE_WEBVIEW_FETCH_FLOOR, plain.url() + "/floor"}, floor_env, tmp / "floor.log");
  spit(home / "go", "go");
  auto rc = app->wait(std::chrono::seconds(600 * kRounds));
  auto floor_rc = floor.wait(std::chrono::seconds(60));
  std::string out = slurp(dirs.root / "bench.json");
  if (rc != 0 || out.empty()) {
    std::fprintf(stderr, "benchmark run failed (exit %d):\n%s\nfloor:\n%s\n", rc.value_or(-1),
                 slurp(dirs.root / "bench.log").c_str(), slurp(tmp / "floor.log").c_str());
    return 1;
  }
  Json r = Json::parse(out);
  if (r.contains("scriptError")) {
    std::fprintf(stderr, "benchmark script failed: %s\n", out.c_str());
    return 1;
  }
  ServerAlone asset = plain.results("asset"), bare = plain.results("floor");
  if (floor_rc != 0 || asset.whole.size() != static_cast<std::size_t>(kRounds) ||
      bare.whole.size() != static_cast<std::size_t>(kRounds)) {
    std::fprintf(stderr, "the floor's web view failed (exit %d):\n%s\n", floor_rc.value_or(-1),
                 slurp(tmp / "floor.log").c_str());
    return 1;
  }
  std::printf("plugin round trip from the page, median of 10 batches of 200 calls: window|is_fullscreen %.3f ms, "
              "deep-link|get_current %.3f ms, event|listen %.3f ms\n",
              r["isFullscreenMs"].get<double>(), r["deepLinkMs"].get<double>(), r["listenMs"].get<double>());
  std::printf("1 GiB from the asset server alone (read by this process), whole, median of %d: %.0f MB/s "
              "(best %.0f MB/s)\n", kRounds, median(alone.whole), *std::max_element(alone.whole.begin(), alone.whole.end()));
  std::printf("1 GiB from the asset server alone in 16 MiB ranges, median of %d: %.0f MB/s (best %.0f MB/s)\n",
              kRounds, median(alone.ranges), *std::max_element(alone.ranges.begin(), alone.ranges.end()));
  auto print = [&](const char* what, std::vector<double> ServerAlone::*field) {
    const auto& a = asset.*field;
    const auto& f = bare.*field;
    std::vector<double> ratios;
    std::string rounds;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ratios.push_back(f[i] / a[i]);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%s%.0f/%.0f", i ? " " : "", a[i], f[i]);
      rounds += buf;
    }
    std::printf("1 GiB %s, median of %d: by asset URL %.0f MB/s, floor (bare web view, plain loopback server) %.0f MB/s; "
                "asset URL's time / floor's %.2f (median of the rounds' ratios; per round MB/s asset/floor: %s)\n",
                what, kRounds, median(a), median(f), median(ratios), rounds.c_str());
  };
  print("streamed whole", &ServerAlone::whole);
  print("in 16 MiB ranges", &ServerAlone::ranges);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  std::printf("load average %s before, %s after; this run on %d of the machine's %u cores\n", load_before.c_str(),
              load_average().c_str(), usable, std::thread::hardware_concurrency());
  return 0;
}
