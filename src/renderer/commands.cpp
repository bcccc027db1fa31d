/*
 * Serves the rendering commands: handlers read their arguments, pass file paths through one
 * source-path rule, call the renderer and pack the result as JSON or bytes. install builds one
 * decoder and gives it to both the compositor and AppState, so single frames and composed scenes
 * use the same frame cache, and clearing through the compositor clears it for both. Thumbnails and
 * composed scenes end in the same JPEG encoder. Helpers return failures as Result values, which
 * the handlers unwrap or turn into a CommandError.
 */
#include "util/external_url.hpp"
#include "renderer/commands.hpp"

#include <algorithm>
#include <vector>

#include <stb/stb_image_resize.h>
#include <turbojpeg.h>

#include "filesystem_layout.hpp"
#include "lib/ffmpeg_bin.hpp"
#include "renderer/frame_cache.hpp"
#include "renderer/image_loader.hpp"
#include "renderer/probe.hpp"
#include "renderer/scene.hpp"
#include "util/utf8.hpp"

namespace tessaline::commands {

namespace types = renderer::types;

Result<std::string> resolve_source_path_string(std::string_view path) {
  auto canonical = filesystem_layout::canonicalize_source_path(path);
  if (!canonical) return std::move(canonical).take_error();
  auto text = utf8::path_text(*canonical);
  if (!text) return err("Source path is not valid UTF-8");
  return *text;
}

Result<types::RgbaImage> decode_image_from_path(const std::string& canonical_path) {
  return renderer::image_loader::decode_image_file(canonical_path);
}

// The pixels must hold width x height x channels bytes with no padding between rows. A channel
// count of 4 is read as RGBA and any other as RGB; the JPEG has no alpha either way.
Result<std::vector<std::uint8_t>> encode_jpeg(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                                              int channels, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) return err(std::string("JPEG encode failed: ") + tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The pitch of 0 means tightly packed rows. out starts as null, so the library allocates the
  // buffer, which must go back through tjFree on both paths below.
  int rc = tjCompress2(tj, pixels, static_cast<int>(width), 0, static_cast<int>(height),
                       channels == 4 ? TJPF_RGBA : TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  if (rc != 0) {
    // The text is copied before tjDestroy because it belongs to the handle.
    std::string why = tjGetErrorStr2(tj);
    if (out) tjFree(out);
    tjDestroy(tj);
    return err("JPEG encode failed: " + why);
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

Result<std::vector<std::uint8_t>> make_image_thumbnail(const std::string& canonical_path, std::uint32_t width,
                                                       std::uint32_t height) {
  auto decoded = decode_image_from_path(canonical_path);
  if (!decoded) return std::move(decoded).take_error();
  const types::RgbaImage& image = *decoded;

  // A zero side is raised to 1 first, so the limits are tested on the size that is really
  // produced.
  std::uint32_t tw = std::max<std::uint32_t>(width, 1), th = std::max<std::uint32_t>(height, 1);
  // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass.
  if (tw > types::kMaxFrameSide || th > types::kMaxFrameSide ||
      std::uint64_t(tw) * th > types::kMaxFramePixels)
    return err("Thumbnail size " + std::to_string(tw) + "x" + std::to_string(th) + " exceeds the limit of " +
               std::to_string(types::kMaxFrameSide) + " pixels per side and " +
               std::to_string(types::kMaxFramePixels) + " pixels");

  // Alpha is dropped (not blended): transparent pixels keep their stored colour.
  std::size_t count = std::size_t(image.width) * image.height;
  std::vector<std::uint8_t> rgb(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    rgb[i * 3] = image.pixels[i * 4];
    rgb[i * 3 + 1] = image.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = image.pixels[i * 4 + 2];
  }
  std::vector<std::uint8_t> resized(std::size_t(tw) * th * 3);
  // The strides of 0 again mean packed rows. The picture is stretched to exactly tw x th, so its
  // proportions survive only if the caller asks for matching sides.
  if (!stbir_resize_uint8_generic(rgb.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
                                  resized.data(), static_cast<int>(tw), static_cast<int>(th), 0, 3,
                                  STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return err("JPEG encode failed: the image could not be resized");
  return encode_jpeg(resized.data(), tw, th, 3, 80);
}

bool is_supported_external_url(std::string_view url) { return external_url::is_openable(url); }

namespace {

std::string resolved(CommandContext&, const std::string& path) { return unwrap(resolve_source_path_string(path)); }

// The whole picture is decoded to learn its size, so a file whose header is readable but whose
// pixels cannot be decoded gives an error.
Reply get_image_info(CommandContext& ctx) {
  auto path = ctx.args().path("filePath");
  auto image = unwrap(decode_image_from_path(resolved(ctx, path)));
  OrderedJson out;
  out["width"] = image.width;
  out["height"] = image.height;
  return Reply::json(out);
}

Reply generate_image_thumbnail(CommandContext& ctx) {
  auto path = ctx.args().path("filePath");
  auto width = ctx.args().required<std::uint32_t>("width");
  auto height = ctx.args().required<std::uint32_t>("height");
  auto jpeg = unwrap(make_image_thumbnail(resolved(ctx, path), width, height));
  return Reply::byte_array(jpeg);
}

Reply open_external_url(CommandContext& ctx) {
  auto url = ctx.args().required<std::string>("url");
  // The scheme is tested before the host sees the text, so a refused link never reaches the
  // system's opener.
  if (!is_supported_external_url(url)) throw CommandError("Unsupported external URL scheme");
  auto opened = ctx.host().open_url(url);
  if (!opened) throw CommandError("Failed to open external URL: " + opened.error());
  return Reply::null();
}

Reply get_video_info(CommandContext& ctx) {
  auto path = ctx.args().path("filePath");
  std::string canonical = resolved(ctx, path);
  // The path is captured by value, so the probe holds its own copy while it runs on another
  // thread. The path rule has already been applied by then.
  auto info = ctx.blocking("Probe", [canonical] { return renderer::probe::get_video_info(canonical); });
  return Reply::json(types::to_json(unwrap(std::move(info))));
}

Reply get_media_duration(CommandContext& ctx) {
  auto path = ctx.args().path("filePath");
  std::string canonical = resolved(ctx, path);
  auto duration = ctx.blocking("Probe", [canonical] { return renderer::probe::get_media_duration(canonical); });
  return Reply::json(Json(unwrap(std::move(duration))));
}

Reply decode_video_frame(CommandContext& ctx) {
  auto path = ctx.args().path("filePath");
  auto time = ctx.args().required<double>("time");
  auto width = ctx.args().required<std::uint32_t>("width");
  auto height = ctx.args().required<std::uint32_t>("height");
  bool force_cli = ctx.args().optional<bool>("forceCli").value_or(false);
  std::string canonical = resolved(ctx, path);
  auto& decoder = *ctx.state<AppState>().decoder;
  // The command has no frame rate of its own and passes a fixed 30, where the compositor passes
  // the scene's rate.
  auto image = unwrap(decoder.decode_shared_frame(canonical, time, 30.0, width, height, force_cli));
  // The frame's shared pointer travels with its pixels, so the bytes stay valid even if the cache
  // drops the frame before the answer is sent.
  return Reply::byte_array(SharedBytes{image, image->pixels});
}

Reply render_frame(CommandContext& ctx) {
  auto scene = ctx.args().required_with<types::SceneDescription>("scene", types::read_scene);
  auto time = ctx.args().required<double>("time");
  // The canvas size comes from the scene, and compose_frame rejects a size over the limit before
  // any pixel is allocated.
  auto canvas = unwrap(ctx.state<AppState>().compositor->compose_frame(scene, time));
  // The alpha byte is dropped, not blended: transparent areas come out black.
  auto jpeg = unwrap(encode_jpeg(canvas.pixels.data(), canvas.width, canvas.height, 4, 85));
  return Reply::byte_array(jpeg);
}

Reply clear_render_caches(CommandContext& ctx) {
  ctx.state<AppState>().compositor->clear_caches();
  return Reply::null();
}

}  // namespace

void install(Core& core, CommandRegistry& r) {
  namespace r_ = renderer;
  auto cache = std::make_shared<r_::frame_cache::FrameCache>(r_::frame_cache::kDefaultCapacity,
                                                              r_::frame_cache::kDefaultByteBudget);
  Host& host = core.host();
  // The tool's location is looked up when the decoder calls the function, not here. host is
  // captured by reference, so it must outlive the decoder.
  auto decoder = std::make_shared<r_::decoder::Decoder>(
      cache, [&host] { return resolve_ffmpeg_bin(host.executable_path()); });
  auto images = std::make_shared<r_::image_loader::ImageLoader>();
  // Layer files of a scene pass the same source-path rule as every other path.
  auto compositor = std::make_shared<r_::compositor::Compositor>(decoder, images, resolve_source_path_string);
  core.states().manage(std::make_shared<AppState>(AppState{decoder, compositor}));

  r.add("decode_video_frame", decode_video_frame);
  r.add("render_frame", render_frame);
  r.add("clear_render_caches", clear_render_caches);
  r.add("get_image_info", get_image_info);
  r.add("generate_image_thumbnail", generate_image_thumbnail);
  r.add("open_external_url", open_external_url);
  r.add("get_video_info", get_video_info);
  r.add("get_media_duration", get_media_duration);
}

}  // namespace tessaline::commands
