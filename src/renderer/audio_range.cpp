#include "renderer/audio_range.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "filesystem_layout.hpp"
#include "lib/core.hpp"
#include "renderer/ffmpeg_util.hpp"

namespace tessaline::audio_range {

namespace {

using renderer::ffmpeg::error_text;
namespace ff = renderer::ffmpeg;

static_assert(std::endian::native == std::endian::little, "the answer is written in the machine's byte order");

// How far before a seek target decoding starts, so that codecs that need earlier
// packets to rebuild their state (MP3's bit reservoir, AAC's overlap, Opus's pre-roll)
// give clean samples from the target on (s).
constexpr double kSeekPrerollSeconds = 0.2;
// A start this far past what a decoder has reached is decoded up to, not sought (s).
constexpr double kDecodeForwardSeconds = 2.0;

struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// What a decoder was opened on: the same path with another size or modification time
// is another file.
struct FileKey {
  std::string path;
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  std::uint32_t requested_rate = 0;  // 0: the stream's own
  bool operator==(const FileKey&) const = default;
};

Result<FileKey> file_key(const fs::path& path, std::optional<std::uint32_t> rate) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(std::string("Failed to open audio: ") + std::strerror(errno));
  FileKey k;
  k.path = path.string();
  k.device = static_cast<std::uint64_t>(st.st_dev);
  k.inode = static_cast<std::uint64_t>(st.st_ino);
  k.size = static_cast<std::uint64_t>(st.st_size);
  k.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.requested_rate = rate.value_or(0);
  return k;
}

// One open file: demuxer, decoder and resampler, and the output samples decoded but
// not yet answered, which begin at output frame `buffered_start_`.
class Decoder {
 public:
  static Result<std::unique_ptr<Decoder>> open(FileKey key) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->key_ = std::move(key);
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, d->key_.path.c_str(), nullptr, nullptr);
    if (rc < 0) return err("Failed to open audio: " + error_text(rc));
    d->input_.reset(raw);
    rc = avformat_find_stream_info(raw, nullptr);
    if (rc < 0) return err("Failed to open audio: " + error_text(rc));
    const AVCodec* codec = nullptr;
    rc = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (rc == AVERROR_STREAM_NOT_FOUND) return err("Failed to open audio: the file has no audio stream");
    if (rc < 0 || !codec) return err("Failed to open audio: no decoder for the audio stream");
    d->stream_ = rc;
    AVStream* st = raw->streams[rc];
    // Only the chosen stream's packets are wanted.
    for (unsigned i = 0; i < raw->nb_streams; ++i)
      if (static_cast<int>(i) != rc) raw->streams[i]->discard = AVDISCARD_ALL;
    d->codec_.reset(avcodec_alloc_context3(codec));
    if (!d->codec_) return err("Failed to open audio: out of memory");
    rc = avcodec_parameters_to_context(d->codec_.get(), st->codecpar);
    if (rc < 0) return err("Failed to open audio: " + error_text(rc));
    d->codec_->pkt_timebase = st->time_base;
    rc = avcodec_open2(d->codec_.get(), codec, nullptr);
    if (rc < 0) return err("Failed to open audio: " + error_text(rc));
    const int source_rate = d->codec_->sample_rate;
    if (source_rate <= 0) return err("Failed to open audio: the audio stream has no sample rate");
    d->rate_ = d->key_.requested_rate ? d->key_.requested_rate : static_cast<std::uint32_t>(source_rate);
    d->channels_ = d->codec_->ch_layout.nb_channels == 1 ? 1 : 2;
    d->time_base_ = st->time_base;
    d->origin_ = raw->start_time != AV_NOPTS_VALUE ? raw->start_time : 0;
    d->frame_.reset(av_frame_alloc());
    d->packet_.reset(av_packet_alloc());
    if (!d->frame_ || !d->packet_) return err("Failed to open audio: out of memory");
    d->samples_.resize(d->channels_);
    ++counters().opens;
    return d;
  }

  const FileKey& key() const { return key_; }
  // The output frame at a media time (s, at least 0).
  std::int64_t frame_at(double seconds) const { return std::llround(seconds * rate_); }

  // Whether a range from output frame `start` goes on from what this decoder holds
  // without a seek.
  bool continues_at(std::int64_t start) const {
    if (buffered_start_ < 0) return false;
    const std::int64_t reached = buffered_start_ + static_cast<std::int64_t>(buffered());
    return start >= buffered_start_ && start - reached <= static_cast<std::int64_t>(kDecodeForwardSeconds * rate_);
  }

  Result<DecodedRange> read(std::int64_t start, std::int64_t end) {
    if (!continues_at(start))
      if (auto s = seek(start); !s) return std::move(s).take_error();
    // Decode until the buffer reaches the end of the range (or the stream ends).
    while (!finished_ && (buffered_start_ < 0 || buffered_start_ + static_cast<std::int64_t>(buffered()) < end))
      if (auto s = decode_more(); !s) return std::move(s).take_error();
    if (buffered_start_ < 0) buffered_start_ = start;  // nothing came at all
    if (start > buffered_start_) drop(static_cast<std::size_t>(std::min<std::int64_t>(start - buffered_start_, buffered())));
    if (start > buffered_start_) buffered_start_ = start;

    DecodedRange out;
    out.sample_rate = rate_;
    out.channels = static_cast<std::uint32_t>(channels_);
    out.samples.resize(channels_);
    const std::int64_t first = buffered_start_;
    const std::size_t take =
        first >= end ? 0 : static_cast<std::size_t>(std::min<std::int64_t>(end - first, buffered()));
    for (int c = 0; c < channels_; ++c)
      out.samples[c].assign(samples_[c].begin() + static_cast<std::ptrdiff_t>(head_),
                            samples_[c].begin() + static_cast<std::ptrdiff_t>(head_ + take));
    drop(take);
    out.start_time = static_cast<double>(take > 0 ? first : std::max(first, end)) / rate_;
    if (take == 0 && first < end) buffered_start_ = end;
    out.end_of_stream = finished_ && buffered() == 0;
    return out;
  }

 private:
  Decoder() = default;

  std::size_t buffered() const { return samples_.empty() ? 0 : samples_[0].size() - head_; }

  void drop(std::size_t n) {
    head_ += n;
    buffered_start_ += static_cast<std::int64_t>(n);
    // Compact once the consumed part outweighs what is left.
    if (head_ > 0 && head_ >= buffered()) {
      for (auto& ch : samples_) ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  void reset_buffer() {
    for (auto& ch : samples_) ch.clear();
    head_ = 0;
    buffered_start_ = -1;
    finished_ = false;
    input_ended_ = false;
    resampler_.reset();
  }

  Status seek(std::int64_t start) {
    reset_buffer();
    const double target = static_cast<double>(start) / rate_ - kSeekPrerollSeconds;
    pending_start_ = start;
    if (target <= 0 && !read_any_) return ok();  // still at the file's start
    const std::int64_t ts = origin_ + (target > 0 ? static_cast<std::int64_t>(target * AV_TIME_BASE) : 0);
    ++counters().seeks;
    int rc = avformat_seek_file(input_.get(), -1, INT64_MIN, ts, ts, 0);
    if (rc < 0) {
      // Streams without an index (raw ADTS, some WAV variants) may refuse a timed seek:
      // back to the first byte, decoding forward from there.
      rc = av_seek_frame(input_.get(), -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD);
      if (rc < 0) return err("Failed to decode audio: " + error_text(rc));
    }
    avcodec_flush_buffers(codec_.get());
    return ok();
  }

  // Takes one more frame from the decoder (reading packets as needed) and appends its
  // resampled samples; at the end of the stream drains decoder and resampler.
  Status decode_more() {
    for (;;) {
      int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      if (rc == 0) {
        Status s = append_frame(frame_.get());
        av_frame_unref(frame_.get());
        return s;
      }
      if (rc == AVERROR_EOF) {
        if (auto s = drain_resampler(); !s) return s;
        finished_ = true;
        return ok();
      }
      if (rc != AVERROR(EAGAIN)) return err("Failed to decode audio: " + error_text(rc));
      if (input_ended_) {
        // A decoder that asks for more after the end was signalled has nothing left.
        if (auto s = drain_resampler(); !s) return s;
        finished_ = true;
        return ok();
      }
      rc = av_read_frame(input_.get(), packet_.get());
      read_any_ = true;
      if (rc < 0) {
        // The end of the file, or a read error (a cut-off file): what was read plays.
        input_ended_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == stream_) {
        rc = avcodec_send_packet(codec_.get(), packet_.get());
        // A damaged packet is skipped, as players do.
        if (rc < 0 && rc != AVERROR_INVALIDDATA && rc != AVERROR(EAGAIN)) {
          av_packet_unref(packet_.get());
          return err("Failed to decode audio: " + error_text(rc));
        }
      }
      av_packet_unref(packet_.get());
    }
  }

  Status configure_resampler(const AVFrame* f) {
    AVChannelLayout in{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0) {
      av_channel_layout_default(&in, std::max(f->ch_layout.nb_channels, 1));
    } else if (int rc = av_channel_layout_copy(&in, &f->ch_layout); rc < 0) {
      return err("Failed to decode audio: " + error_text(rc));
    }
    AVChannelLayout out{};
    av_channel_layout_default(&out, channels_);
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLTP, static_cast<int>(rate_), &in,
                                 static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (rc < 0) return err("Failed to decode audio: " + error_text(rc));
    SwrPtr swr(raw);
    rc = swr_init(swr.get());
    if (rc < 0) return err("Failed to decode audio: " + error_text(rc));
    resampler_ = std::move(swr);
    in_format_ = f->format;
    in_rate_ = f->sample_rate;
    in_channels_ = f->ch_layout.nb_channels;
    return ok();
  }

  Status append_frame(const AVFrame* f) {
    if (f->nb_samples <= 0) return ok();
    if (buffered_start_ < 0) {
      // The first frame after opening or a seek places the output on the media clock.
      std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
      if (ts != AV_NOPTS_VALUE) {
        const double seconds = static_cast<double>(ts) * av_q2d(time_base_) - static_cast<double>(origin_) / AV_TIME_BASE;
        buffered_start_ = std::llround(seconds * rate_);
      } else {
        buffered_start_ = read_any_ && pending_start_ > 0 ? pending_start_ : 0;
      }
    }
    if (resampler_ && (f->format != in_format_ || f->sample_rate != in_rate_ || f->ch_layout.nb_channels != in_channels_)) {
      // The stream changed its shape: finish the old conversion first.
      if (auto s = drain_resampler(); !s) return s;
    }
    if (!resampler_)
      if (auto s = configure_resampler(f); !s) return s;
    return convert(const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
  }

  Status convert(const std::uint8_t** in, int in_samples) {
    const int room = swr_get_out_samples(resampler_.get(), in_samples);
    if (room < 0) return err("Failed to decode audio: " + error_text(room));
    if (room == 0 && in_samples == 0) return ok();
    std::vector<std::uint8_t*> planes(channels_);
    const std::size_t old = samples_[0].size();
    for (int c = 0; c < channels_; ++c) {
      samples_[c].resize(old + static_cast<std::size_t>(room));
      planes[c] = reinterpret_cast<std::uint8_t*>(samples_[c].data() + old);
    }
    const int got = swr_convert(resampler_.get(), planes.data(), room, in, in_samples);
    if (got < 0) {
      for (auto& ch : samples_) ch.resize(old);
      return err("Failed to decode audio: " + error_text(got));
    }
    for (auto& ch : samples_) ch.resize(old + static_cast<std::size_t>(got));
    return ok();
  }

  Status drain_resampler() {
    if (!resampler_) return ok();
    Status s = convert(nullptr, 0);
    resampler_.reset();
    return s;
  }

  FileKey key_;
  ff::InputPtr input_;
  ff::CodecPtr codec_;
  ff::FramePtr frame_;
  ff::PacketPtr packet_;
  SwrPtr resampler_;
  int stream_ = -1;
  AVRational time_base_{0, 1};
  std::int64_t origin_ = 0;  // the file's start (AV_TIME_BASE units): media time 0
  std::uint32_t rate_ = 0;
  int channels_ = 2;
  int in_format_ = -1, in_rate_ = 0, in_channels_ = 0;
  std::vector<std::vector<float>> samples_;  // per channel; answered from head_ on
  std::size_t head_ = 0;
  std::int64_t buffered_start_ = -1;  // output frame of samples_[c][head_]; -1: not placed yet
  std::int64_t pending_start_ = 0;    // the frame the last seek aimed at
  bool input_ended_ = false;
  bool finished_ = false;  // decoder and resampler drained: nothing more comes
  bool read_any_ = false;  // a packet was read since opening (the input is not at its start)
};

// Idle decoders, the most recently used first.
struct Pool {
  std::mutex mutex;
  std::list<std::unique_ptr<Decoder>> idle;
};

Pool& pool() {
  static Pool* p = new Pool();  // lives to the process's end: commands may run during exit
  return *p;
}

std::unique_ptr<Decoder> take_idle(const FileKey& key, double start) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto best = p.idle.end();
  for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
    if ((*it)->key() != key) continue;
    if ((*it)->continues_at((*it)->frame_at(start))) {
      best = it;
      break;
    }
    if (best == p.idle.end()) best = it;
  }
  if (best == p.idle.end()) return nullptr;
  auto d = std::move(*best);
  p.idle.erase(best);
  return d;
}

