// Clauses: the parts of each sentence between clause boundaries (a clause-opening
// word, clause punctuation or a soft pause).
#pragma once
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::clause_segmentation {

std::vector<Clause> segment_clauses(const std::vector<Sentence>& sentences, const std::vector<LexicalUnit>& units,
                                    const std::vector<BoundaryCandidate>& candidates);

}  // namespace tessaline::subtitle_engine::clause_segmentation
