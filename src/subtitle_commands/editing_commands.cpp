// Commands of cue editing and of fitting translated text onto cues. Each extracts its
// arguments in the order the channel documents, then runs its edit as one job on the
// blocking pool (join_cue_texts answers on the worker directly).
#include "lib/core.hpp"
#include "subtitle_commands/wire.hpp"
#include "subtitle_engine/align_to_count.hpp"
#include "subtitle_engine/cue_editing.hpp"
#include "subtitle_engine/translation_segmentation.hpp"

namespace tessaline::subtitle_engine {

namespace {

namespace ce = cue_editing;

// The list is turned into typed records before anyone looks at its length, so check_limit counts
// elements that have already been read, and a malformed element is reported ahead of an oversized
// list.
ce::Elements read_elements(const Args& args) {
  return args.required_with<ce::Elements>("elements", [](const Json& v) { return read_text_elements(v); });
}

// Takes the id as plain text. Whether a cue with that id is in the list is left to the edit
// function that receives both.
std::string read_target(const Args& args) { return args.required<std::string>("targetCueId"); }

// A missing config and an empty one stay distinct: the first is an empty optional, while `{}`
// gives a record in which each field is unset.
std::optional<SegmentationConfigInput> read_config(const Args& args) {
  return args.optional_with<SegmentationConfigInput>("config",
                                                     [](const Json& v) { return read_segmentation_config_input(v); });
}

// A list of exactly kMaxElements passes and one more element fails. Handlers call this after
// reading their arguments and before starting the job, so an argument error wins over the limit
// error and an oversized list does not occupy the blocking pool.
void check_limit(const ce::Elements& elements) {
  if (elements.size() > ce::kMaxElements) throw CommandError(std::string(ce::kPayloadLimitError));
}

// Sends the result whatever its ok flag says: an edit that comes back with ok false and a reason
// is still a normal reply here, not a command error.
Reply edit_reply(const SubtitleCueEditResultOutput& out) { return Reply::json(to_json(out)); }

Reply capabilities(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  const double frame = ctx.args().required<double>("frameDuration");
  const double timeline_end = ctx.args().required<double>("timelineEnd");
  check_limit(elements);
  // The job captures the locals by reference. That holds only because blocking() hands back the
  // job's value, so this frame is still alive while the job runs; a variant that returned early
  // would need copies.
  auto out = ctx.blocking("Cue capability", [&] {
    return unwrap(ce::get_subtitle_cue_capabilities_inner(elements, target, frame, timeline_end));
  });
  return Reply::json(to_json(out));
}

Reply split(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  // Signed 32-bit, and not compared with the cue's text here; the engine gets the number as the
  // caller sent it.
  const auto caret = ctx.args().required<std::int32_t>("caretIndex");
  const double frame = ctx.args().required<double>("frameDuration");
  // A split without timed tokens is a valid call and passes an empty optional on. When a list is
  // given it goes through the same reader as the segmentation command's tokens, so both commands
  // accept the same token shape.
  auto tokens = ctx.args().optional_with<std::vector<TimedTokenInput>>(
      "timedTokens", [](const Json& v) { return read_timed_tokens(v); });
  check_limit(elements);
  return edit_reply(ctx.blocking("Cue split", [&] {
    // The tokens are moved out of the captured variable, so this job can run only once; a second
    // run would see a moved-from list.
    return unwrap(ce::split_subtitle_cue_at_caret_inner(elements, target, caret, frame, std::move(tokens)));
  }));
}

Reply merge_down(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  check_limit(elements);
  return edit_reply(
      ctx.blocking("Cue merge", [&] { return unwrap(ce::merge_subtitle_cue_down_inner(elements, target)); }));
}

Reply move_partial(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  const auto start = ctx.args().required<std::int32_t>("selectionStart");
  const auto end = ctx.args().required<std::int32_t>("selectionEnd");
  // Passed on as free text: the accepted words are decided by the engine function, not by this
  // handler.
  auto direction = ctx.args().required<std::string>("direction");
  check_limit(elements);
  return edit_reply(ctx.blocking("Cue partial move", [&] {
    return unwrap(ce::move_partial_cue_to_neighbor_inner(elements, target, start, end, direction));
  }));
}

Reply add_below(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  const double frame = ctx.args().required<double>("frameDuration");
  const double timeline_end = ctx.args().required<double>("timelineEnd");
  check_limit(elements);
  return edit_reply(ctx.blocking("Cue add", [&] {
    return unwrap(ce::add_subtitle_cue_below_inner(elements, target, frame, timeline_end));
  }));
}

Reply delete_cue(CommandContext& ctx) {
  auto elements = read_elements(ctx.args());
  auto target = read_target(ctx.args());
  check_limit(elements);
  return edit_reply(
      ctx.blocking("Cue delete", [&] { return unwrap(ce::delete_subtitle_cue_inner(elements, target)); }));
}

// Starting from array() matters for an empty list: a default-constructed JSON value is null, so
// the reply would be null instead of `[]`.
Reply string_list(const std::vector<std::string>& pieces) {
  OrderedJson out = OrderedJson::array();
  for (const auto& p : pieces) out.push_back(p);
  return Reply::json(out);
}

Reply segment_translation(CommandContext& ctx) {
  auto text = ctx.args().required<std::string>("translatedText");
  auto config = read_config(ctx.args());
  // Unlike the cue edits, the segmentation function's return value is used without unwrap, and
  // check_limit does not apply because the input is one text, not an element list.
  return string_list(ctx.blocking("Translation segmentation", [&] {
    return translation_segmentation::segment_translation_text(text, config);
  }));
}

Reply align(CommandContext& ctx) {
  auto text = ctx.args().required<std::string>("text");
  // Zero fits this type and is handed to align_text_to_count as it is, so that function has to
  // cope with a target of no pieces.
  const auto count = ctx.args().required<std::uint64_t>("targetCount");
  auto config = read_config(ctx.args());
  return string_list(ctx.blocking("align_text_to_count",
                                  [&] { return align_to_count::align_text_to_count(text, count, config); }));
}

Reply join_texts(CommandContext& ctx) {
  auto texts = ctx.args().required_with<std::vector<std::string>>("texts", [](const Json& v) {
    // Needed because iterating a JSON value is not limited to arrays: an object would yield its
    // member values and a bare string would yield itself, so `{"a":"x"}` would pass as the list
    // `["x"]`.
    if (!v.is_array()) throw ArgError("invalid type: " + Args::describe(v) + ", expected a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& t : v) out.push_back(json_read::string(t));
    return out;
  });
  return Reply::json(OrderedJson(translation_segmentation::join_texts_language_aware(texts)));
}

}  // namespace

// The strings are the names callers use, so changing one breaks them. The handlers live in the
// unnamed namespace and can be renamed freely, which is why split serves
// split_subtitle_cue_at_caret.
void register_editing_commands(CommandRegistry& registry) {
  registry.add("get_subtitle_cue_capabilities", capabilities);
  registry.add("split_subtitle_cue_at_caret", split);
  registry.add("merge_subtitle_cue_down", merge_down);
  registry.add("move_partial_cue_to_neighbor", move_partial);
  registry.add("add_subtitle_cue_below", add_below);
  registry.add("delete_subtitle_cue", delete_cue);
  registry.add("segment_translation_text", segment_translation);
  registry.add("align_text_to_count", align);
  registry.add("join_cue_texts", join_texts);
}

}  // namespace tessaline::subtitle_engine
