// Cue smoothing: very short cues joined to the cue before them, then cue times on
// the 0.01 s grid, widened to the minimum duration, capped at the maximum, small
// gaps of one speaker closed and neighbours kept 0.04 s apart.
#pragma once
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::cue_smoothing {

std::vector<InternalBlock> merge_short_cues(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config);
std::vector<InternalBlock> settle_cue_timing(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config);

// x on the 0.01 grid: x / 0.01 rounded to the nearest integer, halves away from zero.
double round_centi(double x);

}  // namespace tessaline::subtitle_engine::cue_smoothing
