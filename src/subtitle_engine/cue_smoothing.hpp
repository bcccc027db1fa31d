// Cue smoothing: very short cues joined to the cue before them, then cue times on
// the 0.01 s grid, widened to the minimum duration, capped at the maximum, small
// gaps of one speaker closed and neighbours kept 0.04 s apart.
#pragma once
#include <vector>

#include "subtitle_engine/types.hpp"

namespace tessaline::subtitle_engine::cue_smoothing {

std::vector<InternalBlock> merge_short_cues(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config);
// The same, where `units` are the units the blocks show: a merged cue of the units of a
// given text shows the text as given between them instead of one space.
std::vector<InternalBlock> merge_short_cues(const std::vector<InternalBlock>& blocks,
                                            const std::vector<LexicalUnit>& units, const SegmentationConfig& config);
std::vector<InternalBlock> settle_cue_timing(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config);

// The cues that settle_cue_timing left with no time (start not before end: too short
// for the grid, with no room to widen) hand their units to a neighbouring cue, which
// keeps its times: to the cue after them, or to the cue before when only that one is of
// their clause group. The neighbour lays all its whole units out afresh with the line
// layout's rules, in as many lines as they take; a piece of a unit too wide for a cue
// keeps a line of its own. Cues that show nothing are left out. When no cue keeps its
// time, all become one cue of one step of the grid.
std::vector<InternalBlock> hand_over_collapsed_cues(std::vector<InternalBlock> blocks,
                                                    const std::vector<LexicalUnit>& units,
                                                    const SegmentationConfig& config);

// x on the 0.01 grid: x / 0.01 rounded to the nearest integer, halves away from zero.
double round_centi(double x);

}  // namespace tessaline::subtitle_engine::cue_smoothing
