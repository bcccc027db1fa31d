// The process-wide cache of decoded video frames: a least-recently-used map from
// frame key to RGBA image, bounded by an entry count and a byte budget. Thread-safe:
// one mutex, held only for one lookup (with its copy), one insertion or one clear.
//
// Entries are shared images: a decoded frame is stored as it is, not copied, and a
// lookup may hand out the entry itself. An image handed out stays valid after its entry
// is evicted (its last owner frees it), so the budget bounds the frames the cache
// holds, not those that answers still hold for a moment.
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
  // The cached image itself (no copy), or null; the entry becomes the most recently used.
  types::SharedImage get_shared(const std::string& key);
  // Stores the image (evicting the least recently used entries to stay within the
  // count and the budget). A null or zero-sized image, or one above the budget, is
  // not stored.
  void put(const std::string& key, types::SharedImage image);
  void put(const std::string& key, types::RgbaImage image);
  // Removes every entry.
  void clear();

  std::size_t len() const;
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::string key;
    types::SharedImage image;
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
