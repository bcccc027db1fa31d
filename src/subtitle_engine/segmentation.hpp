// The block pipeline: timed words in, finished subtitle cues out. Shared by the
// segmentation command and the segmentation of translated text.
#pragma once
#include <optional>
#include <string_view>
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

// The same over the words of a given text, in order (a translation's synthetic tokens):
// the cues show the text as given between their cuts, their lines broken where the
// layout breaks them, and every length and budget counts the text so.
std::vector<SubtitleBlockOutput> build_subtitle_blocks_for_text(const std::vector<TimedTokenInput>& tokens,
                                                                const std::optional<SegmentationConfigInput>& config,
                                                                std::string_view text);

}  // namespace tessaline::subtitle_engine::segmentation
