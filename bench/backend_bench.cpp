// Uploading a 100 MB audio file through post_backend_form_data to a loopback server.
//
// The server (cpp-httplib, draining the body as it arrives) runs in a child process
// forked before anything else, so the memory figures are the client's alone:
// peak_rss_MB is the benchmark process's peak resident size while uploading (the peak is
// reset before the first upload), growth_MB how far it rose above the resident size
// before the uploads.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <httplib.h>

#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

constexpr std::size_t kFileSize = 100u * 1024 * 1024;

int g_port = 0;

// Child process: serves until killed. Answers each upload with the byte count it read.
[[noreturn]] void run_server(int port_pipe) {
  httplib::Server svr;
  svr.Post("/upload", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    std::size_t total = 0;
    reader([](const httplib::MultipartFormData&) { return true; },
           [&](const char*, std::size_t len) {
             total += len;
             return true;
           });
    res.set_content("{\"received\":" + std::to_string(total) + "}", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (::write(port_pipe, &port, sizeof port) != sizeof port) _exit(1);
  ::close(port_pipe);
  svr.listen_after_bind();
  _exit(0);
}

// VmRSS / VmHWM of this process in bytes.
std::size_t status_bytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::string(key).size())) * 1024;
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

struct Fixture {
  TestCore t;
  fs::path file = t.host.root() / "canonical.wav";
  Fixture() {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::string block(1 << 20, '\0');
    for (std::size_t done = 0; done < kFileSize; done += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  Json args() const {
    return {{"baseUrl", "http://127.0.0.1:" + std::to_string(g_port)},
            {"path", "/upload"},
            {"payload",
             {{"fields", {{"manifest", R"({"chunks":[{"index":0,"sha256":"00"}]})"}, {"language", "en"}}},
              {"file",
               {{"fieldName", "audio"},
                {"fileName", "canonical.wav"},
                {"mimeType", "audio/wav"},
                {"filePath", file.string()},
                {"deleteAfterUpload", false}}}}},
            {"authToken", "bench-token"}};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Upload100MB(benchmark::State& state) {
  auto& f = fixture();
  Json args = f.args();
  // Warm-up: the file in the page cache, the client libraries initialised.
  Reply warm = f.t.core.call("post_backend_form_data", args);
  if (warm.is_error()) {
    state.SkipWithError(warm.text.c_str());
    return;
  }
  std::size_t before = status_bytes("VmRSS:");
  reset_peak_rss();
  for (auto _ : state) {
    Reply r = f.t.core.call("post_backend_form_data", args);
    if (r.is_error()) {
      state.SkipWithError(r.text.c_str());
      return;
    }
    if (Json::parse(r.text).value("received", std::size_t{0}) < kFileSize) state.SkipWithError("body short");
  }
  std::size_t peak = status_bytes("VmHWM:");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["peak_rss_MB"] = static_cast<double>(peak) / (1 << 20);
  state.counters["growth_MB"] = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
  state.counters["file_MB"] = static_cast<double>(kFileSize) / (1 << 20);
}
BENCHMARK(BM_Upload100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  pid_t server = ::fork();
  if (server < 0) return 1;
  if (server == 0) {
    ::close(fds[0]);
    run_server(fds[1]);
  }
  ::close(fds[1]);
  if (::read(fds[0], &g_port, sizeof g_port) != sizeof g_port || g_port <= 0) return 1;
  ::close(fds[0]);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
