/*
 * Turns a still image file into packed 8-bit RGBA and keeps recent results in memory by path. A
 * load looks in the cache, and on a miss reads the whole file, picks a decoder from the file
 * name's extension and stores the result. Most formats go through one FFmpeg decoder call;
 * Radiance HDR goes through stb_image, farbfeld is unpacked by hand, and an ICO entry is unwrapped
 * into a PNG or BMP for the FFmpeg path. Each decoder checks the picture's size against one shared
 * memory limit. The cache mutex guards the list, the index and the byte total, and is not held
 * while decoding.
 */
#include "renderer/image_loader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <stb/stb_image.h>

#include "renderer/ffmpeg_util.hpp"
#include "util/file_io.hpp"

namespace tessaline::renderer::image_loader {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ffmpeg::error_text;

Error decode_error(const std::string& why) { return err("Failed to decode image file: " + why); }

enum class Format { Ffmpeg, Hdr, Ico, Farbfeld, Avif, Unknown };

// The codec has a meaning only with Format::Ffmpeg. The defaults are the answer for an extension
// that is not in the table.
struct Choice {
  Format format = Format::Unknown;
  AVCodecID codec = AV_CODEC_ID_NONE;
};

// Only the last path component is searched, so a dot in a directory name does not count.
// "a.b/Photo.JPG" gives "jpg", while "a.b/photo" and ".png" give an empty text. Only ASCII letters
// are lowered, whatever the locale.
std::string lower_extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The extension alone decides and the file's bytes are not consulted, so a misnamed file goes to
// the decoder its name asks for. The match is exact, which is why the caller passes lower case.
Choice choose_format(const std::string& ext) {
  struct Row {
    const char* ext;
    Format format;
    AVCodecID codec;
  };
  static const Row rows[] = {
      {"jpg", Format::Ffmpeg, AV_CODEC_ID_MJPEG},  {"jpeg", Format::Ffmpeg, AV_CODEC_ID_MJPEG},
      {"jfif", Format::Ffmpeg, AV_CODEC_ID_MJPEG}, {"png", Format::Ffmpeg, AV_CODEC_ID_PNG},
      {"apng", Format::Ffmpeg, AV_CODEC_ID_PNG},   {"gif", Format::Ffmpeg, AV_CODEC_ID_GIF},
      {"webp", Format::Ffmpeg, AV_CODEC_ID_WEBP},  {"tif", Format::Ffmpeg, AV_CODEC_ID_TIFF},
      {"tiff", Format::Ffmpeg, AV_CODEC_ID_TIFF},  {"tga", Format::Ffmpeg, AV_CODEC_ID_TARGA},
      {"dds", Format::Ffmpeg, AV_CODEC_ID_DDS},    {"bmp", Format::Ffmpeg, AV_CODEC_ID_BMP},
      {"exr", Format::Ffmpeg, AV_CODEC_ID_EXR},    {"pbm", Format::Ffmpeg, AV_CODEC_ID_PBM},
      {"pgm", Format::Ffmpeg, AV_CODEC_ID_PGM},    {"ppm", Format::Ffmpeg, AV_CODEC_ID_PPM},
      {"pam", Format::Ffmpeg, AV_CODEC_ID_PAM},    {"pnm", Format::Ffmpeg, AV_CODEC_ID_PPM},
      {"qoi", Format::Ffmpeg, AV_CODEC_ID_QOI},    {"hdr", Format::Hdr, AV_CODEC_ID_NONE},
      {"ico", Format::Ico, AV_CODEC_ID_NONE},      {"ff", Format::Farbfeld, AV_CODEC_ID_NONE},
      {"avif", Format::Avif, AV_CODEC_ID_NONE},
  };
  for (const auto& r : rows)
    if (ext == r.ext) return {r.format, r.codec};
  return {};
}

// Dividing the limit by the 4 bytes of a pixel, rather than multiplying the area, avoids one
// possible overflow; the area of two 32-bit sizes fits in 64 bits. Zero sizes also give false, so
// a caller that wants a separate message for them must test for them itself.
bool within_limit(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width * height <= kDecodeLimitBytes / 4;
}

Error limit_error(std::uint64_t width, std::uint64_t height) {
  return decode_error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels exceeds the decoding memory limit of " + std::to_string(kDecodeLimitBytes) +
                      " bytes");
}

