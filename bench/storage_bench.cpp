// Saving and loading project records through the command channel (argument extraction,
// lock, serialisation, atomic write with fsync / read, parse, answer text).
#include <benchmark/benchmark.h>

#include <random>

#include "storage.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// A project record shaped like the front-end's: cues with timed words, about `bytes` long.
Json project_record(std::size_t bytes) {
  // The fixed seed yields the same record in every run, which keeps timings comparable between
  // runs.
  std::mt19937 rng(42);
  Json cues = Json::array();
  Json record = {{"version", 6}, {"id", "project-1"}, {"name", "Benchmark"}, {"settings", {{"maxLines", 2}}}};
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json words = Json::array();
    for (int w = 0; w < 8; ++w)
      words.push_back({{"text", "word" + std::to_string(rng() % 1000)},
                       {"start", i * 2.0 + w * 0.25},
                       {"end", i * 2.0 + w * 0.25 + 0.2},
                       {"confidence", (rng() % 1000) / 1000.0}});
    Json cue = {{"id", "cue-" + std::to_string(i) + "-6f1c2b1e-8d6a-4c5e-9b1a-2f3e4d5c6b7a"},
                {"start", i * 2.0},
                {"end", i * 2.0 + 1.9},
                {"text", "Some subtitle text for cue number " + std::to_string(i)},
                {"words", words}};
    // Adds up the compact text of the cues plus one for the comma between them; the record's other
    // fields are not counted. Only whole cues are added, so the total passes the target by less
    // than one cue. The text is measured before the cue is moved away.
    size += cue.dump().size() + 1;
    cues.push_back(std::move(cue));
  }
  record["cues"] = std::move(cues);
  return record;
}

// State the benchmarks share: one signed-in core and one record of about 5 * 1024 * 1024 =
// 5,242,880 bytes. They only read the record, so their order does not change what is measured.
struct Fixture {
  TestCore t;
  Json record = project_record(5 * 1024 * 1024);
  Fixture() { t.sign_in("bench"); }
};

// Built on the first call and kept until exit. Each benchmark calls it ahead of its loop, so
// generating the record is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SaveProjectRecord5MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // The payload is the dispatcher's, as after the host parsed the call: not timed.
    state.PauseTiming();
    // The call consumes its payload, so each iteration needs a new one with a full copy of the
    // record.
    Payload payload = Json{{"projectId", "p1"}, {"project", f.record}};
    state.ResumeTiming();
    Reply r = f.t.core.call("save_project_record", std::move(payload));
    if (r.is_error()) state.SkipWithError(r.text.c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.record.dump().size()));
}
// Real time, since waiting for the disk uses hardly any CPU time and would otherwise go unseen.
BENCHMARK(BM_SaveProjectRecord5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

void BM_LoadProjectRecord5MB(benchmark::State& state) {
  auto& f = fixture();
  // Saving first lets this benchmark run alone under a filter, without relying on the save
  // benchmark.
  f.t.call("save_project_record", {{"projectId", "p1"}, {"project", f.record}});
  for (auto _ : state) {
    Reply r = f.t.call("load_project_record", {{"projectId", "p1"}});
    if (r.is_error()) state.SkipWithError(r.text.c_str());
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.record.dump().size()));
}
BENCHMARK(BM_LoadProjectRecord5MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The parts on their own.
void BM_SerializeRecord5MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(storage::serialize_json(f.record));
}
BENCHMARK(BM_SerializeRecord5MB)->Unit(benchmark::kMillisecond);

void BM_ParseRecord5MB(benchmark::State& state) {
  auto& f = fixture();
  // Serialised once ahead of the loop, so only parsing is timed.
  std::string text = f.record.dump();
  for (auto _ : state) benchmark::DoNotOptimize(storage::parse_json(text));
}
BENCHMARK(BM_ParseRecord5MB)->Unit(benchmark::kMillisecond);

void BM_WriteJsonAtomic5MB(benchmark::State& state) {
  auto& f = fixture();
  TempDir d;
  for (auto _ : state) {
    // Every iteration writes the same path, so all but the first replace an existing file.
    auto s = storage::write_json_atomic(d / "record.json", f.record);
    if (!s) state.SkipWithError(s.error().c_str());
  }
}
BENCHMARK(BM_WriteJsonAtomic5MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// With almost nothing to serialise, this shows the fixed cost of a save.
void BM_SaveSmallRecord(benchmark::State& state) {
  auto& f = fixture();
  Json args = {{"projectId", "small"}, {"project", {{"id", "small"}, {"name", "x"}}}};
  for (auto _ : state) f.t.call("save_project_record", args);
}
BENCHMARK(BM_SaveSmallRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
