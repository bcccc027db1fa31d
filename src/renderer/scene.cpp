/*
 * Turns parsed JSON into the typed scene structs, throwing ArgError at the first thing that does
 * not fit. A record's reader builds a Record over its JSON value, which checks the shape and
 * locates the fields, then pulls them out by index with a value reader such as f64 or with another
 * record's reader. Tagged unions go through read_tag first, and the index it returns selects the
 * field list. read_scene reaches the other readers through read_background and read_layers. No
 * state outlives a call; a Record only borrows the JSON.
 */
#include "renderer/scene.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

namespace tessaline::renderer::types {

namespace {

struct Key {
  std::string_view name;   // snake_case: the field's own name
  std::string_view alias;  // camelCase form, empty for one-word keys
};

// The fields of one record, given as an object (either key form, each field at most
// once, other keys ignored) or as an array of exactly the field values, in order,
// after `offset` leading elements (a tagged union's "type").
class Record {
 public:
  // A key's position in `keys` is the index that required, optional and defaulted take, so
  // inserting a key means renumbering the reads after it. The list is copied because an
  // initializer_list's backing array is gone once the constructor call is over.
  Record(const Json& v, std::string_view expecting, std::initializer_list<Key> keys, std::size_t offset = 0)
      : keys_(keys), values_(keys.size(), nullptr) {
    if (v.is_array()) {
      // The offset is taken off the reported length too: an array holding only "color" has size 1
      // and is reported as length 0. The subtraction cannot wrap, since read_tag has refused an
      // empty array before a non-zero offset is passed.
      if (v.size() != offset + keys_.size())
        throw ArgError("invalid length " + std::to_string(v.size() - offset) + ", expected " +
                       std::string(expecting) + " with " + std::to_string(keys_.size()) + " elements");
      // Every slot is filled here, so nothing counts as absent in the array form: an optional
      // field is left out by writing null.
      for (std::size_t i = 0; i < keys_.size(); ++i) values_[i] = &v[offset + i];
      return;
    }
    if (!v.is_object()) throw ArgError("invalid type: " + Args::describe(v) + ", expected " + std::string(expecting));
    // Repeats of one spelling are refused first; the `values_[i]` test in the next loop then
    // catches a field given once in each spelling.
    for (const Key& k : keys_) {
      if (json_read::given_twice(v, k.name) || (!k.alias.empty() && json_read::given_twice(v, k.alias)))
        throw ArgError("duplicate field `" + std::string(k.name) + "`");
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        // Without the empty-alias test, a JSON key of "" would equal the alias of a one-word field
        // and be taken for it.
        if (key != keys_[i].name && (keys_[i].alias.empty() || key != keys_[i].alias)) continue;
        if (values_[i]) throw ArgError("duplicate field `" + std::string(keys_[i].name) + "`");
        values_[i] = &it.value();
        break;
      }
    }
  }

  // Null counts as present and goes to `read`. A missing field is noticed only when asked for, so
  // the order of calls decides which is reported first.
  template <class F>
  auto required(std::size_t i, F&& read) const {
    if (!values_[i]) throw ArgError("missing field `" + std::string(keys_[i].name) + "`");
    return read(*values_[i]);
  }

  template <class F>
  auto optional(std::size_t i, F&& read) const -> std::optional<decltype(read(std::declval<const Json&>()))> {
    if (!values_[i] || values_[i]->is_null()) return std::nullopt;
    return read(*values_[i]);
  }

  // A field with a default: absent gives the default, any present value (null
  // included) must read.
  template <class F, class T>
  T defaulted(std::size_t i, F&& read, T fallback) const {
    if (!values_[i]) return fallback;
    return read(*values_[i]);
  }

