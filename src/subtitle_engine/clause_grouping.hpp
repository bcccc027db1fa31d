// Clause groups: neighbouring clauses of one sentence and speaker joined while they
// are too short to stand alone. Cues never cross a group border.
#pragma once
#include <cstddef>
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::clause_grouping {

std::vector<Clause> group_clauses(const std::vector<Clause>& clauses, const std::vector<LexicalUnit>& units,
                                  const SegmentationConfig& config);

// Grapheme clusters of the display text of units[start..end).
std::size_t estimate_display_chars(const std::vector<LexicalUnit>& units, std::size_t start, std::size_t end);

}  // namespace tessaline::subtitle_engine::clause_grouping
