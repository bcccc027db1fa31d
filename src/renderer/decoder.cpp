/*
 * Turns a video path, time, rate and size into one RGBA frame, going through the shared frame
 * cache first. On a miss it reads from a single kept native session, or runs the ffmpeg command
 * line when that is forced or the native read fails. The time is first reduced to a frame index at
 * a clamped rate, and index, rate and size together form the cache key. The session is shared
 * state guarded by session_mutex_, while cache lookups and command-line decodes run outside that
 * lock.
 */
#include "renderer/decoder.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "lib/ffmpeg_bin.hpp"
#include "renderer/cli_decoder.hpp"

namespace tessaline::renderer::decoder {

namespace {
// Frames further ahead than this are reached by seeking, not by decoding forward.
constexpr std::int64_t kMaxSkipFrames = 180;
}  // namespace

// NaN and infinite rates become 30; finite ones are held to 1 to 120, so 0 gives 1 and 240 gives
// 120.
double clamp_fps(double fps) {
  if (!std::isfinite(fps)) return 30.0;
  return std::min(std::max(fps, 1.0), 120.0);
}

// Rounds to the nearest frame: 1.5 s at 29.97 is 44.955, so frame 45. Negative and NaN times give
// frame 0.
std::int64_t frame_index(double time, double fps) {
  if (std::isnan(time)) time = 0;
  double index = std::round(std::max(time, 0.0) * fps);
  // Far beyond any real video; keeps the conversion defined for huge or infinite times.
  constexpr double kMaxIndex = 9.0e15;
  return static_cast<std::int64_t>(std::min(index, kMaxIndex));
}

std::string frame_key(const std::string& path, std::int64_t index, std::uint32_t width, std::uint32_t height,
                      double fps) {
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.3f", fps);
  return path + ":" + std::to_string(index) + ":" + std::to_string(width) + "x" + std::to_string(height) + "@" + rate;
}

Decoder::Decoder(std::shared_ptr<frame_cache::FrameCache> cache, std::function<std::string()> ffmpeg_bin)
    : cache_(std::move(cache)), ffmpeg_bin_(std::move(ffmpeg_bin)) {
  if (!ffmpeg_bin_) ffmpeg_bin_ = [] { return resolve_ffmpeg_bin(); };
}

// Copies the pixels, so the caller may change its frame without touching the cached one.
Result<types::RgbaImage> Decoder::decode_frame(const std::string& path, double time, double fps,
                                               std::uint32_t width, std::uint32_t height, bool force_cli) {
  auto frame = decode_shared_frame(path, time, fps, width, height, force_cli);
  if (!frame) return std::move(frame).take_error();
  return types::copy_image(**frame);
}

Result<types::SharedImage> Decoder::decode_shared_frame(const std::string& path, double time, double fps,
                                                        std::uint32_t width, std::uint32_t height, bool force_cli) {
  double rate = clamp_fps(fps);
  std::int64_t index = frame_index(time, rate);
  std::string key = frame_key(path, index, width, height, rate);
  if (auto hit = cache_->get_shared(key)) return hit;

  std::uint64_t expected = frame_cache::frame_bytes(width, height);
  // Widened to 64 bits before multiplying, as 65536 x 65536 would wrap to 0 in 32 bits.
  if (std::uint64_t(width) * height == 0) return err("Invalid target frame size");
  if (!types::frame_size_allowed(width, height)) return err(types::frame_size_limit_error("Frame", width, height));

  types::PixelBuffer bytes;
  if (force_cli) {
    auto cli = cli_decoder::decode_frame_cli(ffmpeg_bin_(), path, width, height, time);
    if (!cli) return std::move(cli).take_error();
    bytes = std::move(cli).value();
  } else {
    // The session key holds the rate as whole thousandths, 29.97 as 29970, so keys compare
    // exactly.
    double milli = std::round(rate * 1000.0);
    auto fps_milli = static_cast<std::uint32_t>(std::min(std::max(milli, 1.0), 4294967295.0));
    native_decoder::DecodeSessionKey session_key{path, width, height, fps_milli};
    auto native = decode_frame_with_session(session_key, index, static_cast<std::size_t>(expected));
    if (native) {
      bytes = std::move(native).value();
    } else {
      std::fprintf(stderr, "[decoder] Native decode failed for %s at t=%.3f: %s, trying CLI fallback\n", path.c_str(),
                   time, native.error().c_str());
      auto cli = cli_decoder::decode_frame_cli(ffmpeg_bin_(), path, width, height, time);
      if (!cli) return err("Both native and CLI decode failed. Native: " + native.error() + ". CLI: " + cli.error());
      bytes = std::move(cli).value();
    }
  }

  // Checked before caching, so a buffer of the wrong length is never stored under this key.
  if (bytes.size() != expected)
    return err("Unexpected frame size: got " + std::to_string(bytes.size()) + " expected " + std::to_string(expected));
  auto image = std::make_shared<const types::RgbaImage>(types::RgbaImage{width, height, std::move(bytes)});
  cache_->put(key, image);
  return image;
}

// The lock is held until the frame is read, because moving the session and reading from it must
// not interleave with another thread.
Result<types::PixelBuffer> Decoder::decode_frame_with_session(const native_decoder::DecodeSessionKey& key,
                                                                     std::int64_t frame_index,
                                                                     std::size_t frame_length) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  std::int64_t target = std::max<std::int64_t>(frame_index, 0);
  if (session_ && session_->key() == key) {
    std::int64_t position = session_->position();
    // From position 100, targets 100 to 280 are reached by skipping; 99 or 281 needs a seek.
    if (target >= position && target - position <= kMaxSkipFrames) {
      auto skipped = session_->skip_to(target);
      if (!skipped) return std::move(skipped).take_error();
    } else {
      auto sought = session_->seek_to(target);
      if (!sought) {
        // Dropping the session after a failed seek makes the next call open a new one.
        session_.reset();
        return std::move(sought).take_error();
      }
    }
  } else {
    auto opened = native_decoder::NativeDecodeSession::open(key, target, frame_length);
    if (!opened) return std::move(opened).take_error();
    session_ = std::move(opened).value();
  }
  if (!session_) return err("Decoder session unavailable");
  auto skipped = session_->skip_to(target);
  if (!skipped) return std::move(skipped).take_error();
  return session_->read_frame();
}

void Decoder::clear_caches() {
  cache_->clear();
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_.reset();
}

bool Decoder::has_session() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_ != nullptr;
}

}  // namespace tessaline::renderer::decoder