 private:
  std::vector<Key> keys_;
  // Same length as keys_, with null for a field not given. The pointers lead into the caller's
  // JSON, so a Record must not outlive it.
  std::vector<const Json*> values_;
};

double f64(const Json& j) { return json_read::number(j, "f64"); }
float f32(const Json& j) { return static_cast<float>(json_read::number(j, "f32")); }
std::uint32_t u32(const Json& j) { return static_cast<std::uint32_t>(json_read::unsigned_integer(j, 0xFFFFFFFFu, "u32")); }
std::string str(const Json& j) { return json_read::string(j); }
std::string path(const Json& j) { return json_read::path(j); }
bool boolean(const Json& j) { return json_read::boolean(j); }

// The variant named by a tagged union's "type" (object key or first array element).
std::size_t read_tag(const Json& v, std::string_view enum_name, std::initializer_list<std::string_view> variants) {
  std::string expecting = "internally tagged enum " + std::string(enum_name);
  const Json* tag = nullptr;
  if (v.is_object()) {
    if (json_read::given_twice(v, "type")) throw ArgError("duplicate field `type`");
    auto it = v.find("type");
    if (it == v.end()) throw ArgError("missing field `type`");
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) throw ArgError("invalid length 0, expected " + expecting);
    tag = &v[0];
  } else {
    throw ArgError("invalid type: " + Args::describe(v) + ", expected " + expecting);
  }
  if (!tag->is_string()) throw ArgError("invalid type: " + Args::describe(*tag) + ", expected variant identifier");
  const std::string& name = tag->get_ref<const std::string&>();
  // A position in `variants`, which the callers' switch cases follow: "blur" gives 1 for a
  // background. Keep list and cases in step.
  std::size_t index = 0;
  std::string expected;
  for (std::string_view variant : variants) {
    if (name == variant) return index;
    expected += (index ? ", `" : "`") + std::string(variant) + "`";
    ++index;
  }
  throw ArgError("unknown variant `" + name + "`, expected one of " + expected);
}

PositionDesc read_position(const Json& v) {
  Record r(v, "struct PositionDesc", {{"x", {}}, {"y", {}}});
  // Braced initialisation evaluates left to right, so x is read, and its error raised, before y.
  return PositionDesc{r.required(0, f64), r.required(1, f64)};
}

RectDesc read_rect(const Json& v) {
  Record r(v, "struct RectDesc", {{"x", {}}, {"y", {}}, {"width", {}}, {"height", {}}});
  return RectDesc{r.required(0, f64), r.required(1, f64), r.required(2, f64), r.required(3, f64)};
}

// Layers keep the order in which they are written. The first bad one throws out of the loop, so no
// partial list is returned; an empty array gives an empty list.
std::vector<LayerDesc> read_layers(const Json& v) {
  if (!v.is_array()) throw ArgError("invalid type: " + Args::describe(v) + ", expected a sequence");
  std::vector<LayerDesc> layers;
  layers.reserve(v.size());
  for (const Json& item : v) layers.push_back(read_layer(item));
  return layers;
}

}  // namespace

TransformDesc read_transform(const Json& v) {
  Record r(v, "struct TransformDesc", {{"scale", {}}, {"position", {}}, {"rotate", {}}});
  TransformDesc t;
  t.scale = r.required(0, f64);
  t.position = r.required(1, read_position);
  t.rotate = r.required(2, f64);
  return t;
}

BackgroundDesc read_background(const Json& v) {
  std::size_t variant = read_tag(v, "BackgroundDesc", {"color", "blur", "transparent"});
  // In the array form element 0 is the tag and the fields start at 1, as in ["blur", 12]. In an
  // object the tag is one more key, which Record skips as not listed.
  std::size_t offset = v.is_array() ? 1 : 0;
  BackgroundDesc out;
  switch (variant) {
    case 0: {
      Record r(v, "struct variant BackgroundDesc::Color", {{"color", {}}}, offset);
      out.value = BackgroundDesc::Color{r.required(0, str)};
      break;
    }
    case 1: {
      Record r(v, "struct variant BackgroundDesc::Blur", {{"blur_intensity", "blurIntensity"}}, offset);
      out.value = BackgroundDesc::Blur{r.required(0, f32)};
      break;
    }
    // Only index 2 arrives here, as read_tag throws on unknown names. The Record has no fields to
    // read but is still built for its check: an array must hold the tag alone.
    default: {
      Record r(v, "struct variant BackgroundDesc::Transparent", {}, offset);
      out.value = BackgroundDesc::Transparent{};
      break;
    }
  }
  return out;
}

