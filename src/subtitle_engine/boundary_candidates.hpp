// A reasoned boundary between every two neighbouring lexical units, after short
// speaker turns have been given to the speaker before them.
#pragma once
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::boundary_candidates {

// Rewrites the speakerId of units in short speaker runs, then answers one candidate
// per neighbouring pair, in order of position.
std::vector<BoundaryCandidate> compute_boundary_candidates(std::vector<LexicalUnit>& units,
                                                           const SegmentationConfig& config);

}  // namespace tessaline::subtitle_engine::boundary_candidates
