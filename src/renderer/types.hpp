// Records of the renderer shared by its modules and the commands: the RGBA image
// that the decoders return and the compositor draws, and VideoInfo, what probing
// answers about a video file.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ipc.hpp"

namespace tessaline::renderer::types {

// Storage of pixel buffers. Blocks of 1 MiB and more are rounded up to whole MiB, and
// a few freed ones are kept for the next buffer of the same size: a fresh frame-sized
// block otherwise costs thousands of page faults, and frames of one size come and go
// all the time. Blocks of 2 MiB and more are rounded up to whole 2 MiB and mapped on
// their own at a 2 MiB boundary, asked for transparent huge pages: a new 1080p frame
// then takes four page faults, where a block from the allocator (huge pages only in
// its aligned middle) took hundreds at its ends. Sanitizer builds keep every block on
// the checked heap.
// Thread safety: any thread.
void* allocate_pixels(std::size_t bytes);
void release_pixels(void* data, std::size_t bytes) noexcept;

// An allocator that leaves new bytes uninitialised: pixel buffers are always written
// in full right after they are sized, so zero-filling megabytes first is wasted work.
template <class T>
struct UninitAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_pixels(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { release_pixels(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

using PixelBuffer = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// A copy made with one block copy (a vector copy with this allocator goes byte by byte).
PixelBuffer copy_pixels(const PixelBuffer& from);

// 8 bits per channel, R G B A, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBuffer pixels;  // width * height * 4 bytes
};

RgbaImage copy_image(const RgbaImage& from);

// An image that is no longer changed, held by several owners at once (the frame cache
// and the answers and compositions that use a decoded frame).
using SharedImage = std::shared_ptr<const RgbaImage>;

// One RGBA colour, 8 bits per channel.
struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba8&) const = default;
};

// Largest frame the renderer will allocate: per side and in total (the same limits as
// the player's rendered frames).
inline constexpr std::uint32_t kMaxFrameSide = 8192;
inline constexpr std::uint64_t kMaxFramePixels = 16'777'216;

// True when a frame of this size may be allocated.
inline bool frame_size_allowed(std::uint64_t width, std::uint64_t height) {
  return width <= kMaxFrameSide && height <= kMaxFrameSide && width * height <= kMaxFramePixels;
}
// "{what} size {w}x{h} exceeds the limit of 8192 pixels per side and 16777216 pixels",
// the sizes rounded down to whole pixels ("Frame" for a decoded frame, "Layer" and
// "Canvas" for the compositor's).
std::string frame_size_limit_error(const char* what, double width, double height);

// What the front-end stores about a video; serialised with its keys in this order.
// The size is the picture as shown: its pixels' shape applied, then its display
// matrix's turn (a phone's portrait clip stored 1280 x 720 with a quarter turn is
// 720 x 1280); the size as stored follows the fields of the first record.
struct VideoInfo {
  std::uint32_t width = 0;   // shown
  std::uint32_t height = 0;  // shown
  double duration = 0;  // seconds
  double fps = 30.0;
  std::optional<std::int32_t> fps_numerator;
  std::optional<std::int32_t> fps_denominator;
  std::optional<std::int32_t> timebase_numerator;
  std::optional<std::int32_t> timebase_denominator;
  std::string codec;
  std::string pix_fmt;
  std::uint32_t audio_stream_count = 0;
  std::optional<std::string> audio_codec;
  bool needs_cli_decode = false;
  // Degrees the display matrix turns the stored picture counterclockwise (as ffprobe
  // shows it), to the nearest quarter: 0, 90, 180 or 270.
  std::uint32_t rotation = 0;
  std::uint32_t coded_width = 0;   // as stored (the decoder context's size)
  std::uint32_t coded_height = 0;
  // The shape of a stored pixel, width:height; 1:1 when the file does not say.
  std::int32_t sample_aspect_numerator = 1;
  std::int32_t sample_aspect_denominator = 1;
  double start_time = 0;  // seconds: the video stream's first frame in the file's time line (0 when unknown)
};

OrderedJson to_json(const VideoInfo& info);

}  // namespace tessaline::renderer::types
