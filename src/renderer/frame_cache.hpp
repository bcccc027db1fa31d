// The process-wide cache of decoded video frames: a least-recently-used map from
// frame key to RGBA image, bounded by an entry count and a byte budget. Thread-safe:
// one mutex, held only for one lookup (with its copy), one insertion or one clear.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "renderer/types.hpp"

namespace tessaline::renderer::frame_cache {

inline constexpr std::size_t kDefaultCapacity = 4096;
inline constexpr std::uint64_t kDefaultByteBudget = 1'073'741'824;  // 1 GiB

// width * height * 4, saturating at the largest u64.
std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height);

class FrameCache {
 public:
  explicit FrameCache(std::size_t capacity = kDefaultCapacity, std::uint64_t byte_budget = kDefaultByteBudget);

  // A copy of the cached image; the entry becomes the most recently used.
  std::optional<types::RgbaImage> get(const std::string& key);
  // Stores a copy of the image (evicting the least recently used entries to stay
  // within the count and the budget). A zero-sized image, or one above the budget, is
  // not stored (and not copied).
  void put(const std::string& key, const types::RgbaImage& image);
  // Removes every entry.
  void clear();

  std::size_t len() const;
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::string key;
    types::RgbaImage image;
    std::uint64_t size;
  };
  void remove_locked(std::list<Entry>::iterator it);

  const std::size_t capacity_;
  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // front = most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t total_ = 0;
};

}  // namespace tessaline::renderer::frame_cache
