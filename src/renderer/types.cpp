#include "renderer/types.hpp"

#include <cstring>

namespace tessaline::renderer::types {

namespace {
template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

PixelBuffer copy_pixels(const PixelBuffer& from) {
  PixelBuffer to(from.size());
  if (!from.empty()) std::memcpy(to.data(), from.data(), from.size());
  return to;
}

RgbaImage copy_image(const RgbaImage& from) { return RgbaImage{from.width, from.height, copy_pixels(from.pixels)}; }

std::string frame_size_limit_error(std::uint64_t width, std::uint64_t height) {
  return "Frame size " + std::to_string(width) + "x" + std::to_string(height) + " exceeds the limit of " +
         std::to_string(kMaxFrameSide) + " pixels per side and " + std::to_string(kMaxFramePixels) + " pixels";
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
  return j;
}

}  // namespace tessaline::renderer::types
