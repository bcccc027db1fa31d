/*
 * Pins down how read_scene turns scene JSON into a SceneDescription, including the exact wording
 * of its errors. The helpers build a valid scene with one layer of each type, and cases() derives
 * variants of it from a JSON table, each with the error it should give. One test runs that table,
 * a second looks at the values that come out of the object and array forms, and the last goes
 * through the render_frame command to see the error wrapped with the argument's name. Changing the
 * base scene therefore affects all three tests.
 */
#include <gtest/gtest.h>

#include "renderer/scene.hpp"
#include "support/test_host.hpp"

using namespace tessaline;
using namespace tessaline::renderer::types;

namespace {

// Copied into each layer that uses it, so patching one layer's transform does not touch the
// others.
const Json kTransform = {{"scale", 1}, {"position", {{"x", 0}, {"y", 0}}}, {"rotate", 0}};

// Returns a valid layer with camelCase keys; a type other than video, image or text falls through
// to the rect. Optional keys (forceCliDecode, strokeColor, strokeWidth, radius) are left out, so
// the unpatched layers also show that the reader accepts their absence. Video and image layers are
// placed by timeOffset and trims, text and rect layers by startTime.
Json base_layer(const std::string& type) {
  if (type == "video")
    return {{"type", "video"},       {"mediaId", "m1"},   {"filePath", "/tmp/a.mp4"}, {"duration", 5},
            {"timeOffset", 10},      {"trimStart", 0},    {"trimEnd", 0},             {"transform", kTransform},
            {"opacity", 1}};
  if (type == "image")
    return {{"type", "image"}, {"filePath", "/tmp/a.png"}, {"duration", 5}, {"timeOffset", 0},
            {"trimStart", 0},  {"trimEnd", 0},             {"transform", kTransform}, {"opacity", 1}};
  if (type == "text")
    return {{"type", "text"},         {"content", "Hello"},   {"fontSize", 5},        {"fontFamily", "DejaVu Sans"},
            {"color", "#ffffff"},     {"backgroundColor", ""}, {"textAlign", "center"}, {"fontWeight", "normal"},
            {"fontStyle", "normal"},  {"startTime", 0},        {"duration", 3},          {"transform", kTransform},
            {"opacity", 1}};
  return {{"type", "rect"},  {"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}},
          {"color", "red"},  {"startTime", 0},
          {"duration", 1},   {"opacity", 1}};
}

// The order of the layers matters: later tests pick video, text and rect by index 0, 2 and 3, and
// RenderFrameNamesTheArgument removes a key from layer 0.
Json base_scene() {
  return {{"width", 1920},
          {"height", 1080},
          {"fps", 30},
          {"duration", 10},
          {"background", {{"type", "color"}, {"color", "#000000"}}},
          {"layers", Json::array({base_layer("video"), base_layer("image"), base_layer("text"), base_layer("rect")})}};
}

// One case: a scene made from the base scene by a merge patch (null removes a key),
// or with one layer built from a base layer by a merge patch, or given literally.
struct Case {
  std::string name;
  Json scene;
  std::string error;  // empty: the scene reads
};

// Builds the scenes for TableOfCases. Because null in a merge patch deletes the key, a patch of
// {"trimEnd": null} tests a missing field; a row that needs a real null in a layer has to use
// literalLayer, as the forceCliDecode null row does. Patches reach into nested objects, so
// {"rect": {"height": null}} drops the height and keeps x, y and width. Expected errors name
// fields in snake_case even where the JSON key is camelCase.
std::vector<Case> cases() {
  // Each row: {"name", and one of "scenePatch" | "layer" (base type + "patch") |
  // "literalLayer" | "scene"; "error": expected text or null}.
  const Json table = Json::parse(R"JSON([
    {"name": "base scene reads", "scenePatch": {}, "error": null},
    {"name": "video without forceCliDecode reads", "layer": "video", "patch": {}, "error": null},
    {"name": "forceCliDecode null is refused", "literalLayer": {"type": "video", "mediaId": "m", "filePath": "/a",
       "duration": 1, "timeOffset": 0, "trimStart": 0, "trimEnd": 0, "opacity": 1, "forceCliDecode": null,
       "transform": {"scale": 1, "position": {"x": 0, "y": 0}, "rotate": 0}},
     "error": "invalid type: null, expected a boolean"},
    {"name": "forceCliDecode must be a boolean", "layer": "video", "patch": {"forceCliDecode": 1},
     "error": "invalid type: integer `1`, expected a boolean"},
    {"name": "video without trimEnd names trim_end", "layer": "video", "patch": {"trimEnd": null},
     "error": "missing field `trim_end`"},
    {"name": "image without filePath names file_path", "layer": "image", "patch": {"filePath": null},
     "error": "missing field `file_path`"},
    {"name": "strokeColor and strokeWidth null read as not given", "literalLayer": {"type": "text",
       "content": "a", "fontSize": 5, "fontFamily": "x", "color": "#fff", "backgroundColor": "", "textAlign": "left",
       "fontWeight": "normal", "fontStyle": "normal", "strokeColor": null, "strokeWidth": null, "startTime": 0,
       "duration": 1, "opacity": 1, "transform": {"scale": 1, "position": {"x": 0, "y": 0}, "rotate": 0}},
     "error": null},
    {"name": "text without textAlign is refused", "layer": "text", "patch": {"textAlign": null},
     "error": "missing field `text_align`"},
    {"name": "stroke width must be a number", "layer": "text", "patch": {"strokeWidth": "3"},
     "error": "invalid type: string \"3\", expected f64"},
    {"name": "rect without radius reads", "layer": "rect", "patch": {}, "error": null},
    {"name": "rect with radius reads", "layer": "rect", "patch": {"radius": 12}, "error": null},
    {"name": "rect without rect.height", "layer": "rect", "patch": {"rect": {"height": null}},
     "error": "missing field `height`"},
    {"name": "timeOffset and time_offset together", "layer": "video", "patch": {"time_offset": 3},
     "error": "duplicate field `time_offset`"},
    {"name": "filePath and file_path together", "layer": "image", "patch": {"file_path": "/b.png"},
     "error": "duplicate field `file_path`"},
    {"name": "snake_case keys alone read", "literalLayer": {"type": "video", "media_id": "m", "file_path": "/a",
       "duration": 1, "time_offset": 0, "trim_start": 0, "trim_end": 0, "opacity": 1, "force_cli_decode": true,
       "transform": {"scale": 1, "position": {"x": 0, "y": 0}, "rotate": 0}},
     "error": null},
    {"name": "unknown keys are ignored at every level", "scenePatch": {"hidden": true, "name": "x",
       "background": {"muted": 1}}, "error": null},
    {"name": "unknown keys in a layer and its transform", "layer": "video", "patch": {"hidden": true, "muted": true,
       "name": "clip", "transform": {"name": "t", "position": {"hidden": 1}}}, "error": null},
    {"name": "blurIntensity integer", "scenePatch": {"background": {"type": "blur", "color": null,
       "blurIntensity": 8}}, "error": null},
    {"name": "blur without intensity", "scenePatch": {"background": {"type": "blur", "color": null}},
     "error": "missing field `blur_intensity`"},
    {"name": "blur intensity given twice", "scenePatch": {"background": {"type": "blur", "color": null,
       "blurIntensity": 8, "blur_intensity": 2}}, "error": "duplicate field `blur_intensity`"},
    {"name": "transparent background", "scenePatch": {"background": {"type": "transparent", "color": null}},
     "error": null},
    {"name": "width with a fraction", "scenePatch": {"width": 1920.5},
     "error": "invalid type: floating point `1920.5`, expected u32"},
    {"name": "negative width", "scenePatch": {"width": -1}, "error": "invalid value: integer `-1`, expected u32"},
    {"name": "width beyond 32 bits", "scenePatch": {"width": 4294967296},
     "error": "invalid value: integer `4294967296`, expected u32"},
    {"name": "width as a string", "scenePatch": {"width": "1920"},
     "error": "invalid type: string \"1920\", expected u32"},
    {"name": "fps integer", "scenePatch": {"fps": 30}, "error": null},
    {"name": "fps fraction", "scenePatch": {"fps": 29.97}, "error": null},
    {"name": "fps missing", "scenePatch": {"fps": null}, "error": "missing field `fps`"},
    {"name": "capitalised layer type", "layer": "video", "patch": {"type": "Video"},
     "error": "unknown variant `Video`, expected one of `video`, `image`, `text`, `rect`"},
    {"name": "unknown background type", "scenePatch": {"background": {"type": "gradient"}},
     "error": "unknown variant `gradient`, expected one of `color`, `blur`, `transparent`"},
    {"name": "layer without type", "layer": "rect", "patch": {"type": null}, "error": "missing field `type`"},
    {"name": "type that is not a string", "layer": "rect", "patch": {"type": 3},
     "error": "invalid type: integer `3`, expected variant identifier"},
    {"name": "layer that is not an object", "literalLayer": "video",
     "error": "invalid type: string \"video\", expected internally tagged enum LayerDesc"},
    {"name": "layers that are not a list", "scenePatch": {"layers": {"type": "rect"}},
     "error": "invalid type: map, expected a sequence"},
    {"name": "transform that is not an object", "layer": "image", "patch": {"transform": 1},
     "error": "invalid type: integer `1`, expected struct TransformDesc"},
    {"name": "position without y", "layer": "image", "patch": {"transform": {"position": {"y": null}}},
     "error": "missing field `y`"},
    {"name": "scene as an array of six", "scene": [640, 360, 25, 1, ["transparent"],
       [["rect", [1, 2, 3, 4], "#fff", null, 0, 1, 1]]], "error": null},
    {"name": "scene as an array of five", "scene": [640, 360, 25, 1, ["transparent"]],
     "error": "invalid length 5, expected struct SceneDescription with 6 elements"},
    {"name": "layer array of the wrong length", "literalLayer": ["rect", [1, 2, 3, 4], "#fff", 0, 1, 1],
     "error": "invalid length 5, expected struct variant LayerDesc::Rect with 6 elements"},
    {"name": "scene that is not an object", "scene": "scene",
     "error": "invalid type: string \"scene\", expected struct SceneDescription"}
  ])JSON");

  std::vector<Case> out;
  for (const Json& row : table) {
    Case c;
    c.name = row["name"];
    c.error = row["error"].is_null() ? "" : row["error"].get<std::string>();
    // A row with "scene" replaces the base scene entirely, which is how scenes that are arrays or
    // plain strings are tested. Such a row's other scene or layer keys would be ignored.
    if (row.contains("scene")) {
      c.scene = row["scene"];
    } else {
      // Built anew for each row, so one row's patch cannot leak into the next.
      c.scene = base_scene();
      if (row.contains("scenePatch")) c.scene.merge_patch(row["scenePatch"]);
      // Stays null unless the row supplies a layer, and the check below relies on that. A
      // scenePatch row thus keeps its own layers, including the row that sets them to an object.
      Json layer;
      if (row.contains("layer")) {
        layer = base_layer(row["layer"]);
        // Every "layer" row must have a "patch", even an empty one: row is const, and reading a
        // missing key from a const Json object is undefined.
        layer.merge_patch(row["patch"]);
      }
      // Taken as it stands, whatever its type. In the array form the tag is not counted: ["rect",
      // [1, 2, 3, 4], "#fff", 0, 1, 1] has five values after "rect" and is refused with "invalid
      // length 5", while the row that reads writes null in the radius position to make six.
      if (row.contains("literalLayer")) layer = row["literalLayer"];
      // The tested layer replaces all four base layers, so a layer error can only come from it.
      if (!layer.is_null()) c.scene["layers"] = Json::array({layer});
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

TEST(SceneReader, TableOfCases) {
  for (const Case& c : cases()) {
    // Adds the row's name to failure messages, which would otherwise all point at the same two
    // lines.
    SCOPED_TRACE(c.name);
    // Both outcomes are checked: a scene that reads must have no expected error, and one that
    // throws must match the text in full. A row expected to read but refused fails in the catch
    // branch. Only ArgError is caught, so another exception type fails the test and ends the loop.
    try {
      (void)read_scene(c.scene);
      EXPECT_EQ(c.error, "") << "read although it should fail";
    } catch (const ArgError& e) {
      EXPECT_EQ(c.error, e.what());
    }
  }
}

// Covers what the table cannot show: the values that are read. It goes through camelCase keys,
// then one snake_case key among them, then the array form.
TEST(SceneReader, ValuesDefaultsAndBothKeyForms) {
  Json camel = base_scene();
  // Assigning replaces the whole background, so unlike a merge patch it leaves no color key from
  // the base scene. The integer 8 must come out as the float 8.
  camel["background"] = {{"type", "blur"}, {"blurIntensity", 8}};
  SceneDescription s = read_scene(camel);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  // Must end the test if it fails, as the std::get on the next line would throw on another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<BackgroundDesc::Blur>(s.background.value));
  EXPECT_EQ(std::get<BackgroundDesc::Blur>(s.background.value).blur_intensity, 8.0f);
  ASSERT_EQ(s.layers.size(), 4u);
  // This reference and the ones below point into s. Reading another scene into s further down
  // replaces its layers, so they must not be used after that.
  const auto& video = std::get<LayerDesc::Video>(s.layers[0].value);
  EXPECT_EQ(video.file_path, "/tmp/a.mp4");
  EXPECT_EQ(video.time_offset, 10);
  // The base layer has no forceCliDecode: a missing flag reads as false, while missing stroke and
  // radius values stay empty optionals.
  EXPECT_FALSE(video.force_cli_decode);
  const auto& text = std::get<LayerDesc::Text>(s.layers[2].value);
  EXPECT_FALSE(text.stroke_color.has_value());
  EXPECT_FALSE(text.stroke_width.has_value());
  EXPECT_EQ(text.font_family, "DejaVu Sans");
  const auto& rect = std::get<LayerDesc::Rect>(s.layers[3].value);
  EXPECT_FALSE(rect.radius.has_value());
  EXPECT_EQ(rect.rect.width, 10);

  Json layer = base_layer("text");
  layer["strokeColor"] = "#000";
  layer["strokeWidth"] = 3;
  // The camelCase key has to go before its snake_case form is added; with both present the reader
  // reports a duplicate field.
  layer.erase("fontSize");
  layer["font_size"] = 7.5;
  camel["layers"] = Json::array({layer});
  s = read_scene(camel);
  const auto& t = std::get<LayerDesc::Text>(s.layers[0].value);
  EXPECT_EQ(t.font_size, 7.5);
  // Comparing an optional with a plain value is true only if it holds one, so this also proves
  // that the stroke keys were read.
  EXPECT_EQ(t.stroke_color, "#000");
  EXPECT_EQ(t.stroke_width, 3.0);

  // The array form reads to the same values as the object form.
  Json array_scene = Json::parse(R"([640, 360, 29.97, 1, ["color", "#00ff00"],
      [["video", "m", "/v.mp4", 5, 1, 0.5, 0, [0.5, [100, -50], 0], 0.8, true]]])");
  // Values are taken by position. After the tag, media id, path and duration, the layer has 1 as
  // time_offset and 0.5 as trim_start; its transform [0.5, [100, -50], 0] starts with the scale,
  // followed by the position as x and y. The last value, true, is force_cli_decode.
  s = read_scene(array_scene);
  // Exact equality with 29.97 holds only while the field is a double; stored as a float it would
  // differ. The same goes for the opacity of 0.8.
  EXPECT_EQ(s.fps, 29.97);
  EXPECT_EQ(std::get<BackgroundDesc::Color>(s.background.value).color, "#00ff00");
  const auto& v = std::get<LayerDesc::Video>(s.layers[0].value);
  EXPECT_EQ(v.time_offset, 1);
  EXPECT_EQ(v.trim_start, 0.5);
  EXPECT_EQ(v.transform.scale, 0.5);
  EXPECT_EQ(v.transform.position.x, 100);
  EXPECT_EQ(v.transform.position.y, -50);
  EXPECT_EQ(v.opacity, 0.8);
  EXPECT_TRUE(v.force_cli_decode);
}

// Goes through the command to check that a reader error is prefixed with the argument and command
// names. The first call has a valid time and a broken scene, the second a valid scene and no time,
// so each message has a single cause.
TEST(SceneReader, RenderFrameNamesTheArgument) {
  tessaline::testing::TestCore t;
  Json scene = base_scene();
  scene["layers"][0].erase("trimEnd");
  EXPECT_EQ(t.error("render_frame", {{"scene", scene}, {"time", 0}}),
            "invalid args `scene` for command `render_frame`: missing field `trim_end`");
  EXPECT_EQ(t.error("render_frame", {{"scene", base_scene()}}),
            "invalid args `time` for command `render_frame`: command render_frame missing required key time");
}
