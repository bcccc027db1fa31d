// Measures the desktop application's command bridge from inside the page (run by
// hand: build/release/bench/shell_bench): the round trip of a tiny command ("ping"),
// the throughput of a 4 MiB raw-byte result arriving as an ArrayBuffer, and the
// 50,000-token "build_subtitle_blocks_from_timed_tokens" call from the page, side by
// side with the same call in process and through a tessaline-invoke session (those
// two are run before and after the application, and their medians taken together).
// Starts a private X server and the application's test build; prints medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lib/core.hpp"
#include "shell/harness.hpp"
#include "support/bench_support.hpp"
#include "support/test_host.hpp"
#include "support/tool_session.hpp"

#ifndef TESSALINE_SHELL_TEST_APP
#error "the shell benchmark needs the desktop application (TESSALINE_BUILD_SHELL=ON)"
#endif

using namespace tessaline;
using namespace tessaline::shell_testing;

namespace {

// Sends one generated token list to the same command by three routes and turns the timings into
// medians and ratios. main() first times the in-process and session routes, then starts the
// application, whose page script does its own timing and hands back one object of figures through
// bench.json. After that it times the first two routes again into the same vectors, which are only
// ever appended to. The in-process median over both passes is the divisor of the printed ratios.
// The application has to end with status 0 and a non-empty result before any figure is printed.
constexpr std::size_t kTokens = 50000;
// Used by both passes outside the page and pasted into the page script as well, so the page gives
// 5 samples while each outside route gives 2 x 5 = 10.
constexpr int kSegmentRounds = 5;
const char* const kSegment = "build_subtitle_blocks_from_timed_tokens";

// Sorts its own copy, so the caller's samples keep their order. For an even count it answers the
// upper of the two middle values: ten samples give index 10 / 2 = 5, the sixth smallest. An empty
// vector gives 0.0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The same call with parsed arguments in this process, and as a line through a
// tessaline-invoke session; `rounds` timed calls of each, appended.
void segment_outside_the_page(const Json& args, std::vector<double>& in_process, std::vector<double>& session_ms) {
  {
    // The inner scope destroys this core before the session is started, so the two never exist
    // side by side.
    tessaline::testing::TestCore tc;
    for (int i = 0; i < kSegmentRounds; ++i) {
      // The call takes the payload by move, so every round needs a fresh copy of the arguments;
      // copying before the clock is read keeps it out of the sample.
      Payload payload = args;
      auto t = std::chrono::steady_clock::now();
      Reply r = tc.core.call(kSegment, std::move(payload));
      in_process.push_back(ms_since(t));
      if (r.is_error()) std::fprintf(stderr, "in process: %s\n", r.error_message().c_str());
    }
  }
  // Declared before the session, so it is destroyed after it and the directory object outlives its
  // user.
  tessaline::testing::TempDir home;
  tessaline::testing::ToolSession session(home);
  // One request is one line: dump() without indentation writes no line breaks, and the added
  // newline ends the request. Building the text once out here keeps the serialising of the
  // arguments out of the session's samples, whereas the page's samples include it.
  const std::string line = Json{{"cmd", kSegment}, {"args", args}}.dump() + "\n";
  for (int i = 0; i < kSegmentRounds; ++i) {
    auto t = std::chrono::steady_clock::now();
    session.write(line);
    // Requests go strictly one at a time: the next is written only after this wait has returned,
    // so samples never overlap.
    if (!session.skip_line(120000)) std::fprintf(stderr, "session: no answer\n");
    session_ms.push_back(ms_since(t));
  }
}

}  // namespace

