// Crash safety of stored documents: a tessaline-invoke session saving records one after
// another is killed at random moments; every record on disk must always hold a whole
// document (the last acknowledged save or the one in flight), never a partial one.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "storage.hpp"
#include "support/test_host.hpp"

extern char** environ;

using namespace tessaline;
using namespace tessaline::testing;

namespace {

// The document of save number `seq`: its size varies so that writes take different times.
Json document(long seq) {
  std::string pad(20000 + static_cast<std::size_t>(seq % 7) * 40000, static_cast<char>('a' + seq % 26));
  return Json{{"seq", seq}, {"pad", pad}, {"items", Json::array({seq, seq + 1, seq + 2})}};
}

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's stdin
  FILE* out = nullptr;  // the child's stdout
};

Child spawn_invoke(const fs::path& home) {
  int to_child[2], from_child[2];
  EXPECT_EQ(pipe(to_child), 0);
  EXPECT_EQ(pipe(from_child), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);

  std::vector<std::string> env_text = {"XDG_DATA_HOME=" + (home / "data").string(),
                                       "XDG_CACHE_HOME=" + (home / "cache").string(), "HOME=" + home.string()};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind("XDG_DATA_HOME=", 0) && v.rfind("XDG_CACHE_HOME=", 0) && v.rfind("HOME=", 0)) env_text.emplace_back(v);
  }
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = invoke_tool_path().string();
  char* argv[] = {exe.data(), nullptr};
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  c.in = fdopen(to_child[1], "w");
  c.out = fdopen(from_child[0], "r");
  return c;
}

bool send_line(Child& c, const std::string& line) {
  if (std::fputs(line.c_str(), c.in) < 0 || std::fputc('\n', c.in) == EOF) return false;
  return std::fflush(c.in) == 0;
}

// The next answer line (events are skipped), or nothing at end of output.
std::optional<Json> read_answer(Child& c) {
  std::string line;
  for (int ch; (ch = std::fgetc(c.out)) != EOF;) {
    if (ch != '\n') {
      line.push_back(static_cast<char>(ch));
      continue;
    }
    Json v = Json::parse(line);
    if (!v.contains("event")) return v;
    line.clear();
  }
  return std::nullopt;
}

// The temporaries of atomic writes in `dir` (names ending in ".tmp").
std::vector<fs::path> temporaries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path());
  return out;
}

}  // namespace

TEST(StorageCrash, KilledWriterNeverLeavesPartialOrLosesAcknowledgedSaves) {
  signal(SIGPIPE, SIG_IGN);
  TempDir home;
  const fs::path projects = home / "data" / "com.tessaline.desktop" / "users" / "crash" / "storage" / "projects";
  const std::vector<std::string> ids = {"p0", "p1", "p2"};
  std::map<std::string, long> acked;     // project id -> last save answered with success
  std::map<std::string, long> in_flight;  // project id -> save sent but not answered
  std::mt19937 rng(12345);
  long seq = 0;
  int killed_mid_stream = 0;
  double save_us = 20000;  // running estimate of one save's duration

  // At least 12 rounds, and more while fewer than three kills have caught a save in
  // flight (a loaded machine or a sanitizer makes the timing estimate rougher).
  for (int round = 0; round < 12 || (killed_mid_stream < 3 && round < 48); ++round) {
    Child c = spawn_invoke(home.path());
    ASSERT_TRUE(send_line(c, R"({"cmd":"set_current_user","args":{"userId":"crash"}})"));
    auto first = read_answer(c);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ((*first)["ok"], nullptr);

    // Kill after a few saves of this round, at a random point within the next one (the
    // save time is measured as the test goes, so the machine's speed doesn't matter).
    std::atomic<int> round_acks{0};
    const int wait_acks = std::uniform_int_distribution<int>(0, 2)(rng);
    const auto delay = std::chrono::microseconds(
        std::uniform_int_distribution<long>(0, static_cast<long>(save_us * 1.5))(rng));
    std::thread killer([&, pid = c.pid] {
      while (round_acks.load() < wait_acks) std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
    });
    for (;;) {
      const std::string& id = ids[static_cast<std::size_t>(seq) % ids.size()];
      Json call = {{"cmd", "save_project_record"}, {"args", {{"projectId", id}, {"project", document(seq)}}}};
      const auto sent_at = std::chrono::steady_clock::now();
      if (!send_line(c, call.dump())) break;
      in_flight[id] = seq;
      auto answer = read_answer(c);
      if (!answer) break;
      ASSERT_EQ(answer->value("ok", Json("missing")), nullptr) << answer->dump();
      save_us = 0.8 * save_us +
                0.2 * std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent_at).count();
      acked[id] = seq;
      in_flight.erase(id);
      ++seq;
      ++round_acks;
    }
    killer.join();
    int status = 0;
    waitpid(c.pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (!in_flight.empty()) ++killed_mid_stream;
    std::fclose(c.in);
    std::fclose(c.out);

    // Every record holds exactly the last acknowledged save or the one in flight.
    for (const auto& id : ids) {
      const fs::path file = projects / (id + ".json");
      if (!acked.count(id) && !in_flight.count(id)) continue;
      if (!fs::exists(file)) {
        EXPECT_FALSE(acked.count(id)) << "acknowledged save lost: " << id;
        continue;
      }
      auto doc = storage::read_json_file(file);
      ASSERT_TRUE(doc.ok() && doc.value()) << "round " << round << " " << id << ": " << (doc ? "blank" : doc.error());
      long got = (*doc.value())["seq"].get<long>();
      bool is_acked = acked.count(id) && got == acked[id];
      bool is_in_flight = in_flight.count(id) && got == in_flight[id];
      EXPECT_TRUE(is_acked || is_in_flight) << id << " holds save " << got;
      EXPECT_EQ(*doc.value(), document(got));
      if (is_in_flight) {
        acked[id] = got;  // the interrupted save landed whole
      }
    }
    in_flight.clear();
  }
  EXPECT_GE(seq, 12);
  EXPECT_GE(killed_mid_stream, 3);
}