// In each case the numbers passed to the Record are positions in the key list just above, read in
// that order, so the first missing or unreadable field in the list is the one reported.
LayerDesc read_layer(const Json& v) {
  std::size_t variant = read_tag(v, "LayerDesc", {"video", "image", "text", "rect"});
  std::size_t offset = v.is_array() ? 1 : 0;
  LayerDesc out;
  switch (variant) {
    case 0: {
      Record r(v, "struct variant LayerDesc::Video",
               {{"media_id", "mediaId"},
                {"file_path", "filePath"},
                {"duration", {}},
                {"time_offset", "timeOffset"},
                {"trim_start", "trimStart"},
                {"trim_end", "trimEnd"},
                {"transform", {}},
                {"opacity", {}},
                {"force_cli_decode", "forceCliDecode"}},
               offset);
      LayerDesc::Video l;
      l.media_id = r.required(0, str);
      l.file_path = r.required(1, path);
      l.duration = r.required(2, f64);
      l.time_offset = r.required(3, f64);
      l.trim_start = r.required(4, f64);
      l.trim_end = r.required(5, f64);
      l.transform = r.required(6, read_transform);
      l.opacity = r.required(7, f64);
      // An object may omit this key and get false, but a null goes to the boolean reader. An array
      // must hold ten elements, the tag and nine fields, so the flag has to be written there.
      l.force_cli_decode = r.defaulted(8, boolean, false);
      out.value = std::move(l);
      break;
    }
    case 1: {
      Record r(v, "struct variant LayerDesc::Image",
               {{"file_path", "filePath"},
                {"duration", {}},
                {"time_offset", "timeOffset"},
                {"trim_start", "trimStart"},
                {"trim_end", "trimEnd"},
                {"transform", {}},
                {"opacity", {}}},
               offset);
      LayerDesc::Image l;
      l.file_path = r.required(0, path);
      l.duration = r.required(1, f64);
      l.time_offset = r.required(2, f64);
      l.trim_start = r.required(3, f64);
      l.trim_end = r.required(4, f64);
      l.transform = r.required(5, read_transform);
      l.opacity = r.required(6, f64);
      out.value = std::move(l);
      break;
    }
    case 2: {
      Record r(v, "struct variant LayerDesc::Text",
               {{"content", {}},
                {"font_size", "fontSize"},
                {"font_family", "fontFamily"},
                {"color", {}},
                {"background_color", "backgroundColor"},
                {"text_align", "textAlign"},
                {"font_weight", "fontWeight"},
                {"font_style", "fontStyle"},
                {"stroke_color", "strokeColor"},
                {"stroke_width", "strokeWidth"},
                {"start_time", "startTime"},
                {"duration", {}},
                {"transform", {}},
                {"opacity", {}}},
               offset);
      LayerDesc::Text l;
      l.content = r.required(0, str);
      l.font_size = r.required(1, f64);
      l.font_family = r.required(2, str);
      l.color = r.required(3, str);
      l.background_color = r.required(4, str);
      l.text_align = r.required(5, str);
      l.font_weight = r.required(6, str);
      l.font_style = r.required(7, str);
      l.stroke_color = r.optional(8, str);
      l.stroke_width = r.optional(9, f64);
      l.start_time = r.required(10, f64);
      l.duration = r.required(11, f64);
      l.transform = r.required(12, read_transform);
      l.opacity = r.required(13, f64);
      out.value = std::move(l);
      break;
    }
    // Index 3, the rectangle, is the only one left. It has no transform: position and size come
    // from the nested rect record.
    default: {
      Record r(v, "struct variant LayerDesc::Rect",
               {{"rect", {}},
                {"color", {}},
                {"radius", {}},
                {"start_time", "startTime"},
                {"duration", {}},
                {"opacity", {}}},
               offset);
      LayerDesc::Rect l;
      l.rect = r.required(0, read_rect);
      l.color = r.required(1, str);
      l.radius = r.optional(2, f64);
      l.start_time = r.required(3, f64);
      l.duration = r.required(4, f64);
      l.opacity = r.required(5, f64);
      out.value = std::move(l);
      break;
    }
  }
  return out;
}

// Nested parts are read completely before the next field, so a bad background is reported before a
// bad layer.
SceneDescription read_scene(const Json& v) {
  Record r(v, "struct SceneDescription",
           {{"width", {}}, {"height", {}}, {"fps", {}}, {"duration", {}}, {"background", {}}, {"layers", {}}});
  SceneDescription s;
  s.width = r.required(0, u32);
  s.height = r.required(1, u32);
  s.fps = r.required(2, f64);
  s.duration = r.required(3, f64);
  s.background = r.required(4, read_background);
  s.layers = r.required(5, read_layers);
  return s;
}

}  // namespace tessaline::renderer::types
