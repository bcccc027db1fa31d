// Cue editing: the caption panel's operations on one track's list of text elements
// (capabilities, merge down, delete, add below, split at the caret, moving part of a
// cue to a neighbour).
//
// Every edit takes the whole list and the target's id, works on its own copy sorted
// by start time (stable), and answers the edited list with the element to select
// next, or a refusal: the sorted, otherwise unchanged list and a reason code. Text
// positions from the front-end count Unicode scalar values of the cue's content.
//
// All functions are pure and thread-safe; nothing is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::cue_editing {

// Added to one side of a time comparison (seconds); also the weight tolerance of the
// split timing.
inline constexpr double kTolerance = 0.000001;
// Largest list an edit command accepts.
inline constexpr std::size_t kMaxElements = 5000;
inline constexpr std::string_view kPayloadLimitError = "Subtitle cue payload exceeds limit";

// Reason codes of a refusal.
namespace reason {
inline constexpr std::string_view kCueNotFound = "cue_not_found";
inline constexpr std::string_view kNextCueNotFound = "next_cue_not_found";
inline constexpr std::string_view kPrevCueNotFound = "prev_cue_not_found";
inline constexpr std::string_view kInvalidTimelineEnd = "invalid_timeline_end";
inline constexpr std::string_view kNoGap = "no_gap";
inline constexpr std::string_view kInvalidCaret = "invalid_caret";
inline constexpr std::string_view kBoundaryCaret = "boundary_caret";
inline constexpr std::string_view kInsufficientDuration = "insufficient_duration";
inline constexpr std::string_view kWholeCueSelection = "whole_cue_selection";
inline constexpr std::string_view kInvalidDirection = "invalid_direction";
}  // namespace reason

using Elements = std::vector<TextElementInput>;

struct CueLookup {
  Elements elements;                 // the input sorted by startTime (stable)
  std::optional<std::size_t> index;  // the first element with the target id, in that order
};

CueLookup get_cue_and_index(const Elements& elements, std::string_view target_id);

// A refusal: ok false, the sorted list, the selection (absent for "cue_not_found").
SubtitleCueEditResultOutput build_failure_result(Elements sorted, std::optional<std::string> selected,
                                                 std::string_view reason_code);

// The text of two cues joined: white space at the seam collapses to one space, or to
// nothing next to a character of a script written without spaces.
std::string join_merged_content(std::string_view first, std::string_view second);

// Number of Unicode scalar values of a UTF-8 text.
std::size_t scalar_count(std::string_view text);
// Byte offset at which the scalar value at `position` begins (the text's length for the
// position after the last one); nothing when the position lies beyond the text.
std::optional<std::size_t> scalar_byte_offset(std::string_view text, std::size_t position);

// A fresh version-4 UUID, canonical lower-case text (8-4-4-4-12).
std::string new_element_id();

// Fails only with kPayloadLimitError.
Result<SubtitleCueCapabilitiesOutput> get_subtitle_cue_capabilities_inner(const Elements& elements,
                                                                          std::string_view target_cue_id,
                                                                          double frame_duration, double timeline_end);
Result<SubtitleCueEditResultOutput> merge_subtitle_cue_down_inner(const Elements& elements,
                                                                   std::string_view target_cue_id);
Result<SubtitleCueEditResultOutput> delete_subtitle_cue_inner(const Elements& elements,
                                                               std::string_view target_cue_id);
Result<SubtitleCueEditResultOutput> add_subtitle_cue_below_inner(const Elements& elements,
                                                                  std::string_view target_cue_id,
                                                                  double frame_duration, double timeline_end);
Result<SubtitleCueEditResultOutput> split_subtitle_cue_at_caret_inner(
    const Elements& elements, std::string_view target_cue_id, std::int32_t caret_index, double frame_duration,
    std::optional<std::vector<TimedTokenInput>> timed_tokens);
Result<SubtitleCueEditResultOutput> move_partial_cue_to_neighbor_inner(const Elements& elements,
                                                                        std::string_view target_cue_id,
                                                                        std::int32_t selection_start,
                                                                        std::int32_t selection_end,
                                                                        std::string_view direction);

// Length in seconds of the part of `cue` before the byte offset `cut`, laid onto the
// timing of the transcript's words; nothing when the tokens give no usable timing.
std::optional<double> resolve_native_split_duration(const TextElementInput& cue, std::size_t cut,
                                                    std::optional<std::vector<TimedTokenInput>> timed_tokens);

}  // namespace tessaline::subtitle_engine::cue_editing
