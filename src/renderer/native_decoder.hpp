// One video file kept open with the FFmpeg libraries so that consecutive single-frame
// requests for the same file, size and frame rate neither reopen nor reseek it.
// Frames are addressed by index (time since the stream's start x frame rate); the
// session decodes forward, seeks when told to, and returns packed RGBA frames of a
// fixed output size, upright as the stream's display matrix turns them.
//
// Thread safety: none inside; the owner serialises every call (the frame decoder
// holds it under its session mutex). A session may move between threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"
#include "renderer/ffmpeg_util.hpp"
#include "renderer/types.hpp"

namespace tessaline::renderer::native_decoder {

// What a session can serve; the frame decoder compares all four values.
struct DecodeSessionKey {
  std::string path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_milli = 0;  // frames per second x 1000
  bool operator==(const DecodeSessionKey&) const = default;
};

// Decoding threads a session uses unless told otherwise: one per core, at most 8.
int default_decoder_threads();

// Process-wide counters of session work (tests and diagnostics read them).
struct Counters {
  std::atomic<std::uint64_t> opens{0};           // sessions opened successfully
  std::atomic<std::uint64_t> seeks{0};           // demuxer seeks
  std::atomic<std::uint64_t> frames_decoded{0};  // frames taken from the decoder
};
Counters& counters();

class NativeDecodeSession {
 public:
  // Opens the file and, for a start frame above 0, seeks to it. `threads` is the
  // decoder's thread count (0: default_decoder_threads()); the frames are the same
  // whatever it is.
  static Result<std::unique_ptr<NativeDecodeSession>> open(DecodeSessionKey key, std::int64_t start_frame,
                                                          std::size_t frame_length, int threads = 0);

  // Seeks to a key frame at or before the target and decodes up to the target. A
  // demuxer that lands past the target, or after the last key frame (MPEG-TS seeks
  // to any packet by its decode time), is asked again further back, down to the start
  // of the stream, so the frame returned is never a later one unless the stream has
  // no earlier frame. A target past the last frame fails with "End of video stream
  // reached".
  Status seek_to(std::int64_t target);
  // Decodes and drops frames until the position reaches the target (never backwards).
  Status skip_to(std::int64_t target);
  // The frame at the position as RGBA (output height rows of output width x 4 bytes).
  Result<types::PixelBuffer> read_frame();

  const DecodeSessionKey& key() const { return key_; }
  // Index of the frame that the next read returns.
  std::int64_t position() const { return position_; }

 private:
  NativeDecodeSession() = default;
  Result<ffmpeg::FramePtr> decode_next_frame_raw();
  std::int64_t frame_index(const AVFrame* frame) const;
  // One demuxer seek to `timestamp` (microseconds on the file's clock), then the
  // first frame decoded after it becomes the pending frame; answers its index, or
  // nothing when the file ended before the decoder gave a frame.
  Result<std::optional<std::int64_t>> seek_and_decode_first(std::int64_t timestamp);

  DecodeSessionKey key_;
  ffmpeg::InputPtr input_;
  ffmpeg::CodecPtr decoder_;
  ffmpeg::SwsPtr scaler_;
  ffmpeg::FramePtr pending_;
  ffmpeg::FramePtr scaled_;  // the RGBA frame the scaler writes, allocated on first read
  ffmpeg::PacketPtr packet_;
  bool packet_held_ = false;  // packet_ was refused for now (decoder full) and goes in next
  int stream_index_ = -1;
  AVRational time_base_{0, 1};
  std::int64_t start_pts_ = 0;  // the stream's start time (time-base units), 0 when unset
  int source_width_ = 0, source_height_ = 0;
  // Clockwise quarter turns from the stored picture to the shown one (the display
  // matrix), and the size the scaler writes before the turn.
  int turns_ = 0;
  std::uint32_t scaled_width_ = 0, scaled_height_ = 0;
  AVPixelFormat source_format_ = AV_PIX_FMT_NONE;
  std::int64_t position_ = 0;
  std::size_t frame_length_ = 0;
  bool end_of_input_sent_ = false;
};

}  // namespace tessaline::renderer::native_decoder
