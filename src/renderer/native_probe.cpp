/*
 * Opens a file with libavformat, reads its stream information and turns the raw fields into
 * seconds, pixel sizes and rates. Both public probes go through the same opening helper and hold
 * the input in an owning pointer, so early returns need no cleanup. The video probe also opens a
 * decoder for the chosen stream, so a file whose codec has no decoder here fails. Fields whose
 * source values are unset keep their VideoInfo defaults.
 */
#include "renderer/native_probe.hpp"

#include <cmath>
#include <cstdio>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "renderer/display_geometry.hpp"

namespace tessaline::renderer::native_probe {

namespace {

using ffmpeg::CodecPtr;
using ffmpeg::error_text;
using ffmpeg::InputPtr;

Result<InputPtr> open_input(const std::string& path) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) return err("Failed to open " + path + ": " + error_text(rc));
  // Ownership is taken only after a successful open, since a failed avformat_open_input frees the
  // context itself. From here a failure to read the stream information also closes the input.
  InputPtr input(raw);
  rc = avformat_find_stream_info(input.get(), nullptr);
  if (rc < 0) return err("Failed to open " + path + ": " + error_text(rc));
  return input;
}

// FFmpeg marks unknown rationals with a zero numerator or denominator, such as 0/0 or 0/1; this
// refuses both, so callers can divide by either part.
bool valid(AVRational r) { return r.num > 0 && r.den > 0; }

}  // namespace

// libavformat names this demuxer with a list, "mov,mp4,m4a,...", so longer names are searched for
// a member, while a three-letter name must match exactly.
bool is_mp4_family(const std::string& name) {
  if (name.size() >= 4)
    return name.find("mov") != std::string::npos || name.find("mp4") != std::string::npos ||
           name.find("m4a") != std::string::npos;
  if (name.size() == 3) return name == "mov" || name == "mp4" || name == "m4a";
  return false;
}

// Variable means a base rate above 1000, or one more than 20% away from the average. Base 60 with
// average 30 differs by 1.0 and is variable; 30 with 29.97 differs by about 0.001 and is not. An
// unset average counts as 0, which leaves only the first test.
bool is_variable_frame_rate(AVRational avg_rate, AVRational r_rate) {
  double avg = avg_rate.den > 0 ? static_cast<double>(avg_rate.num) / avg_rate.den : 0.0;
  if (r_rate.den < 1) return false;
  double r = static_cast<double>(r_rate.num) / r_rate.den;
  if (r > 1000.0) return true;
  return r > 0 && avg > 0 && std::fabs(r - avg) / avg > 0.2;
}

Result<double> get_media_duration_native(const std::string& path) {
  auto input = open_input(path);
  if (!input) return std::move(input).take_error();
  std::int64_t duration = (*input)->duration;
  // Unset durations are negative (AV_NOPTS_VALUE), so this catches them as well as zero.
  if (duration <= 0) return err("Missing media duration");
  return static_cast<double>(duration) / 1'000'000.0;
}

