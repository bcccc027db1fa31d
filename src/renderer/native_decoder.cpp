#include "renderer/native_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "renderer/display_geometry.hpp"

namespace tessaline::renderer::native_decoder {

using ffmpeg::error_text;

namespace {
constexpr unsigned kMaxDecoderThreads = 8;
// How far before the target a repeated seek starts; doubled on every further try.
constexpr std::int64_t kFirstStepBackMicros = 1'000'000;
// Times in a row the decoder may refuse a packet (asking for its frames to be taken
// first) before the packet is given up.
constexpr int kMaxPacketRefusals = 64;
}  // namespace

Counters& counters() {
  static Counters c;
  return c;
}

int default_decoder_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, kMaxDecoderThreads));
}

Result<std::unique_ptr<NativeDecodeSession>> NativeDecodeSession::open(DecodeSessionKey key,
                                                                       std::int64_t start_frame,
                                                                       std::size_t frame_length, int threads) {
  std::unique_ptr<NativeDecodeSession> s(new NativeDecodeSession());
  s->key_ = std::move(key);
  s->frame_length_ = frame_length;
  const std::string& path = s->key_.path;

  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) return err("Failed to open " + path + ": " + error_text(rc));
  s->input_.reset(raw);
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) return err("Failed to open " + path + ": " + error_text(rc));

  int index = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return err("No video stream found");
  AVStream* stream = raw->streams[index];
  s->stream_index_ = index;
  s->time_base_ = stream->time_base;
  s->start_pts_ = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;

  s->decoder_.reset(avcodec_alloc_context3(nullptr));
  if (!s->decoder_) return err("Failed to create codec context: " + error_text(AVERROR(ENOMEM)));
  rc = avcodec_parameters_to_context(s->decoder_.get(), stream->codecpar);
  if (rc < 0) return err("Failed to create codec context: " + error_text(rc));
  const AVCodec* codec = avcodec_find_decoder(s->decoder_->codec_id);
  if (!codec) return err("Failed to open video decoder: " + error_text(AVERROR_DECODER_NOT_FOUND));
  // Frame threading where the codec has it (slice threading otherwise). Frame threads
  // only decode several frames at once; the frames and their order stay the same.
  s->decoder_->thread_count = threads > 0 ? threads : default_decoder_threads();
  rc = avcodec_open2(s->decoder_.get(), codec, nullptr);
  if (rc < 0) return err("Failed to open video decoder: " + error_text(rc));
  if (s->decoder_->codec_type != AVMEDIA_TYPE_VIDEO)
    return err("Failed to open video decoder: " + error_text(AVERROR(EINVAL)));

  s->source_width_ = s->decoder_->width;
  s->source_height_ = s->decoder_->height;
  s->source_format_ = s->decoder_->pix_fmt;
  // Frames come out as shown: the stored picture is scaled to the output size as it
  // lies before its turn (width and height swapped for a quarter turn), then turned.
  s->turns_ = display_geometry::clockwise_quarter_turns(stream);
  s->scaled_width_ = s->turns_ % 2 ? s->key_.height : s->key_.width;
  s->scaled_height_ = s->turns_ % 2 ? s->key_.width : s->key_.height;
  if (s->source_width_ > 0 && s->source_height_ > 0 && s->source_format_ != AV_PIX_FMT_NONE)
    s->scaler_.reset(sws_getContext(s->source_width_, s->source_height_, s->source_format_,
                                    static_cast<int>(s->scaled_width_), static_cast<int>(s->scaled_height_),
                                    AV_PIX_FMT_RGBA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr));
  if (!s->scaler_) return err("Failed to create scaler: " + error_text(AVERROR(EINVAL)));

  s->packet_.reset(av_packet_alloc());
  if (!s->packet_) return err("Failed to open " + path + ": " + error_text(AVERROR(ENOMEM)));
  counters().opens++;

  if (start_frame > 0) {
    auto sought = s->seek_to(start_frame);
    if (!sought) return std::move(sought).take_error();
  }
  return s;
}

