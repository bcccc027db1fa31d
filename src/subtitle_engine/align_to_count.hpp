// Cutting a text into a given number of pieces (one per cue of a clause group) at
// the best boundaries the engine finds between its lexical units.
//
// Pure function; thread-safe.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::align_to_count {

// At most `target_count` non-empty pieces, in text order; each holds at least one
// lexical unit, so a text with fewer units than target_count comes back whole. Each
// piece is the text as given between its cuts, trimmed.
// target_count 0 or a blank text gives no piece.
std::vector<std::string> align_text_to_count(std::string_view text, std::uint64_t target_count,
                                             const std::optional<SegmentationConfigInput>& config);

}  // namespace tessaline::subtitle_engine::align_to_count