Result<types::VideoInfo> get_video_info_native(const std::string& path) {
  auto opened = open_input(path);
  if (!opened) return std::move(opened).take_error();
  AVFormatContext* fmt = opened->get();

  int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (index < 0) return err("No video stream found");
  AVStream* stream = fmt->streams[index];

  CodecPtr ctx(avcodec_alloc_context3(nullptr));
  if (!ctx) return err("Failed to create codec context: " + error_text(AVERROR(ENOMEM)));
  int rc = avcodec_parameters_to_context(ctx.get(), stream->codecpar);
  if (rc < 0) return err("Failed to create codec context: " + error_text(rc));

  const AVCodec* codec = avcodec_find_decoder(ctx->codec_id);
  if (!codec) return err("Failed to create video decoder context: " + error_text(AVERROR_DECODER_NOT_FOUND));
  rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) return err("Failed to create video decoder context: " + error_text(rc));
  if (ctx->codec_type != AVMEDIA_TYPE_VIDEO)
    return err("Failed to create video decoder context: " + error_text(AVERROR(EINVAL)));

  types::VideoInfo info;

  AVRational rate = stream->avg_frame_rate;
  // The average is 0/0 when libavformat could not work it out; the base rate then stands in.
  if (rate.num < 1 || rate.den <= 0) rate = stream->r_frame_rate;
  if (valid(rate)) {
    info.fps = static_cast<double>(rate.num) / rate.den;
    info.fps_numerator = rate.num;
    info.fps_denominator = rate.den;
  }

  AVRational tb = stream->time_base;
  if (valid(tb)) {
    info.timebase_numerator = tb.num;
    info.timebase_denominator = tb.den;
  }

  if (valid(tb) && stream->start_time != AV_NOPTS_VALUE)
    info.start_time = static_cast<double>(stream->start_time) * tb.num / tb.den;

  // The container's duration, in microseconds, wins; the stream's own, in time-base units, is used
  // only when the container has none.
  if (fmt->duration > 0) {
    info.duration = static_cast<double>(fmt->duration) / 1'000'000.0;
  } else if (tb.den >= 1 && stream->duration > 0) {
    info.duration = static_cast<double>(stream->duration) * tb.num / tb.den;
  }

  // A negative size would wrap to a huge unsigned value, so it becomes 0.
  info.coded_width = static_cast<std::uint32_t>(std::max(ctx->width, 0));
  info.coded_height = static_cast<std::uint32_t>(std::max(ctx->height, 0));
  // Shown as players show it: the pixels' shape (the container's word first, then the
  // bitstream's), then the display matrix's turn.
  AVRational sar = av_guess_sample_aspect_ratio(fmt, stream, nullptr);
  if (valid(sar)) {
    // Brings the ratio to lowest terms, so 128:96 is stored as 4:3.
    av_reduce(&sar.num, &sar.den, sar.num, sar.den, INT32_MAX);
    info.sample_aspect_numerator = sar.num;
    info.sample_aspect_denominator = sar.den;
  }
  const int turns = display_geometry::clockwise_quarter_turns(stream);
  // Turns clockwise quarter turns into the matching counter-clockwise degrees: 1 gives 270, 3
  // gives 90, and the modulo brings 0 back to 0 instead of 360.
  info.rotation = static_cast<std::uint32_t>((4 - turns) % 4 * 90);
  const auto shown = display_geometry::shown_size(info.coded_width, info.coded_height, info.sample_aspect_numerator,
                                                  info.sample_aspect_denominator, turns);
  info.width = shown.width;
  info.height = shown.height;
  info.codec = avcodec_get_name(ctx->codec_id);
  const AVPixFmtDescriptor* desc = ctx->pix_fmt == AV_PIX_FMT_NONE ? nullptr : av_pix_fmt_desc_get(ctx->pix_fmt);
  info.pix_fmt = desc && desc->name ? desc->name : "unknown";

  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    const AVCodecParameters* par = fmt->streams[i]->codecpar;
    if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    // Every audio stream is counted, but only the first one sets the codec name; if its context
    // cannot be filled, the name stays unset and later streams are not tried.
    if (info.audio_stream_count++ == 0) {
      CodecPtr audio(avcodec_alloc_context3(nullptr));
      if (audio && avcodec_parameters_to_context(audio.get(), par) >= 0)
        info.audio_codec = avcodec_get_name(audio->codec_id);
    }
  }

  // Compares the stream's raw rates, not the rate chosen above, which may already be the base rate
  // standing in for the average.
  bool vfr = is_variable_frame_rate(stream->avg_frame_rate, stream->r_frame_rate);
  bool opus_in_mp4 = fmt->iformat && fmt->iformat->name && is_mp4_family(fmt->iformat->name) &&
                     info.audio_codec && *info.audio_codec == "opus";
  info.needs_cli_decode = opus_in_mp4 || vfr;
  if (info.needs_cli_decode) {
    std::fprintf(stderr, "[probe] Flagging %s for CLI decode (opus_in_mp4=%s, vfr=%s)\n", path.c_str(),
                 opus_in_mp4 ? "true" : "false", vfr ? "true" : "false");
  }
  return info;
}

}  // namespace tessaline::renderer::native_probe