// Converts a decoded frame of any pixel format to packed RGBA.
Result<types::RgbaImage> frame_to_rgba(const AVFrame* frame) {
  // Tested while the sizes are still signed: a negative one would turn into a huge unsigned number
  // in the limit check.
  if (frame->width <= 0 || frame->height <= 0) return decode_error("image has no pixels");
  if (!within_limit(frame->width, frame->height)) return limit_error(frame->width, frame->height);
  auto fmt = static_cast<AVPixelFormat>(frame->format);
  if (!sws_isSupportedInput(fmt)) return decode_error("unsupported pixel format");
  // JPEG decodes to the full-range "yuvj" formats: convert them as their plain
  // counterparts with the full range set explicitly.
  bool full_range = frame->color_range == AVCOL_RANGE_JPEG;
  switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: fmt = AV_PIX_FMT_YUV420P, full_range = true; break;
    case AV_PIX_FMT_YUVJ422P: fmt = AV_PIX_FMT_YUV422P, full_range = true; break;
    case AV_PIX_FMT_YUVJ444P: fmt = AV_PIX_FMT_YUV444P, full_range = true; break;
    case AV_PIX_FMT_YUVJ440P: fmt = AV_PIX_FMT_YUV440P, full_range = true; break;
    case AV_PIX_FMT_YUVJ411P: fmt = AV_PIX_FMT_YUV411P, full_range = true; break;
    default: break;
  }
  // Source and destination have the same size, so this changes only the pixel format and no pixels
  // are interpolated.
  ffmpeg::SwsPtr sws(sws_getContext(frame->width, frame->height, fmt, frame->width, frame->height,
                                    AV_PIX_FMT_RGBA, SWS_POINT, nullptr, nullptr, nullptr));
  if (!sws) return decode_error("cannot convert the pixel format");
  if (full_range) {
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The two 1s mark source and destination as full range. Without them, luma would be read as
    // 16..235 and stretched, which clips the darkest and brightest tones. Brightness 0 and
    // contrast and saturation of 1 << 16 (1.0 in 16.16 fixed point) leave the colours as they are.
    sws_setColorspaceDetails(sws.get(), coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
  }
  types::RgbaImage out;
  out.width = static_cast<std::uint32_t>(frame->width);
  out.height = static_cast<std::uint32_t>(frame->height);
  // The scaler may write a little past the last row: give it room, then trim.
  std::size_t length = std::size_t(out.width) * out.height * 4;
  out.pixels.resize(length + 64);
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {static_cast<int>(out.width * 4), 0, 0, 0};
  int rc = sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dst_stride);
  if (rc < 0) return decode_error(error_text(rc));
  out.pixels.resize(length);
  return out;
}

// Decodes one whole-file packet with the given image decoder.
Result<types::RgbaImage> decode_with_ffmpeg(AVCodecID id, const Bytes& data) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return decode_error(error_text(AVERROR_DECODER_NOT_FOUND));
  ffmpeg::CodecPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return decode_error(error_text(AVERROR(ENOMEM)));
  ctx->thread_count = 1;
  // Lets the decoder itself refuse an oversized picture, before memory is spent on its pixels; the
  // check in frame_to_rgba comes only after decoding.
  ctx->max_pixels = kDecodeLimitBytes / 4;
  int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) return decode_error(error_text(rc));

  ffmpeg::PacketPtr packet(av_packet_alloc());
  ffmpeg::FramePtr frame(av_frame_alloc());
  // The packet size is an int and must leave room for the padding that FFmpeg's readers may run
  // into. av_new_packet adds that padding, so the data is copied into the packet instead of being
  // pointed to.
  if (!packet || !frame || data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return decode_error(error_text(AVERROR(ENOMEM)));
  if ((rc = av_new_packet(packet.get(), static_cast<int>(data.size()))) < 0) return decode_error(error_text(rc));
  if (!data.empty()) std::memcpy(packet->data, data.data(), data.size());
  packet->flags |= AV_PKT_FLAG_KEY;

  rc = avcodec_send_packet(ctx.get(), packet.get());
  if (rc < 0) {
    // The decoder may have stored the picture's size before it refused the packet. If that size is
    // over the limit, the message can say so instead of giving a bare error code.
    if (ctx->width > 0 && ctx->height > 0 && !within_limit(ctx->width, ctx->height))
      return limit_error(ctx->width, ctx->height);
    return decode_error(error_text(rc));
  }
  // A null packet tells the decoder that no more input follows. It then hands out a frame it may
  // be holding back, and a file without a picture ends in AVERROR_EOF rather than a request for
  // more data.
  avcodec_send_packet(ctx.get(), nullptr);
  rc = avcodec_receive_frame(ctx.get(), frame.get());
  if (rc < 0) {
    if (rc == AVERROR_EOF) return decode_error("no image found in the file");
    return decode_error(error_text(rc));
  }
  return frame_to_rgba(frame.get());
}

