// Sentences: unit ranges ended by a speaker change, a hard pause, an overlap or
// sentence-ending punctuation.
#pragma once
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::sentence_reconstruction {

std::vector<Sentence> reconstruct_sentences(const std::vector<LexicalUnit>& units,
                                            const std::vector<BoundaryCandidate>& candidates);

}  // namespace tessaline::subtitle_engine::sentence_reconstruction
