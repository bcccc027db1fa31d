/*
 * Supplies the storage behind pixel buffers and turns probe results into JSON. An allocation of 1
 * MiB or more is rounded to a size class, looked up in a mutex-guarded pool of freed blocks, and
 * obtained from the system when none fits. Release repeats the same rounding, so the byte count
 * alone decides whether a block is pooled, unmapped or deleted. The image copies draw on this
 * storage through the vector's allocator.
 */
#include "renderer/types.hpp"

#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tessaline::renderer::types {

namespace {
// An absent value becomes JSON null, so its key still appears in the output.
template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

namespace {

constexpr std::size_t kPooledMin = std::size_t(1) << 20;  // smaller blocks: plain new/delete
constexpr std::size_t kHugePage = std::size_t(2) << 20;
constexpr std::size_t kPoolBlocks = 8;
constexpr std::size_t kPoolBytes = std::size_t(160) << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBlocks = false;  // the sanitizer checks heap blocks only
#else
constexpr bool kMapLargeBlocks = true;
#endif

// Whether a block of this (rounded) size is a mapping of its own.
bool mapped(std::size_t size) { return kMapLargeBlocks && size >= kHugePage; }

// Works only when unit is a power of two, because the mask clears the low bits.
std::size_t round_up(std::size_t bytes, std::size_t unit) { return (bytes + unit - 1) & ~(unit - 1); }

// The size a block of `bytes` is given: whole MiB, or whole huge pages when mapped.
std::size_t rounded(std::size_t bytes) {
  // A 1920x1080 RGBA frame of 8294400 bytes becomes 8 MiB. When mapping is on, 3 MiB becomes 4
  // MiB; otherwise it stays 3 MiB.
  const std::size_t mib = round_up(bytes, kPooledMin);
  return mapped(mib) ? round_up(bytes, kHugePage) : mib;
}

// A block of whole huge pages (`size` a multiple of 2 MiB) at a 2 MiB boundary: a
// mapping one huge page larger, trimmed at both ends.
void* map_block(std::size_t size) {
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  // With size 8 MiB and a mapping starting at 3 MiB, aligned is 4 MiB: 1 MiB is cut in front and 3
  // + 2 - 4 = 1 MiB behind. A start already aligned loses the whole spare 2 MiB at the tail.
  const auto aligned = (begin + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1);
  if (aligned > begin) ::munmap(raw, aligned - begin);
  if (const std::size_t tail = begin + kHugePage - aligned; tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint only
  return reinterpret_cast<void*>(aligned);
}

// The size must be the rounded one, since it selects the same branch that created the block.
void free_block(void* data, std::size_t size) noexcept {
  if (mapped(size))
    ::munmap(data, size);
  else
    ::operator delete(data);
}

// Marks the 2 MiB-aligned interior of a new heap block for transparent huge pages (a hint).
void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  // Start rounds up and end rounds down, so a block that covers no whole aligned huge page gives
  // end <= begin and is left alone.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

struct BlockPool {
  std::mutex mutex;
  std::vector<std::pair<void*, std::size_t>> free;  // most recently freed last
  // Sum of the sizes in free; both change together under the mutex.
  std::size_t held = 0;
};

BlockPool& block_pool() {
  static BlockPool* pool = new BlockPool();  // never destroyed: buffers may be freed during exit
  return *pool;
}

}  // namespace

void* allocate_pixels(std::size_t bytes) {
  if (bytes < kPooledMin) return ::operator new(bytes);
  const std::size_t size = rounded(bytes);
  {
    BlockPool& pool = block_pool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // Searches from the newest block back and takes only an exact match of the rounded size.
    for (std::size_t i = pool.free.size(); i-- > 0;) {
      if (pool.free[i].second != size) continue;
      void* block = pool.free[i].first;
      pool.free.erase(pool.free.begin() + std::ptrdiff_t(i));
      pool.held -= size;
      return block;
    }
  }
  // The lock is already released here, so a slow system allocation does not hold up other threads.
  if (mapped(size)) return map_block(size);
  void* block = ::operator new(size);
  advise_huge_pages(block, size);
  return block;
}

// The byte count must be the one given to allocate_pixels, because the block's size is recomputed
// from it rather than stored.
void release_pixels(void* data, std::size_t bytes) noexcept {
  if (!data) return;
  if (bytes < kPooledMin) {
    ::operator delete(data);
    return;
  }
  const std::size_t size = rounded(bytes);
  BlockPool& pool = block_pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (size <= kPoolBytes) {
      // Make room by dropping the oldest blocks.
      while (!pool.free.empty() && (pool.free.size() >= kPoolBlocks || pool.held + size > kPoolBytes)) {
        // The entry's size is still needed for held, so it is erased last.
        free_block(pool.free.front().first, pool.free.front().second);
        pool.held -= pool.free.front().second;
        pool.free.erase(pool.free.begin());
      }
      pool.free.emplace_back(data, size);
      pool.held += size;
      return;
    }
  }
  // Reached only by blocks larger than the whole pool budget.
  free_block(data, size);
}

PixelBuffer copy_pixels(const PixelBuffer& from) {
  PixelBuffer to(from.size());
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!from.empty()) std::memcpy(to.data(), from.data(), from.size());
  return to;
}

RgbaImage copy_image(const RgbaImage& from) { return RgbaImage{from.width, from.height, copy_pixels(from.pixels)}; }

std::string frame_size_limit_error(const char* what, double width, double height) {
  char text[200];
  // Floored first because %.0f rounds to nearest: 8192.7 would otherwise print as 8193.
  std::snprintf(text, sizeof text, "%s size %.0fx%.0f exceeds the limit of %u pixels per side and %llu pixels", what,
                std::floor(width), std::floor(height), kMaxFrameSide, static_cast<unsigned long long>(kMaxFramePixels));
  return text;
}

OrderedJson to_json(const VideoInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["width"] = info.width;
  j["height"] = info.height;
  j["duration"] = info.duration;
  j["fps"] = info.fps;
  j["fpsNumerator"] = optional_value(info.fps_numerator);
  j["fpsDenominator"] = optional_value(info.fps_denominator);
  j["timebaseNumerator"] = optional_value(info.timebase_numerator);
  j["timebaseDenominator"] = optional_value(info.timebase_denominator);
  j["codec"] = info.codec;
  j["pixFmt"] = info.pix_fmt;
  j["audioStreamCount"] = info.audio_stream_count;
  j["audioCodec"] = optional_value(info.audio_codec);
  j["needsCliDecode"] = info.needs_cli_decode;
  j["rotation"] = info.rotation;
  j["codedWidth"] = info.coded_width;
  j["codedHeight"] = info.coded_height;
  j["sampleAspectNumerator"] = info.sample_aspect_numerator;
  j["sampleAspectDenominator"] = info.sample_aspect_denominator;
  j["startTime"] = info.start_time;
  return j;
}

}  // namespace tessaline::renderer::types