// The same property for the writer alone, killed many more times: a forked child saves
// documents in a loop and reports each finished save on a pipe.
TEST(StorageCrash, KilledAtomicWriterLeavesOldOrNewDocument) {
  TempDir d;
  const fs::path file = d / "doc.json";
  std::mt19937 rng(777);
  long next = 0, acked = -1;
  int mid_write = 0;
  double save_us = 5000;
  // At least 60 rounds, and more while too few kills have landed inside a write
  // (under a loaded machine or a sanitizer the timing estimate is rougher).
  for (int round = 0; round < 60 || (mid_write <= 5 && round < 300); ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      for (long seq = next;; ++seq) {
        if (!storage::write_json_atomic(file, document(seq)).ok()) _exit(3);
        if (write(fds[1], &seq, sizeof seq) != sizeof seq) _exit(4);
      }
    }
    close(fds[1]);
    // Let 0 to 2 saves finish, then kill somewhere within the following one.
    long seq;
    auto last = std::chrono::steady_clock::now();
    for (int k = std::uniform_int_distribution<int>(0, 2)(rng); k > 0; --k) {
      if (read(fds[0], &seq, sizeof seq) != sizeof seq) break;
      acked = seq;
      auto now = std::chrono::steady_clock::now();
      save_us = 0.8 * save_us + 0.2 * std::chrono::duration<double, std::micro>(now - last).count();
      last = now;
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, static_cast<long>(save_us * 1.2))(rng)));
    kill(pid, SIGKILL);
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) acked = seq;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with " << WEXITSTATUS(status);

    if (acked < 0 && !fs::exists(file)) continue;
    auto doc = storage::read_json_file(file);
    ASSERT_TRUE(doc.ok() && doc.value()) << "round " << round << ": " << (doc ? "blank" : doc.error());
    long got = (*doc.value())["seq"].get<long>();
    ASSERT_TRUE(got == acked || got == acked + 1) << "holds " << got << ", last acknowledged " << acked;
    EXPECT_EQ(*doc.value(), document(got));
    if (!temporaries(d.path()).empty()) ++mid_write;
    acked = got;
    next = got + 1;
  }
  EXPECT_GT(next, 50);
  EXPECT_GT(mid_write, 5) << "too few kills landed inside a write";
  // What the killed writers left behind goes with the next write of the document.
  ASSERT_TRUE(storage::write_json_atomic(file, document(next)).ok());
  EXPECT_TRUE(temporaries(d.path()).empty());
}

