/*
 * A small pool of large strings that lets one answer's memory serve the next read. take moves a
 * buffer out of the shared list and give_back moves one in, both under one mutex.
 */
#include "util/text_buffers.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tessaline::text_buffers {
namespace {

std::mutex mutex;
std::vector<std::string>& kept() {
  static std::vector<std::string> buffers;
  return buffers;
}

}  // namespace

std::string take(std::size_t bytes) {
  std::string out;
  if (bytes < kMinKeptTextBytes) return out;
  {
    std::lock_guard lock(mutex);
    auto& buffers = kept();
    // Best fit: with 1 MiB and 8 MiB kept, a request for 700 KiB takes the 1 MiB one and leaves
    // the larger for a larger text.
    auto best = buffers.end();
    for (auto it = buffers.begin(); it != buffers.end(); ++it)
      if (it->capacity() >= bytes && (best == buffers.end() || it->capacity() < best->capacity())) best = it;
    if (best != buffers.end()) {
      out.swap(*best);
      buffers.erase(best);
      return out;
    }
  }
  // Allocated after the lock is released, so other threads do not wait for it.
  out.reserve(bytes);
  return out;
}

void give_back(std::string&& text) {
  std::string held;
  held.swap(text);
  const std::size_t capacity = held.capacity();
  if (capacity < kMinKeptTextBytes || capacity > kMaxKeptTextBytes) return;
  held.clear();
  std::lock_guard lock(mutex);
  auto& buffers = kept();
  if (buffers.size() < kKeptTextBuffers) {
    buffers.push_back(std::move(held));
    return;
  }
  // Full: the larger buffer stays, so the largest texts keep finding room.
  auto smallest = std::min_element(buffers.begin(), buffers.end(), [](const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  });
  // The swapped-out smaller buffer is freed with `held`, which outlives the lock.
  if (smallest->capacity() < capacity) smallest->swap(held);
}

std::size_t kept_count() {
  std::lock_guard lock(mutex);
  return kept().size();
}

}  // namespace tessaline::text_buffers
