// Shared helpers of the player tests: a headless core, a video made at test time,
// waiting on recorded events, and counting libmpv's threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mpv/commands.hpp"
#include "support/test_host.hpp"

namespace tessaline::mpv::testing {

using namespace tessaline::testing;

// No display and no sound device here: libmpv's audio goes to the null output.
inline const std::vector<player::MpvOption> kHeadless = {{"ao", "null"}, {"hwdec", "no"}};

// The fixture's colour: a solid 320 × 240 picture of this RGB, 2 s at 25 fps, with a tone.
inline constexpr int kRed = 0x33, kGreen = 0x66, kBlue = 0xCC;

inline void make_solid_video(const fs::path& out) {
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=0x3366cc:s=320x240:r=25:d=2 "
                    "-f lavfi -i sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                    out.string() + "'";
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// Polls the host's events until `pred` holds for them (or the time-out passes).
inline bool wait_until(const TestHost& host, const std::function<bool(const std::vector<Event>&)>& pred,
                       int timeout_ms = 120000 * kSlowTree) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(host.events())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(host.events());
}

inline std::vector<Event> named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

inline bool wait_for(const TestHost& host, const std::string& name, int timeout_ms = 120000 * kSlowTree) {
  return wait_until(host, [&](const auto& ev) { return !named(ev, name).empty(); }, timeout_ms);
}

// Threads of this process that are a libmpv core thread (one per live handle).
inline int live_mpv_cores() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("mpv/", 0) == 0 && name.find("core") != std::string::npos) ++count;
  }
  closedir(dir);
  return count;
}

// The count of libmpv cores once it has reached `expected`, or after a generous wait: a
// destroyed core's thread leaves the task list a moment after the destroy returns.
inline int settled_mpv_cores(int expected) {
  int count = live_mpv_cores();
  for (int i = 0; i < 6000 * kSlowTree && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = live_mpv_cores();
  }
  return count;
}

// Threads of this process that are not libmpv's own (those name themselves "mpv/...").
inline int non_mpv_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("mpv/", 0) != 0) ++count;
  }
  closedir(dir);
  return count;
}

// non_mpv_threads() once it has held for 200 ms (or after a generous wait): libmpv's threads
// start under the process's name and take their own as they get going, which on a
// busy machine can take a while.
inline int settled_non_mpv_threads() {
  int last = non_mpv_threads();
  int same = 0;
  for (int i = 0; i < 3000 * kSlowTree && same < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = non_mpv_threads();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

inline std::uint32_t read_u32le(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

}  // namespace tessaline::mpv::testing