void put_idle(std::unique_ptr<Decoder> d) {
  std::unique_ptr<Decoder> closed;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.idle.push_front(std::move(d));
  if (p.idle.size() > kMaxIdleDecoders) {
    closed = std::move(p.idle.back());
    p.idle.pop_back();
  }
}

}  // namespace

Counters& counters() {
  static Counters c;
  return c;
}

std::vector<std::uint8_t> encode(const DecodedRange& range) {
  const std::uint32_t frames = static_cast<std::uint32_t>(range.frames());
  const std::uint32_t flags = range.end_of_stream ? kEndOfStreamFlag : 0;
  std::vector<std::uint8_t> out(kHeaderBytes + std::size_t(frames) * range.channels * sizeof(float));
  std::uint8_t* p = out.data();
  std::memcpy(p, &range.sample_rate, 4);
  std::memcpy(p + 4, &range.channels, 4);
  std::memcpy(p + 8, &frames, 4);
  std::memcpy(p + 12, &flags, 4);
  std::memcpy(p + 16, &range.start_time, 8);
  p += kHeaderBytes;
  for (const auto& ch : range.samples) {
    std::memcpy(p, ch.data(), ch.size() * sizeof(float));
    p += ch.size() * sizeof(float);
  }
  return out;
}

Result<DecodedRange> decode_range(const fs::path& path, double start_time, double end_time,
                                  std::optional<std::uint32_t> sample_rate) {
  if (!std::isfinite(start_time) || !std::isfinite(end_time))
    return err("Failed to decode audio: the time range is not finite");
  if (sample_rate && (*sample_rate < kMinSampleRate || *sample_rate > kMaxSampleRate))
    return err("Failed to decode audio: unsupported sample rate " + std::to_string(*sample_rate));
  auto key = file_key(path, sample_rate);
  if (!key) return std::move(key).take_error();

  const double start = std::max(start_time, 0.0);
  const double end = std::clamp(end_time, start, start + kMaxRangeSeconds);
  std::unique_ptr<Decoder> d = take_idle(*key, start);
  if (!d) {
    auto opened = Decoder::open(*key);
    if (!opened) return std::move(opened).take_error();
    d = std::move(*opened);
  }
  auto range = d->read(d->frame_at(start), d->frame_at(end));
  if (!range) return std::move(range).take_error();
  put_idle(std::move(d));
  return range;
}

void close_idle_decoders() {
  std::list<std::unique_ptr<Decoder>> closed;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  closed.swap(p.idle);
}

void register_commands(CommandRegistry& r) {
  r.add("decode_audio_range", [](CommandContext& ctx) {
    auto path = ctx.args().path("path");
    auto start = ctx.args().required<double>("startTime");
    auto end = ctx.args().required<double>("endTime");
    auto rate = ctx.args().optional<std::uint32_t>("sampleRate");
    fs::path canonical = unwrap(filesystem_layout::canonicalize_source_path(path));
    auto range = ctx.blocking("Audio decoding", [&] { return unwrap(decode_range(canonical, start, end, rate)); });
    return Reply::raw(encode(range));
  });
}

}  // namespace tessaline::audio_range
