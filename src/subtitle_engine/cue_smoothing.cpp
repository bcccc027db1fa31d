#include "subtitle_engine/cue_smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "subtitle_engine/layout_constraints.hpp"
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
  return merge_short_cues(blocks, {}, config);
}

std::vector<InternalBlock> merge_short_cues(const std::vector<InternalBlock>& blocks,
                                            const std::vector<LexicalUnit>& units, const SegmentationConfig& config) {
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
      // The units of a given text show it as given, from prev's first unit to cur's last.
      const bool given = prev.has_units() && cur.has_units() && prev.end_unit == cur.first_unit &&
                         cur.end_unit <= units.size() && !units[prev.first_unit].given.empty();
      std::string merged;
      if (given) {
        merged = lexical_units::display_text(units, prev.first_unit, cur.end_unit);
      } else {
        merged = normalization::trim(prev_text);
        merged.push_back(' ');
        merged += normalization::trim(cur_text);
      }
      if (lexical_units::display_length(merged) <= B) {
        prev.lines = {std::move(merged)};
        prev.end = cur.end;
        if (prev.has_units() && cur.has_units()) {
          prev.end_unit = cur.end_unit;
        } else {
          prev.first_unit = prev.end_unit = 0;
        }
        continue;
      }
    }
    out.push_back(cur);
  }
  return out;
}

std::vector<InternalBlock> settle_cue_timing(const std::vector<InternalBlock>& blocks, const SegmentationConfig& config) {
  std::vector<InternalBlock> out = blocks;
  // A cue never starts before the cue ahead of it: words that overlap the ones before
  // them can give a later cue an earlier start.
  double prev_start = 0.0;
  for (InternalBlock& b : out) {
    b.start = std::max(b.start, 0.0);
    b.end = std::max(b.end, b.start);
    b.start = std::max(round_centi(b.start), prev_start);
    b.end = std::max(round_centi(b.end), b.start);
    prev_start = b.start;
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

namespace {

bool collapsed(const InternalBlock& b) { return !(b.start < b.end) && !b.lines.empty(); }

// A part of what a cue shows: a run of whole units, or a line kept as it is (a piece of
// a unit too wide for a cue, or a line of a cue that knows no units).
struct Shown {
  std::size_t first = 0, end = 0;  // the run, when first < end
  std::string line;
};

struct Cue {
  InternalBlock block;
  std::vector<Shown> shown;
  bool took_over = false;
};

Cue cue_of(InternalBlock b, std::size_t unit_count) {
  Cue c;
  if (b.has_units() && !b.holds_unit_piece && b.end_unit <= unit_count) {
    c.shown.push_back({b.first_unit, b.end_unit, {}});
  } else {
    for (const std::string& line : b.lines) c.shown.push_back({0, 0, line});
  }
  c.block = std::move(b);
  return c;
}

// `keeper` takes over what `other` shows, before its own or after it; it keeps its times
// and its other fields.
void take_over(Cue& keeper, const Cue& other, bool other_first) {
  InternalBlock& b = keeper.block;
  const InternalBlock& o = other.block;
  if (b.has_units() && o.has_units()) {
    const std::size_t first = other_first ? o.first_unit : b.first_unit;
    const std::size_t end = other_first ? b.end_unit : o.end_unit;
    b.first_unit = first;
    b.end_unit = end;
  } else {
    b.first_unit = b.end_unit = 0;
  }
  b.holds_unit_piece = b.holds_unit_piece || o.holds_unit_piece;
  keeper.shown.insert(other_first ? keeper.shown.begin() : keeper.shown.end(), other.shown.begin(), other.shown.end());
  keeper.took_over = true;
}

// The lines of a cue that took over others: all its whole units laid out afresh with
// the line layout's rules, in as many lines as they take (more than maxLines when they
// do not fit: the cue has no time of its own to be cut into), each kept line alone.
std::vector<std::string> lines_of(const std::vector<Shown>& shown, const std::vector<LexicalUnit>& units,
                                  const SegmentationConfig& config) {
  layout_constraints::LineFiller lines(config.max_chars_per_line);
  for (const Shown& s : shown) {
    if (s.first < s.end) {
      for (std::size_t i = s.first; i < s.end; ++i) lines.add(units[i]);
    } else {
      lines.add_line(s.line);
    }
  }
  return lines.take();
}

}  // namespace

std::vector<InternalBlock> hand_over_collapsed_cues(std::vector<InternalBlock> blocks,
                                                    const std::vector<LexicalUnit>& units,
                                                    const SegmentationConfig& config) {
  bool any = false;
  for (const InternalBlock& b : blocks) any = any || collapsed(b);
  if (!any) return blocks;

  std::vector<Cue> out;
  out.reserve(blocks.size());
  std::vector<Cue> pending;  // collapsed cues waiting for the next cue that keeps its time
  for (InternalBlock& block : blocks) {
    if (block.lines.empty()) continue;
    if (collapsed(block)) {
      pending.push_back(cue_of(std::move(block), units.size()));
      continue;
    }
    Cue b = cue_of(std::move(block), units.size());
    // The collapsed cues before b: those of the clause group of the cue before them
    // (when b is of another group) go back to that cue, the others forward to b.
    std::size_t back = 0;
    if (!out.empty() && out.back().block.clause_group_id != b.block.clause_group_id) {
      while (back < pending.size() && pending[back].block.clause_group_id == out.back().block.clause_group_id) ++back;
    }
    for (std::size_t k = 0; k < back; ++k) take_over(out.back(), pending[k], false);
    for (std::size_t k = pending.size(); k-- > back;) take_over(b, pending[k], true);
    pending.clear();
    out.push_back(std::move(b));
  }
  // Collapsed cues at the end go back to the last cue; with none left they make one
  // cue of one step of the time grid.
  for (Cue& p : pending) {
    if (out.empty()) {
      out.push_back(std::move(p));
      continue;
    }
    take_over(out.back(), p, false);
  }
  std::vector<InternalBlock> result;
  result.reserve(out.size());
  for (Cue& c : out) {
    if (c.took_over) c.block.lines = lines_of(c.shown, units, config);
    result.push_back(std::move(c.block));
  }
  if (!result.empty() && collapsed(result.back())) result.back().end = round_centi(result.back().start + 0.01);
  return result;
}

}  // namespace tessaline::subtitle_engine::cue_smoothing
