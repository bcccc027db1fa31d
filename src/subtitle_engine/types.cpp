/*
 * Fills the gaps in the optional settings with defaults and clamps them, so that later stages need
 * no checks for missing values; also looks up a boundary's reasons.
 */
#include "subtitle_engine/types.hpp"

#include <algorithm>

namespace tessaline::subtitle_engine {

SegmentationConfig SegmentationConfig::from_input(const std::optional<SegmentationConfigInput>& input) {
  SegmentationConfig c;
  if (!input) return c;
  const SegmentationConfigInput& in = *input;
  c.ignore_pause_ms = in.ignore_pause_ms.value_or(c.ignore_pause_ms);
  c.soft_pause_ms = in.soft_pause_ms.value_or(c.soft_pause_ms);
  c.hard_pause_ms = in.hard_pause_ms.value_or(c.hard_pause_ms);
  c.target_cue_ms = in.target_cue_ms.value_or(c.target_cue_ms);
  c.max_cue_ms = in.max_cue_ms.value_or(c.max_cue_ms);
  c.min_duration_ms = in.min_duration_ms.value_or(c.min_duration_ms);
  // A limit of 0 is raised to 1 here and below, so char_budget() is never 0 through a zero limit.
  c.max_lines = in.max_lines ? std::max<std::size_t>(*in.max_lines, 1) : 1;
  c.max_chars_per_line = in.max_chars_per_line ? std::max<std::size_t>(*in.max_chars_per_line, 1) : 42;
  // Needs min_duration_ms resolved first: a minimum of 8000 with no maximum given yields 8000, not
  // 7000.
  c.max_duration_ms = std::max(in.max_duration_ms.value_or(7000.0), c.min_duration_ms);
  c.max_cues = in.max_cues;
  c.source_language = in.source_language;
  return c;
}

bool BoundaryCandidate::has(BoundaryReason r) const {
  return std::find(reasons.begin(), reasons.end(), r) != reasons.end();
}

}  // namespace tessaline::subtitle_engine