Result<types::RgbaImage> decode_hdr(const Bytes& data) {
  if (data.size() > static_cast<std::size_t>(INT32_MAX)) return decode_error("file too large");
  int len = static_cast<int>(data.size());
  // stb_image detects formats by content, so without this test another format it knows would be
  // accepted under the "hdr" extension.
  if (!stbi_is_hdr_from_memory(data.data(), len)) return decode_error("not a Radiance HDR file");
  int w = 0, h = 0, n = 0;
  // Reads only the header, so that the limit is applied before the load allocates the pixels.
  if (!stbi_info_from_memory(data.data(), len, &w, &h, &n)) return decode_error(stbi_failure_reason());
  if (!within_limit(w, h)) return limit_error(w, h);
  // The 4 asks for RGBA whatever the file holds; n still receives the file's own channel count.
  // This 8-bit call also maps the floating-point values down to bytes.
  stbi_uc* px = stbi_load_from_memory(data.data(), len, &w, &h, &n, 4);
  if (!px) return decode_error(stbi_failure_reason());
  types::RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                       types::PixelBuffer(px, px + std::size_t(w) * h * 4)};
  stbi_image_free(px);
  return out;
}

// Each byte is widened to unsigned before the shift, because shifting a promoted int by 24 could
// reach its sign bit. These readers check no bounds: the caller must make sure that the bytes
// exist.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// farbfeld: "farbfeld", width and height (u32 big-endian), then 16-bit big-endian RGBA.
Result<types::RgbaImage> decode_farbfeld(const Bytes& data) {
  if (data.size() < 16 || std::memcmp(data.data(), "farbfeld", 8) != 0) return decode_error("not a farbfeld file");
  std::uint64_t w = be32(&data[8]), h = be32(&data[12]);
  if (!within_limit(w, h)) {
    if (w == 0 || h == 0) return decode_error("image has no pixels");
    return limit_error(w, h);
  }
  std::uint64_t count = w * h;
  // Each pixel takes four 16-bit channels, 8 bytes. The subtraction cannot wrap, since the first
  // check made sure of the 16 header bytes. Extra bytes after the pixels are ignored.
  if (data.size() - 16 < count * 8) return decode_error("truncated farbfeld pixel data");
  types::RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), types::PixelBuffer(count * 4)};
  const std::uint8_t* src = data.data() + 16;
  // The index counts channels, not pixels, so one loop handles colour and alpha alike.
  for (std::uint64_t i = 0; i < count * 4; ++i) {
    unsigned v = (unsigned(src[2 * i]) << 8) | src[2 * i + 1];
    // Scales 0..65535 to 0..255, rounding to nearest: 128 gives 0, 129 gives 1 and 65535 gives
    // 255. The largest intermediate value is about 16.7 million, well within 32 bits.
    out.pixels[i] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
  }
  return out;
}

// ICO: a directory of PNG or BMP (DIB without file header, doubled height) images;
// the largest entry is decoded.
Result<types::RgbaImage> decode_ico(const Bytes& data) {
  if (data.size() < 6 || le16(&data[0]) != 0 || le16(&data[2]) != 1) return decode_error("not an ICO file");
  std::size_t count = le16(&data[4]);
  if (count == 0 || data.size() < 6 + count * 16) return decode_error("truncated ICO directory");
  std::optional<std::size_t> best;
  std::uint64_t best_score = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &data[6 + i * 16];
    // A size byte of 0 stands for 256, which does not fit in a byte.
    std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bpp = le16(e + 6);
    // The area sits above the low 8 bits, so colour depth only breaks ties: 32 x 32 scores 262,176
    // at 32 bits and 262,152 at 8, and 48 x 48 beats both at any depth. Among equal scores the
    // first entry wins.
    std::uint64_t score = (w * h) << 8 | std::min<std::uint64_t>(bpp, 255);
    if (!best || score > best_score) best = i, best_score = score;
  }
  const std::uint8_t* e = &data[6 + *best * 16];
  std::uint64_t size = le32(e + 8), offset = le32(e + 12);
  // The offset is tested first so that the subtraction cannot wrap. The minimum of 8 bytes lets
  // the PNG signature be compared without reading past the end.
  if (offset > data.size() || size > data.size() - offset || size < 8) return decode_error("truncated ICO image");
  Bytes image(data.begin() + offset, data.begin() + offset + size);
  static const std::uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(image.data(), png_sig, 8) == 0) return decode_with_ffmpeg(AV_CODEC_ID_PNG, image);

  // A DIB: give it a BMP file header and the real height (the stored one counts the mask).
  if (image.size() < 40) return decode_error("truncated ICO bitmap");
  std::uint32_t header_size = le32(&image[0]);
  if (header_size < 40 || header_size > image.size()) return decode_error("invalid ICO bitmap header");
  std::int32_t height = static_cast<std::int32_t>(le32(&image[8]));
  std::uint16_t bpp = le16(&image[14]);
  std::uint32_t colors = le32(&image[32]);
  // A palette size of 0 means the full palette for the depth, such as 256 colours at 8 bits.
  // Deeper pictures are treated as having no palette.
  if (bpp <= 8 && colors == 0) colors = 1u << bpp;
  if (bpp > 8) colors = 0;
  // A 32 x 32 icon stores a height of 64, which becomes 32 here. The value is halved as a signed
  // number, so a negative height keeps its sign.
  put_le32(&image[8], static_cast<std::uint32_t>(height / 2));
  Bytes bmp(14);
  bmp[0] = 'B';
  bmp[1] = 'M';
  put_le32(&bmp[2], static_cast<std::uint32_t>(14 + image.size()));
  // Where the pixels start: after the file header, the bitmap header and 4 bytes per palette
  // colour. With a 40-byte header and 256 colours that is 14 + 40 + 1024 = 1078.
  put_le32(&bmp[10], 14 + header_size + colors * 4);
  bmp.insert(bmp.end(), image.begin(), image.end());
  return decode_with_ffmpeg(AV_CODEC_ID_BMP, bmp);
}

