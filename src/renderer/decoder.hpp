// The frame decoder: the frame of a video at a given time, scaled to a requested size,
// as RGBA. It looks in the frame cache first, then decodes with its one reusable native
// session, and falls back to the ffmpeg tool when the native path fails (or when the
// caller asks for the tool).
//
// Thread safety: every method may be called from any thread. Requests block their
// caller for the whole decode. Native decodes are serialised by the session mutex;
// tool decodes run with no lock held. The cache mutex and the session mutex are never
// held together.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/result.hpp"
#include "renderer/frame_cache.hpp"
#include "renderer/native_decoder.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::decoder {

// Frame rate used for a request: [1, 120], 30 for NaN or infinite values.
double clamp_fps(double fps);
// round(max(time, 0) * fps), halves away from zero; NaN counts as 0.
std::int64_t frame_index(double time, double clamped_fps);
// "{path}:{index}:{width}x{height}@{fps with three decimals}".
std::string frame_key(const std::string& path, std::int64_t index, std::uint32_t width, std::uint32_t height,
                      double clamped_fps);

class Decoder {
 public:
  // `ffmpeg_bin` names the tool for the fallback each time it is needed.
  explicit Decoder(std::shared_ptr<frame_cache::FrameCache> cache,
                   std::function<std::string()> ffmpeg_bin = nullptr);

  // The frame as the frame cache holds it (neither a hit nor a miss copies it).
  Result<types::SharedImage> decode_shared_frame(const std::string& path, double time, double fps,
                                                 std::uint32_t width, std::uint32_t height, bool force_cli);
  // The same frame as an image of the caller's own (one copy).
  Result<types::RgbaImage> decode_frame(const std::string& path, double time, double fps, std::uint32_t width,
                                        std::uint32_t height, bool force_cli);

  // The native path: reuse, skip, seek or replace the session, then read one frame.
  Result<types::PixelBuffer> decode_frame_with_session(const native_decoder::DecodeSessionKey& key,
                                                              std::int64_t frame_index, std::size_t frame_length);

  // Empties the frame cache and drops the session.
  void clear_caches();

  frame_cache::FrameCache& cache() { return *cache_; }
  bool has_session();

 private:
  std::shared_ptr<frame_cache::FrameCache> cache_;
  std::function<std::string()> ffmpeg_bin_;
  std::mutex session_mutex_;
  std::unique_ptr<native_decoder::NativeDecodeSession> session_;
};

}  // namespace tessaline::renderer::decoder
