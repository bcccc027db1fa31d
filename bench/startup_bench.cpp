// Start-up: how soon a new process answers, run by hand (build/release/bench/startup_bench
// [rounds]). Side by side, interleaved in every round:
//   - a trivial C++ process printing the answer of "ping" (the floor),
//   - `tessaline-invoke ping` (no module is loaded),
//   - `tessaline-invoke get_media_duration` of a small MP4 (loads the media module first),
// each timed from spawn to the answer's line on a pipe; then the desktop application's
// test build under a private X server, from spawn to the page's first paint (its first contentful paint, or where WebKitGTK
// records none, the first frame produced after the page's first script ran).
// Prints medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/harness.hpp"
#include "support/test_host.hpp"

#ifndef TESSALINE_TRIVIAL_PROCESS
#error "TESSALINE_TRIVIAL_PROCESS must name the trivial process"
#endif

using namespace tessaline;
using namespace tessaline::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Launches processes, times each until its answer is seen and prints medians. first_answer_ms()
// puts a command's output on a pipe and uses the steady clock; the application part uses the wall
// clock, because its end points are taken inside the page and must share a time line with the
// spawn. The command rounds come first, and the application part is compiled in only when
// TESSALINE_SHELL_TEST_APP is defined. median() sorts a copy, takes the upper middle value of an
// even count and gives 0 for no samples.
double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// Milliseconds from spawn to the first line on standard output.
double first_answer_ms(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // An empty standard input means a child that reads it gets end of file at once instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The child carries these actions out in order: the write end must become descriptor 1 before
  // the original descriptors are closed.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  // posix_spawn wants a null-terminated array of mutable pointers. They point into these strings,
  // so the copy must stay alive and unchanged until the spawn has returned.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  auto start = Clock::now();
  // No PATH search takes place, so argv[0] has to be a path. Failure comes back as the return
  // value, not through errno.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write end before reading; otherwise a child that exits without a
  // newline would never produce end of file and the loop below would hang.
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  // Read before the close and the wait, so the child's shutdown is not part of the figure.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // With the read end closed, a child that goes on writing gets an error or SIGPIPE instead of
  // blocking on a full pipe while waitpid() waits for it.
  close(out[0]);
  waitpid(pid, nullptr, 0);
  // rfind() with position 0 matches only at the start: {"ok":"pong"} passes, while an empty line
  // or any other answer throws, so no failed call enters the samples.
  if (line.rfind("{\"ok\"", 0) != 0) throw std::runtime_error(argv[0] + " answered " + line);
  return ms;
}

// Wall clock, because the page's performance.timeOrigin is also given in milliseconds since the
// Unix epoch.
double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The default is odd, so the median is a true middle sample: index 31 / 2 = 15, with 15 samples
  // on either side.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 31;
  TempDir tmp;
  fs::path video = tmp / "clip.mp4";
  if (sh("ffmpeg -v error -f lavfi -i testsrc=duration=1:size=320x240:rate=25 -c:v libx264 -pix_fmt yuv420p -y '" +
         video.string() + "'") != 0) {
    std::fprintf(stderr, "ffmpeg failed to make the fixture\n");
    return 1;
  }
  const std::string tool = invoke_tool_path().string();
  std::vector<double> trivial, ping, media;
  for (int i = 0; i < rounds; ++i) {
    trivial.push_back(first_answer_ms({TESSALINE_TRIVIAL_PROCESS}));
    ping.push_back(first_answer_ms({tool, "ping"}));
    media.push_back(first_answer_ms({tool, "get_media_duration", Json({{"filePath", video.string()}}).dump()}));
  }
  double t = median(trivial), p = median(ping), m = median(media);
  std::printf("new process, spawn to first answer, median of %d interleaved rounds:\n", rounds);
  std::printf("  trivial C++ process:                      %7.1f ms\n", t);
  std::printf("  tessaline-invoke ping:                    %7.1f ms (%.2fx the trivial process)\n", p, p / t);
  std::printf("  tessaline-invoke get_media_duration:      %7.1f ms (media module loaded on the way)\n", m);

#ifdef TESSALINE_SHELL_TEST_APP
  using namespace tessaline::shell_testing;
  shell_testing::VirtualDisplay display;
  AppDirs dirs(tmp.path() / "app");
  const int app_runs = 7;
  std::vector<double> paint, origin, dom;
  std::string kind;
  for (int i = 0; i < app_runs; ++i) {
    // Taken before start_app(), so everything the launch involves is counted.
    double spawned = epoch_ms();
    auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(), R"JS(
      // WebKitGTK keeps no paint timing entries: the page has painted once a frame has
      // been produced after its first script ran (two animation frames).
      const fcp = performance.getEntriesByName("first-contentful-paint")[0];
      let paint = fcp ? fcp.startTime : null;
      if (paint === null) {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        paint = performance.now();
      }
      const nav = performance.getEntriesByType("navigation")[0];
      return { origin: performance.timeOrigin, paint, kind: fcp ? "first-contentful-paint" : "first frame",
               domContentLoaded: nav ? nav.domContentLoadedEventEnd : null };
    )JS", "paint");
    auto rc = app->wait(std::chrono::seconds(60));
    std::string out = slurp(dirs.root / "paint.json");
    if (rc != 0 || out.empty()) {
      std::fprintf(stderr, "application run failed (exit %d):\n%s\n", rc.value_or(-1),
                   slurp(dirs.root / "paint.log").c_str());
      return 1;
    }
    Json r = Json::parse(out);
    if (r["paint"].is_null()) {
      std::fprintf(stderr, "the page reported no paint timing: %s\n", out.c_str());
      return 1;
    }
    // Overwritten by each launch, so the printed label is the one the last launch reported.
    kind = r["kind"].get<std::string>();
    // Page times count from its origin, so the origin is added before the spawn time is taken off.
    // With a spawn at 1000, an origin of 1400 and a paint at 250, navigation starts after 400 ms
    // and the paint comes after 650 ms.
    origin.push_back(r["origin"].get<double>() - spawned);
    // Null when the page has no navigation entry; that launch then adds no sample, and if none has
    // one the line is left out of the report.
    if (r["domContentLoaded"].is_number())
      dom.push_back(r["origin"].get<double>() + r["domContentLoaded"].get<double>() - spawned);
    paint.push_back(r["origin"].get<double>() + r["paint"].get<double>() - spawned);
  }
  std::printf("desktop application (test build, Xvfb), median of %d launches:\n", app_runs);
  std::printf("  spawn to the page's navigation start:     %7.1f ms\n", median(origin));
  if (!dom.empty()) std::printf("  spawn to the page's DOMContentLoaded:      %7.1f ms\n", median(dom));
  std::printf("  spawn to the page's %s: %7.1f ms\n", kind.c_str(), median(paint));
#endif
  return 0;
}