std::int64_t NativeDecodeSession::frame_index(const AVFrame* frame) const {
  if (frame->pts == AV_NOPTS_VALUE || frame->pts < 0) return 0;
  double seconds = static_cast<double>(frame->pts - start_pts_) * time_base_.num / time_base_.den;
  double index = std::round(seconds * key_.fps_milli / 1000.0);
  if (!(index > 0)) return 0;
  if (index >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(index);
}

Result<std::optional<std::int64_t>> NativeDecodeSession::seek_and_decode_first(std::int64_t timestamp) {
  counters().seeks++;
  int rc = avformat_seek_file(input_.get(), -1, std::numeric_limits<std::int64_t>::min(), timestamp, timestamp, 0);
  if (rc < 0) return err("Failed to seek: " + error_text(rc));
  avcodec_flush_buffers(decoder_.get());
  pending_.reset();
  if (packet_held_) {
    av_packet_unref(packet_.get());
    packet_held_ = false;
  }
  end_of_input_sent_ = false;

  auto first = decode_next_frame_raw();
  if (!first) {
    // The file ended before the decoder gave a frame: the demuxer landed after the
    // last key frame (with nothing but frames that need it to follow).
    if (end_of_input_sent_) return std::optional<std::int64_t>{};
    return std::move(first).take_error();
  }
  std::int64_t index = frame_index(first->get());
  pending_ = std::move(first).value();
  return std::optional<std::int64_t>{index};
}

Status NativeDecodeSession::seek_to(std::int64_t target) {
  target = std::max<std::int64_t>(target, 0);
  double micros = static_cast<double>(target) / (key_.fps_milli / 1000.0) * 1'000'000.0;
  std::int64_t ts = micros >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() / 2 : static_cast<std::int64_t>(micros);
  // Frame times count from the stream's start; the demuxer's from the file's zero.
  const std::int64_t origin = av_rescale_q(start_pts_, time_base_, AV_TIME_BASE_Q);
  ts += origin;
  // Decode timestamps of the first frames lie before the stream's first presentation
  // time when frames are reordered (B-frames); a seek this far back lands before all
  // of them, at the start of the stream.
  const std::int64_t floor = origin >= 0 ? std::max<std::int64_t>(0, origin - kFirstStepBackMicros)
                                         : origin - kFirstStepBackMicros;

  auto index = seek_and_decode_first(ts);
  if (!index) return std::move(index).take_error();
  // Demuxers that seek by decode timestamp without an index (MPEG-TS) land on any
  // packet at or before the target, often one that is no key frame; the decoder then
  // starts at the next key frame, past the target, or, in the last group of frames,
  // gives nothing at all. Ask again from further back, twice as far each time, at the
  // latest from the start of the stream.
  auto past_target = [&] { return !index.value() || *index.value() > target; };
  std::int64_t from = ts, back = kFirstStepBackMicros;
  while (past_target() && from > floor) {
    from = back >= from - floor ? floor : from - back;
    back = back > std::numeric_limits<std::int64_t>::max() / 4 ? back : back * 2;
    index = seek_and_decode_first(from);
    if (!index) return std::move(index).take_error();
  }
  if (!index.value()) return err("End of video stream reached");
  if (*index.value() > target) {
    position_ = target;
    return ok();
  }
  position_ = *index.value();
  while (position_ < target) {
    auto dropped = decode_next_frame_raw();
    if (!dropped) return std::move(dropped).take_error();
    ++position_;
  }
  return ok();
}

Status NativeDecodeSession::skip_to(std::int64_t target) {
  if (target < position_) return err("Cannot skip backwards in decoder session");
  while (position_ < target) {
    auto dropped = decode_next_frame_raw();
    if (!dropped) return std::move(dropped).take_error();
    ++position_;
  }
  return ok();
}

Result<types::PixelBuffer> NativeDecodeSession::read_frame() {
  auto decoded = decode_next_frame_raw();
  if (!decoded) return std::move(decoded).take_error();
  ++position_;
  const AVFrame* src = decoded->get();

  // The scaler was made for the size and format seen at open; it cannot take others.
  if (src->width != source_width_ || src->height != source_height_ || src->format != source_format_)
    return err("Failed to scale frame: " + error_text(AVERROR_INPUT_CHANGED));

  // With unpadded rows the scaler writes straight into the output buffer (given one
  // spare row, as the scaler may touch a few bytes past the end); otherwise into a
  // frame of its own, copied row by row.
  std::size_t row = std::size_t(key_.width) * 4;
  types::PixelBuffer out;
  out.reserve(frame_length_ + row + 64);
  out.resize(frame_length_);
  if (turns_ == 0 && frame_length_ == row * key_.height) {
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {static_cast<int>(row), 0, 0, 0};
    int rc = sws_scale(scaler_.get(), src->data, src->linesize, 0, src->height, dst, dst_stride);
    if (rc < 0) return err("Failed to scale frame: " + error_text(rc));
    return out;
  }

  if (!scaled_) {
    ffmpeg::FramePtr rgba(av_frame_alloc());
    if (!rgba) return err("Failed to scale frame: " + error_text(AVERROR(ENOMEM)));
    rgba->format = AV_PIX_FMT_RGBA;
    rgba->width = static_cast<int>(scaled_width_);
    rgba->height = static_cast<int>(scaled_height_);
    int rc = av_frame_get_buffer(rgba.get(), 0);
    if (rc < 0) return err("Failed to scale frame: " + error_text(rc));
    scaled_ = std::move(rgba);
  }
  AVFrame* rgba = scaled_.get();
  int rc = sws_scale(scaler_.get(), src->data, src->linesize, 0, src->height, rgba->data, rgba->linesize);
  if (rc < 0) return err("Failed to scale frame: " + error_text(rc));
  std::size_t line = static_cast<std::size_t>(rgba->linesize[0]);
  if (turns_ != 0) {
    if (frame_length_ != row * key_.height) return err("Failed to scale frame: " + error_text(AVERROR(EINVAL)));
    display_geometry::turn_pixels(rgba->data[0], line, scaled_width_, scaled_height_, turns_, out.data(), row);
  } else if (line == row) {
    std::memcpy(out.data(), rgba->data[0], std::min(frame_length_, line * rgba->height));
  } else {
    std::size_t rows = std::min<std::size_t>(key_.height, row ? frame_length_ / row : 0);
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(out.data() + i * row, rgba->data[0] + i * line, std::min(row, line));
  }
  return out;
}

Result<ffmpeg::FramePtr> NativeDecodeSession::decode_next_frame_raw() {
  if (pending_) return std::move(pending_);
  ffmpeg::FramePtr frame(av_frame_alloc());
  if (!frame) return err("Failed to send packet to decoder: " + error_text(AVERROR(ENOMEM)));
  int read_errors = 0, refusals = 0;
  for (;;) {
    if (avcodec_receive_frame(decoder_.get(), frame.get()) >= 0) {
      counters().frames_decoded++;
      return frame;
    }
    if (end_of_input_sent_) return err("End of video stream reached");

    while (!packet_held_) {
      int rc = av_read_frame(input_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN) && ++read_errors < 64) continue;
      if (rc < 0) break;  // end of file, or a read error that persists
      if (packet_->stream_index == stream_index_) {
        packet_held_ = true;
      } else {
        av_packet_unref(packet_.get());
      }
    }
    if (!packet_held_) {
      // Either way the supply ends here: the decoder gives up its delayed frames.
      end_of_input_sent_ = true;
      int flushed = avcodec_send_packet(decoder_.get(), nullptr);
      if (flushed < 0 && flushed != AVERROR_EOF) return err("Failed to flush decoder: " + error_text(flushed));
      continue;
    }
    int rc = avcodec_send_packet(decoder_.get(), packet_.get());
    // A full decoder takes the packet once a frame has been taken out: keep it for then.
    if (rc == AVERROR(EAGAIN) && ++refusals < kMaxPacketRefusals) continue;
    av_packet_unref(packet_.get());
    packet_held_ = false;
    if (rc < 0 && rc != AVERROR(EAGAIN)) return err("Failed to send packet to decoder: " + error_text(rc));
  }
}

}  // namespace tessaline::renderer::native_decoder
