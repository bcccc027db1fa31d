// Still images: decoding a file into RGBA (the format chosen by the file-name
// extension alone, never by the content) and the compositor's image cache.
//
// Decoding goes through FFmpeg's image decoders (the codec picked from the extension,
// the whole file given as one packet), stb_image for Radiance HDR, and small readers
// of our own for the ICO container and farbfeld. Decoded pixels are limited to
// 512 MiB. Thread-safe: decode_image_file keeps no state; ImageLoader locks.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/result.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::image_loader {

// The decoded-pixel allocation limit (bytes, counted as 8-bit RGBA).
inline constexpr std::uint64_t kDecodeLimitBytes = 536'870'912;

// Decodes the whole image. Errors: "Failed to open image file: <system text>",
// "Failed to decode image file: <decoder text>".
Result<types::RgbaImage> decode_image_file(const std::string& path);

// Decoded images kept for composition, least recently used dropped first.
class ImageLoader {
 public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::uint64_t kByteBudget = 134'217'728;

  ImageLoader() = default;

  // The image at `path` (decoded on a miss, then cached when it fits the budget).
  Result<std::shared_ptr<const types::RgbaImage>> load(const std::string& path);
  // Drops every cached image.
  void clear();

  std::size_t size() const;
  std::uint64_t bytes() const;

 private:
  struct Entry {
    std::string path;
    std::shared_ptr<const types::RgbaImage> image;
    std::uint64_t bytes;
  };
  mutable std::mutex mutex_;
  std::list<Entry> lru_;  // front = most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t total_ = 0;
};

}  // namespace tessaline::renderer::image_loader
