// The scene of one composed frame: canvas size, frame rate, background and the layers
// (video, still image, text, filled rectangle), bottom first. Scenes are only read
// from JSON, never written, and composition treats them as read-only.
//
// Reading rules: every multi-word key is accepted in its snake_case form (the field's
// name, used in error texts) and in camelCase; keys not listed are ignored; a key given
// twice (also once in each form) is refused; an optional field is "not given" when it
// is absent or null. Every record may also be written as a JSON array of its field
// values in declaration order, of exact length; a tagged union's "type" comes first.
// Errors are ArgError texts: "missing field `trim_end`", "duplicate field
// `time_offset`", "unknown variant `Video`, expected one of `video`, `image`, `text`,
// `rect`", "invalid type: floating point `1920.5`, expected u32", "invalid length 5,
// expected struct SceneDescription with 6 elements".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/ipc.hpp"

namespace tessaline::renderer::types {

// Offset in canvas pixels of a layer's centre from the canvas centre (y downwards).
struct PositionDesc {
  double x = 0;
  double y = 0;
};

struct TransformDesc {
  double scale = 1;  // multiplier of the size at which a picture fits the canvas
  PositionDesc position;
  double rotate = 0;  // kept as the front-end stores it; nothing is rotated
};

// A rectangle in canvas pixels, top-left corner measured from the canvas's top-left.
struct RectDesc {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ColorBackground {
  std::string color;  // #rrggbb or "transparent"
};
struct BlurBackground {
  float blur_intensity = 0;  // standard deviation of the Gaussian blur, pixels
};
struct TransparentBackground {};

struct BackgroundDesc {
  using Color = ColorBackground;
  using Blur = BlurBackground;
  using Transparent = TransparentBackground;
  std::variant<Color, Blur, Transparent> value;
};

struct VideoLayer {
  std::string media_id;
  std::string file_path;
  double duration = 0;
  double time_offset = 0;
  double trim_start = 0;
  double trim_end = 0;
  TransformDesc transform;
  double opacity = 1;
  bool force_cli_decode = false;
};

struct ImageLayer {
  std::string file_path;
  double duration = 0;
  double time_offset = 0;
  double trim_start = 0;
  double trim_end = 0;
  TransformDesc transform;
  double opacity = 1;
};

struct TextLayer {
  std::string content;
  double font_size = 0;  // in 1/90 of the canvas height
  std::string font_family;
  std::string color;
  std::string background_color;
  std::string text_align;
  std::string font_weight;
  std::string font_style;
  std::optional<std::string> stroke_color;
  std::optional<double> stroke_width;  // in 1/90 of the canvas height
  double start_time = 0;
  double duration = 0;
  TransformDesc transform;
  double opacity = 1;
};

struct RectLayer {
  RectDesc rect;
  std::string color;
  std::optional<double> radius;  // corners are drawn square
  double start_time = 0;
  double duration = 0;
  double opacity = 1;
};

struct LayerDesc {
  using Video = VideoLayer;
  using Image = ImageLayer;
  using Text = TextLayer;
  using Rect = RectLayer;
  std::variant<Video, Image, Text, Rect> value;
};

struct SceneDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 30;
  double duration = 0;
  BackgroundDesc background;
  std::vector<LayerDesc> layers;
};

// Readers; throw ArgError with the reason.
SceneDescription read_scene(const Json& v);
BackgroundDesc read_background(const Json& v);
LayerDesc read_layer(const Json& v);
TransformDesc read_transform(const Json& v);

}  // namespace tessaline::renderer::types
