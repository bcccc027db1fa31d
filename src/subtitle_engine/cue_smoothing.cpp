#include "subtitle_engine/cue_smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "subtitle_engine/lexical_units.hpp"
#include "subtitle_engine/normalization.hpp"

namespace tessaline::subtitle_engine::cue_smoothing {

namespace {

constexpr std::size_t kShortTextChars = 14;
constexpr double kMinGap = 0.04;
constexpr double kCloseGap = 0.2;

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back(' ');
    out += lines[i];
  }
  return out;
}

}  // namespace

double round_centi(double x) { return std::round(x / 0.01) * 0.01; }

std::vector<InternalBlock> merge_short_cues(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config) {
  std::vector<InternalBlock> out;
  if (blocks.empty()) return out;
  out.reserve(blocks.size());
  out.push_back(blocks.front());
  const std::size_t B = config.char_budget();
  for (std::size_t k = 1; k < blocks.size(); ++k) {
    const InternalBlock& cur = blocks[k];
    InternalBlock& prev = out.back();
    std::string prev_text = joined_lines(prev.lines);
    std::string cur_text = joined_lines(cur.lines);
    bool merge = prev.speaker_id == cur.speaker_id &&
                 (lexical_units::display_length(prev_text) <= kShortTextChars ||
                  lexical_units::display_length(cur_text) <= kShortTextChars) &&
                 cur.start - prev.end < config.hard_pause_ms / 1000.0 &&
                 cur.end - prev.start <= config.max_cue_ms / 1000.0;
    if (merge) {
      std::string merged = std::string(normalization::trim(prev_text));
      merged.push_back(' ');
      merged += normalization::trim(cur_text);
      if (lexical_units::display_length(merged) <= B) {
        prev.lines = {std::move(merged)};
        prev.end = cur.end;
        continue;
      }
    }
    out.push_back(cur);
  }
  return out;
}

std::vector<InternalBlock> settle_cue_timing(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config) {
  std::vector<InternalBlock> out = blocks;
  for (InternalBlock& b : out) {
    b.start = std::max(b.start, 0.0);
    b.end = std::max(b.end, b.start);
    b.start = round_centi(b.start);
    b.end = round_centi(b.end);
  }
  if (out.empty()) return out;
  const double min = config.min_duration_ms / 1000.0;
  const double max = config.max_duration_ms / 1000.0;

  for (std::size_t i = 0; i < out.size(); ++i) {
    InternalBlock& b = out[i];
    if (b.end - b.start < min) {
      const double half = (min - (b.end - b.start)) * 0.5;
      const double prev_end = i == 0 ? 0.0 : out[i - 1].end;
      const double next_start = i + 1 < out.size() ? out[i + 1].start : std::numeric_limits<double>::infinity();
      const double room_before = std::max(b.start - prev_end - kMinGap, 0.0);
      const double room_after = std::max(next_start - b.end - kMinGap, 0.0);
      const double use_before = std::min(half, room_before);
      const double use_after = std::min(half, room_after);
      const double shift_before = std::min(use_before + (half - use_after), room_before);
      const double shift_after = std::min((half - use_before) + use_after, room_after);
      b.start = round_centi(std::max(b.start - shift_before, 0.0));
      b.end = round_centi(b.end + shift_after);
    }
    if (b.end - b.start > max) b.end = round_centi(b.start + max);
  }

  if (out.size() >= 2) {
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      const double gap = out[i + 1].start - out[i].end;
      if (gap > 0 && gap < kCloseGap && out[i].speaker_id == out[i + 1].speaker_id) out[i].end = out[i + 1].start;
    }
  }

  for (std::size_t i = 1; i < out.size(); ++i) {
    InternalBlock& prev = out[i - 1];
    const InternalBlock& cur = out[i];
    const double gap = cur.start - prev.end;
    if (gap >= 0 && gap < kMinGap) {
      const double e = round_centi(cur.start - kMinGap);
      if (e > prev.start) prev.end = e;
    }
    if (prev.end > cur.start) {
      prev.end = round_centi(cur.start - kMinGap);
      if (prev.end <= prev.start) prev.end = round_centi(prev.start + min);
    }
  }
  return out;
}

}  // namespace tessaline::subtitle_engine::cue_smoothing