// No image within the decoding limit takes more bytes than this: its pixels stored as
// four 32-bit floats each, the widest layout the decoders take (a single packet for
// FFmpeg's decoders cannot be larger either). A larger file is refused before it is read.
constexpr std::uint64_t kMaxImageFileBytes = kDecodeLimitBytes / 4 * 16;

Result<Bytes> read_image_file(const std::string& path) {
  auto file = file_io::open_regular(path);
  if (!file) return err("Failed to open image file: " + file.error());
  if (file->size() > kMaxImageFileBytes)
    return decode_error("file of " + std::to_string(file->size()) + " bytes is larger than any image within the " +
                        "decoding memory limit (" + std::to_string(kMaxImageFileBytes) + " bytes)");
  // The limit goes to the read as well, since the file may grow after its size was checked.
  auto data = file_io::read_whole_bytes(*file, kMaxImageFileBytes);
  if (!data) return decode_error(data.error());
  return data;
}

}  // namespace

// The file is read before the extension is judged, so a file that cannot be opened reports that
// error even when its format is unsupported.
Result<types::RgbaImage> decode_image_file(const std::string& path) {
  auto data = read_image_file(path);
  if (!data) return std::move(data).take_error();
  std::string ext = lower_extension(path);
  Choice choice = choose_format(ext);
  switch (choice.format) {
    case Format::Ffmpeg: return decode_with_ffmpeg(choice.codec, *data);
    case Format::Hdr: return decode_hdr(*data);
    case Format::Ico: return decode_ico(*data);
    case Format::Farbfeld: return decode_farbfeld(*data);
    case Format::Avif: return decode_error("the AVIF format is not supported");
    case Format::Unknown: break;
  }
  return decode_error(ext.empty() ? "the image format could not be determined from the file name"
                                  : "unsupported image format \"" + ext + "\"");
}

// The path alone is the key: a file changed on disk keeps giving its old image until the entry is
// evicted or cleared. Failures are not stored, so the next call tries again.
Result<std::shared_ptr<const types::RgbaImage>> ImageLoader::load(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(path);
    if (it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->image;
    }
  }
  // No lock is held here, so a slow decode does not block other loads. Two threads that miss on
  // the same path may both decode it.
  auto decoded = decode_image_file(path);
  if (!decoded) return std::move(decoded).take_error();
  auto image = std::make_shared<const types::RgbaImage>(std::move(decoded).value());
  std::uint64_t bytes = image->pixels.size();
  // An image larger than the whole budget is returned but not kept; storing it would first evict
  // everything else.
  if (bytes > kByteBudget) return image;

  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have stored this path during the decode. Its entry must go, or the list
  // would keep a node that the index no longer points to, still counted in the total.
  if (auto it = index_.find(path); it != index_.end()) {
    total_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
  }
  // Evicts from the least recently used end until both the count and the bytes leave room for the
  // new entry. The size and path are read from the node before it is popped.
  while (!lru_.empty() && (lru_.size() >= kCapacity || total_ + bytes > kByteBudget)) {
    total_ -= lru_.back().bytes;
    index_.erase(lru_.back().path);
    lru_.pop_back();
  }
  lru_.push_front(Entry{path, image, bytes});
  index_[path] = lru_.begin();
  total_ += bytes;
  return image;
}

// Images already handed out stay valid, because their callers share ownership.
void ImageLoader::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lru_.clear();
  index_.clear();
  total_ = 0;
}

std::size_t ImageLoader::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lru_.size();
}

std::uint64_t ImageLoader::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

}  // namespace tessaline::renderer::image_loader
