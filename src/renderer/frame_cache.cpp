/*
 * Recency is kept in a linked list, and a hash map of iterators into that list finds an entry
 * without walking it. The list, the map and the byte total must change together under the mutex,
 * which remove_locked expects its caller to hold already.
 */
#include "renderer/frame_cache.hpp"

#include <limits>

namespace tessaline::renderer::frame_cache {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

std::uint64_t frame_bytes(std::uint32_t width, std::uint32_t height) {
  // At most (2^32-1)^2 * 4, which can exceed 64 bits only in the final multiply.
  std::uint64_t pixels = std::uint64_t(width) * height;
  return pixels > kMax / 4 ? kMax : pixels * 4;
}

FrameCache::FrameCache(std::size_t capacity, std::uint64_t byte_budget) : capacity_(capacity), budget_(byte_budget) {}

std::optional<types::RgbaImage> FrameCache::get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // Splicing relinks the node without moving it, so the iterator stored in the map stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return types::copy_image(*it->second->image);
}

types::SharedImage FrameCache::get_shared(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->image;
}

void FrameCache::remove_locked(std::list<Entry>::iterator it) {
  total_ = total_ >= it->size ? total_ - it->size : 0;
  // The map entry goes first because its key is read from the list node, which the next line
  // destroys.
  index_.erase(it->key);
  lru_.erase(it);
}

void FrameCache::put(const std::string& key, types::SharedImage image) {
  if (!image) return;
  std::uint64_t size = frame_bytes(image->width, image->height);
  if (size == 0 || size > budget_) return;  // the budget never changes: no lock needed to compare
  std::lock_guard<std::mutex> lock(mutex_);
  // An old image under the same key leaves first, so its bytes do not count against the new one.
  if (auto it = index_.find(key); it != index_.end()) remove_locked(it->second);
  while (saturating_add(total_, size) > budget_ && !lru_.empty()) remove_locked(std::prev(lru_.end()));
  // One eviction is enough, since a call adds one entry at most. With the default limits, 1920 x
  // 1080 frames of 8,294,400 bytes reach the byte budget at 129 entries, long before the count.
  if (lru_.size() >= capacity_ && !lru_.empty()) remove_locked(std::prev(lru_.end()));
  total_ = saturating_add(total_, size);
  lru_.push_front(Entry{key, std::move(image), size});
  index_[key] = lru_.begin();
}

void FrameCache::put(const std::string& key, types::RgbaImage image) {
  put(key, std::make_shared<const types::RgbaImage>(std::move(image)));
}

void FrameCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lru_.clear();
  index_.clear();
  total_ = 0;
}

std::size_t FrameCache::len() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_.size();
}

std::uint64_t FrameCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace tessaline::renderer::frame_cache