int main() {
  // Built once and passed to every route, so all of them segment identical tokens.
  const Json segment_args = {{"tokens", bench::mixed_english(kTokens)}};
  std::vector<double> in_process, session_ms;
  segment_outside_the_page(segment_args, in_process, session_ms);

  // The directory, the paths in it and the display are declared before the application, so they
  // are still there when its handle is destroyed, on the early return as well.
  tessaline::testing::TempDir tmp;
  AppDirs dirs(tmp.path());
  VirtualDisplay display;
  // JSON text is also a valid JavaScript expression, so the tokens are pasted into the script as a
  // constant. The last argument, "bench", is the stem of the result and log files read below.
  auto app = start_app(TESSALINE_SHELL_TEST_APP, dirs, display.name(), "const segmentArgs = " + segment_args.dump() +
                                                                           ";\n" + R"JS(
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

    // The 50,000-token segmentation call: two warm-up calls, then timed ones. The
    // page's own share is shown apart: writing the arguments' text (what invoke()
    // does first) and reading an answer of the same text (what it does last).
    for (let i = 0; i < 2; i++) await t.invoke("build_subtitle_blocks_from_timed_tokens", segmentArgs);
    const segment = [], stringify = [], parse = [];
    let answerChars = 0, blocks = 0;
    for (let i = 0; i < )JS" + std::to_string(kSegmentRounds) + R"JS(; i++) {
      let a = performance.now();
      const r = await t.invoke("build_subtitle_blocks_from_timed_tokens", segmentArgs);
      segment.push(performance.now() - a);
      blocks = Array.isArray(r) ? r.length : (r && r.blocks ? r.blocks.length : -1);
      a = performance.now();
      const argText = JSON.stringify(segmentArgs);
      stringify.push(performance.now() - a);
      const answerText = JSON.stringify(r);
      answerChars = answerText.length;
      a = performance.now();
      JSON.parse(answerText);
      parse.push(performance.now() - a);
      if (argText.length < 1000) throw new Error("arguments too short");
    }
    return { segmentMedianMs: median(segment), segmentStringifyMs: median(stringify), segmentParseMs: median(parse),
             segmentArgChars: JSON.stringify(segmentArgs).length, segmentAnswerChars: answerChars, segmentBlocks: blocks,
             pingMedianMs: median(single), pingBatchMedianMs: median(batches), parallelPerSecond,
             bytes4MiBMedianMs: ms, bytes4MiBMBps: size / 1e6 / (ms / 1000),
             bytes4MiBBestMBps: size / 1e6 / (Math.min(...times) / 1000) };
  )JS", "bench");
  // The limit has to cover the whole script, warm-up calls included. A wait that yields no exit
  // status compares unequal to 0, so it takes the failure branch too and is printed there as -1.
  auto rc = app->wait(std::chrono::seconds(180));
  std::string out = slurp(dirs.root / "bench.json");
  if (rc != 0 || out.empty()) {
    std::fprintf(stderr, "benchmark run failed (exit %d):\n%s\n", rc.value_or(-1),
                 slurp(dirs.root / "bench.log").c_str());
    return 1;
  }
  // Dropping the handle here keeps its clean-up out of the second pass's timed calls.
  app.reset();
  // Appends five more samples per route. With load that rises steadily during the run, the early
  // and late samples lie on either side of the page's, so the ratios suffer less than they would
  // from one pass.
  segment_outside_the_page(segment_args, in_process, session_ms);
  Json r = Json::parse(out);
  std::printf("round trip of \"ping\" from the page, median of 2000 single calls: %.3f ms\n",
              r["pingMedianMs"].get<double>());
  // The script has already divided each batch by 200, so a batch of 30 ms counts as 0.150 ms per
  // call. Batches even out the clock's granularity, which can be coarse beside a single ping.
  std::printf("round trip of \"ping\", median of 25 batches of 200 sequential calls: %.3f ms per call\n",
              r["pingBatchMedianMs"].get<double>());
  std::printf("overlapping pings (5000 in flight): %.0f calls/s\n", r["parallelPerSecond"].get<double>());
  // MB means 1,000,000 bytes here, while the result is 4 MiB = 4,194,304 bytes: a median of 10 ms
  // would print as 4.194304 / 0.010 = 419 MB/s. The best rate comes from the shortest of the 60
  // calls.
  std::printf("4 MiB raw-byte result into the page, median of 60: %.2f ms = %.0f MB/s (best %.0f MB/s)\n",
              r["bytes4MiBMedianMs"].get<double>(), r["bytes4MiBMBps"].get<double>(),
              r["bytes4MiBBestMBps"].get<double>());
  // Both multiples printed below divide by core_ms: 150 ms from the page against 100 ms in process
  // prints as 1.50x.
  const double page_ms = r["segmentMedianMs"].get<double>(), core_ms = median(in_process);
  std::printf("%zu tokens through \"%s\" (%d calls each; in process and session before and after the app):\n",
              kTokens, kSegment, kSegmentRounds);
  std::printf("  in process, parsed arguments: median %.1f ms\n", core_ms);
  std::printf("  tessaline-invoke session:     median %.1f ms = %.2fx in process\n", median(session_ms),
              median(session_ms) / core_ms);
  // The block count is taken from the last round's answer, either an array or an object with a
  // "blocks" array; -1 means it was neither.
  std::printf("  from the page over the bridge: median %.1f ms = %.2fx in process (%d blocks)\n", page_ms,
              page_ms / core_ms, r["segmentBlocks"].get<int>());
  // These shares are timed after each call by repeating the work on the same arguments and answer,
  // so they estimate the page's part and are not slices cut out of the median above. Sizes are
  // JavaScript string lengths, which equal bytes only for ASCII text.
  std::printf("    of which in the page: arguments to text %.1f ms (%.1f MB), answer text read %.1f ms (%.1f MB)\n",
              r["segmentStringifyMs"].get<double>(), r["segmentArgChars"].get<double>() / 1e6,
              r["segmentParseMs"].get<double>(), r["segmentAnswerChars"].get<double>() / 1e6);
  return 0;
}