// Eight tool processes on one data folder each add 100 entries to one project's media
// metadata and 100 keys to the preferences, one call at a time: every update that was
// answered with success is there at the end (each is a read-modify-write of a shared
// document, so without a lock between the processes updates vanish).
TEST(StorageConcurrency, EveryAcknowledgedUpdateOfEightProcessesSurvives) {
  signal(SIGPIPE, SIG_IGN);
  TempDir home;
  const fs::path app = home / "data" / "com.tessaline.desktop";
  constexpr int kProcesses = 8, kUpdates = 100;
  std::vector<Child> children;
  for (int w = 0; w < kProcesses; ++w) {
    children.push_back(spawn_invoke(home.path()));
    ASSERT_TRUE(send_line(children.back(), R"({"cmd":"set_current_user","args":{"userId":"u"}})"));
  }
  for (auto& c : children) {
    auto a = read_answer(c);
    ASSERT_TRUE(a && (*a)["ok"].is_null());
  }
  std::vector<std::string> failures(kProcesses);
  std::vector<std::thread> threads;
  for (int w = 0; w < kProcesses; ++w) {
    threads.emplace_back([&, w] {
      Child& c = children[static_cast<std::size_t>(w)];
      std::string& failure = failures[static_cast<std::size_t>(w)];
      for (int i = 0; i < kUpdates && failure.empty(); ++i) {
        const std::string name = std::to_string(w) + "_" + std::to_string(i);
        const Json calls[] = {
            {{"cmd", "save_media_metadata"},
             {"args", {{"projectId", "p1"}, {"mediaId", "m" + name}, {"metadata", {{"w", w}, {"i", i}}}}}},
            {{"cmd", "set_preference"}, {"args", {{"key", "k" + name}, {"value", name}}}},
        };
        for (const Json& call : calls) {
          if (!send_line(c, call.dump())) {
            failure = "send failed";
            break;
          }
          auto a = read_answer(c);
          if (!a || !a->contains("ok")) {
            failure = a ? a->dump() : "no answer";
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& c : children) {
    kill(c.pid, SIGKILL);
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::fclose(c.in);
    std::fclose(c.out);
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto media = storage::read_json_file(app / "users" / "u" / "storage" / "media-metadata" / "p1.json");
  ASSERT_TRUE(media.ok() && media.value()) << (media ? "absent" : media.error());
  auto prefs = storage::read_json_file(app / "preferences.json");
  ASSERT_TRUE(prefs.ok() && prefs.value()) << (prefs ? "absent" : prefs.error());
  EXPECT_EQ(media.value()->size(), std::size_t{kProcesses * kUpdates});
  EXPECT_EQ(prefs.value()->size(), std::size_t{kProcesses * kUpdates});
  for (int w = 0; w < kProcesses; ++w) {
    for (int i = 0; i < kUpdates; ++i) {
      const std::string name = std::to_string(w) + "_" + std::to_string(i);
      EXPECT_EQ(media.value()->value("m" + name, Json()), Json({{"w", w}, {"i", i}})) << name;
      EXPECT_EQ(prefs.value()->value("k" + name, Json()), Json(name)) << name;
    }
  }
}

// Eight tool processes save one project's media metadata at the same time, each a
// document of about 300 KB under the same media id: every write renames a whole file
// of its own, so every save succeeds and the document always holds one writer's value.
TEST(StorageConcurrency, ParallelWritersNeverInterleaveADocument) {
  signal(SIGPIPE, SIG_IGN);
  TempDir home;
  const fs::path doc =
      home / "data" / "com.tessaline.desktop" / "users" / "u" / "storage" / "media-metadata" / "p1.json";
  constexpr int kWriters = 8, kSaves = 6;
  auto value = [](int writer) { return std::string(300000, static_cast<char>('a' + writer)); };
  std::vector<Child> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(spawn_invoke(home.path()));
    ASSERT_TRUE(send_line(children.back(), R"({"cmd":"set_current_user","args":{"userId":"u"}})"));
  }
  for (auto& c : children) {
    auto a = read_answer(c);
    ASSERT_TRUE(a && (*a)["ok"].is_null());
  }
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Child& c = children[static_cast<std::size_t>(w)];
      const Json call = {{"cmd", "save_media_metadata"},
                         {"args", {{"projectId", "p1"}, {"mediaId", "m"}, {"metadata", value(w)}}}};
      const std::string line = call.dump();
      for (int i = 0; i < kSaves; ++i) {
        if (!send_line(c, line)) {
          failures[static_cast<std::size_t>(w)] = "send failed";
          return;
        }
        auto a = read_answer(c);
        if (!a || !a->contains("ok")) {
          failures[static_cast<std::size_t>(w)] = a ? a->dump().substr(0, 200) : "no answer";
          return;
        }
        // Every reader in between sees a whole document.
        auto seen = storage::read_json_file(doc);
        if (!seen.ok()) failures[static_cast<std::size_t>(w)] = seen.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every save has been answered; the children share each other's pipe ends, so they
  // are ended rather than waited for at end of input.
  for (auto& c : children) {
    kill(c.pid, SIGKILL);
    int status = 0;
    waitpid(c.pid, &status, 0);
    std::fclose(c.in);
    std::fclose(c.out);
  }
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto stored = storage::read_json_file(doc);
  ASSERT_TRUE(stored.ok() && stored.value()) << (stored ? "absent" : stored.error());
  const Json& map = *stored.value();
  ASSERT_TRUE(map.is_object() && map.size() == 1 && map.contains("m")) << map.dump().substr(0, 100);
  bool whole = false;
  for (int w = 0; w < kWriters; ++w) whole = whole || map["m"] == value(w);
  EXPECT_TRUE(whole) << "the stored value is no writer's whole value";
  EXPECT_TRUE(temporaries(doc.parent_path()).empty());
}
