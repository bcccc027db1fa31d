// The block pipeline: timed words in, finished subtitle cues out. Shared by the
// segmentation command and the segmentation of translated text.
#pragma once
#include <optional>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::segmentation {

// Largest token list the segmentation command accepts.
inline constexpr std::size_t kMaxTimedTokens = 50000;
inline constexpr const char* kTokenLimitError = "Subtitle token payload exceeds limit";

// Normalisation, lexical units, boundaries, sentences, clauses, clause groups, cue
// resolution, merging of short cues, line layout and cue timing, in this order.
// Never fails; an empty or fully dropped transcript gives an empty list.
std::vector<SubtitleBlockOutput> build_subtitle_blocks_internal(const std::vector<TimedTokenInput>& tokens,
                                                                const std::optional<SegmentationConfigInput>& config);

}  // namespace tessaline::subtitle_engine::segmentation
