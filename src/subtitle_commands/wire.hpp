// The subtitle engine's records on the command channel.
//
// Wire records are read strictly: camelCase keys matched exactly, unknown keys
// ignored, a duplicate / missing required key, a value of the wrong type or a
// negative / fractional integer refused (ArgError with the reason), optional = absent
// or null. Every record is also accepted as an array of its field values in order,
// of exact length. Outputs are written with their keys in a fixed order.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "lib/ipc.hpp"
#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine {

// ---------------------------------------------------------------------------------
// Readers (throw ArgError with the reason) and writers

TimedTokenInput read_timed_token(const Json& v);
std::vector<TimedTokenInput> read_timed_tokens(const Json& v);
SegmentationConfigInput read_segmentation_config_input(const Json& v);
TransformPositionInput read_transform_position(const Json& v);
TransformInput read_transform(const Json& v);
TextElementInput read_text_element(const Json& v);
std::vector<TextElementInput> read_text_elements(const Json& v);

OrderedJson to_json(const TimedTokenInput& t);
OrderedJson to_json(const SegmentationConfigInput& c);
OrderedJson to_json(const TextElementInput& e);
OrderedJson to_json(const SubtitleBlockOutput& b);
OrderedJson to_json(const std::vector<SubtitleBlockOutput>& blocks);
OrderedJson to_json(const SubtitleCueEditResultOutput& r);
OrderedJson to_json(const SubtitleCueCapabilitiesOutput& c);

// Compact JSON text of a block list (the segmentation command's answer).
std::string blocks_json_text(const std::vector<SubtitleBlockOutput>& blocks);

// Parses JSON text and refuses an object that names one key twice (ArgError
// "duplicate field `key`"). The plain JSON parser silently keeps the last value.
Json parse_json_no_duplicates(std::string_view text);

}  // namespace tessaline::subtitle_engine
